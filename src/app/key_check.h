// validateKey: proves an API key against a server's HTTPS interface over a
// connection pinned to the server's certificate fingerprint, before anything
// about the server is saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::app {

inline constexpr std::chrono::milliseconds kKeyCheckTimeout{12000};

// CheckLeafPin compares the SHA-256 of the leaf certificate's DER bytes with
// fingerprint (trimmed, any letter case). nullopt stands for a server that
// presented no certificate.
Status CheckLeafPin(std::optional<std::span<const std::uint8_t>> leaf_der,
                    std::string_view fingerprint);

// validateKey sends GET https://<addr>/api/v1/recipients with the bearer key,
// over TLS 1.3 or later, without a proxy, in kKeyCheckTimeout for the whole
// exchange. The pin check replaces chain and host-name verification and runs
// before the request (and so the key) leaves this program.
Status validateKey(std::string_view addr, std::string_view fingerprint, std::string_view api_key);

// StatusText is the standard reason phrase of an HTTP status code ("" if unknown).
std::string_view StatusText(long code);

}  // namespace pb::app

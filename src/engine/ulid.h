// Transfer identifiers: ULIDs in their 26-character Crockford base-32 form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::engine {

using Ulid = std::array<std::uint8_t, 16>;

// NewTransferID gives a new identifier: 48 bits of Unix milliseconds, then 80
// random bits from the system's secure source, written in upper case.
Result<std::string> NewTransferID();

// EncodeUlid writes the 16 bytes as 26 upper-case base-32 digits.
std::string EncodeUlid(const Ulid& id);

// ParseTransferID accepts exactly 26 alphabet characters in either case whose
// first digit is at most 7; anything else gives nullopt.
std::optional<Ulid> ParseTransferID(std::string_view text);

}  // namespace pb::engine

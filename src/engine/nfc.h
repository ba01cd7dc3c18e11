// Unicode NFC normalisation of UTF-8 text through utf8proc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pb::engine {

// ToNFC gives the NFC form of s, or nullopt when s is not valid UTF-8.
std::optional<std::string> ToNFC(std::string_view s);

// NFCOrSame gives the NFC form of s, or s unchanged when it is not valid UTF-8
// (file names on disk are bytes; validation refuses such a name later).
std::string NFCOrSame(std::string_view s);

}  // namespace pb::engine

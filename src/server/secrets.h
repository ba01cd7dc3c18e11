// Secrets of the server: random tokens and keys, their hashes, constant-time
// comparison, and salted password hashes. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::server {

// InitCrypto readies libsodium; safe to call more than once, from any thread.
Status InitCrypto();

// RandomToken gives `bytes` random bytes as lower-case base32 without padding
// (letters a-z and digits 2-7), safe in URLs and as a file name.
std::string RandomToken(std::size_t bytes = 20);

// IsToken is true for text of the shape RandomToken(20) makes; only such text
// is ever used to name a folder.
bool IsToken(std::string_view s);

std::string HexLower(std::span<const std::uint8_t> bytes);

// Sha256Hex gives the SHA-256 of s as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view s);

// ConstantTimeEqual compares two texts without an early exit on the first
// difference (lengths are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// HashPassword gives a salted, self-describing argon2id hash text.
Result<std::string> HashPassword(std::string_view password);
// VerifyPassword checks a password against a HashPassword result.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace pb::server

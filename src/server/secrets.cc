/*
 * Thin helpers over libsodium: random base32 tokens, SHA-256 as lower-case hex, length-checked
 * constant-time comparison, and salted password hashes with their verification. Tokens and hashes
 * flow into the key store and into transfer links; InitCrypto has to succeed before the random and
 * hashing calls are made.
 */
#include "server/secrets.h"

#include <sodium.h>

#include <vector>

namespace pb::server {

Status InitCrypto() {
  // sodium_init returns 0 when it initialises and 1 when already initialised; both count as
  // success, only a negative value fails.
  if (sodium_init() < 0) return Fail("libsodium could not be initialised");
  return {};
}

namespace {
// 32 symbols, so each one carries exactly 5 bits.
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
}

// Bits are taken most significant first, five at a time: 20 bytes are 160 bits and give exactly 32
// symbols with nothing left over.
std::string RandomToken(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : raw) {
    // Older bits shift out of the 32-bit accumulator, but at most 12 pending bits are ever read,
    // so nothing that is still needed is lost.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: 6 bytes are 48 bits, giving 9 full symbols
  // and 3 bits shifted left by 2 into a 10th.
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  // The raw random bytes are wiped; the encoded copy is what the caller gets.
  sodium_memzero(raw.data(), raw.size());
  return out;
}

bool IsToken(std::string_view s) {
  // 32 characters is exactly RandomToken(20)'s length, so tokens of any other byte count fail
  // here.
  if (s.size() != 32) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    if (!ok) return false;
  }
  return true;
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: byte 0x0f becomes "0f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view s) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  // The 32-byte digest becomes 64 hex characters.
  return HexLower(digest);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without calling sodium_memcmp on a zero length.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> HashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    // Any nonzero result of crypto_pwhash_str is reported as running out of memory.
    return Fail("hash password: out of memory");
  }
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  // crypto_pwhash_str_verify needs a terminated string.
  std::string h(hash);
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

}  // namespace pb::server

/*
 * Chunk i lives in bit i % 8 of byte i / 8. Indices past the last byte read as clear and are never
 * written.
 */
#include "engine/bitmap.h"

namespace pb::engine {

// Rounds up: 9 chunks need 2 bytes.
Bitmap NewBitmap(std::size_t n) { return Bitmap(std::vector<std::uint8_t>(n / 8 + (n % 8 != 0))); }

bool Bitmap::Get(std::size_t i) const {
  std::size_t byte = i >> 3;
  return byte < bytes_.size() && (bytes_[byte] & (1u << (i & 7))) != 0;
}

void Bitmap::Set(std::size_t i) {
  std::size_t byte = i >> 3;
  if (byte < bytes_.size())
    bytes_[byte] = static_cast<std::uint8_t>(bytes_[byte] | (1u << (i & 7)));
}

std::vector<std::size_t> Bitmap::Missing(std::size_t n) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!Get(i)) out.push_back(i);
  }
  return out;
}

}  // namespace pb::engine

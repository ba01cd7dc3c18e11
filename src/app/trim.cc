/*
 * Trims Unicode white space from both ends of a UTF-8 string by decoding one code point at a time:
 * forward from the front with DecodeAt, and backward from the end with PrevStart, which finds
 * where the last code point begins. Bytes that don't form a valid sequence decode as a non-space
 * replacement, so trimming stops at them and they are kept.
 */
#include "app/trim.h"

#include <cstdint>

namespace pb::app {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; len gets its byte count. Invalid
// sequences count as one non-space byte.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<std::uint8_t>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The lead byte sets the length; a stray continuation byte (n = 0) or a sequence running past
  // the end gives U+FFFD with len 1.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<std::uint8_t>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

// Start of the code point that ends just before position end.
std::size_t PrevStart(std::string_view s, std::size_t end) {
  // Walks back over at most three continuation bytes and keeps that start only if the sequence
  // decoded there ends exactly at end; otherwise the last byte stands alone. For x followed by C3
  // A9 with end 3, the walk stops at 1, DecodeAt gives length 2, and 1 + 2 == 3.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  std::size_t len = 0;
  DecodeAt(s, i, len);
  return i + len == end ? i : end - 1;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!IsSpace(DecodeAt(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = PrevStart(s, end);
    std::size_t len = 0;
    if (!IsSpace(DecodeAt(s, start, len))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace pb::app

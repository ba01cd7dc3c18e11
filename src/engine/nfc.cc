#include "engine/nfc.h"

#include <utf8proc.h>

#include <cstdlib>

namespace pb::engine {

std::optional<std::string> ToNFC(std::string_view s) {
  if (s.empty()) return std::string();
  // Pure ASCII is already NFC; skip the allocation for the common case.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  // The explicit length (no NULLTERM flag) keeps embedded zero bytes.
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

std::string NFCOrSame(std::string_view s) {
  auto n = ToNFC(s);
  return n ? std::move(*n) : std::string(s);
}

}  // namespace pb::engine

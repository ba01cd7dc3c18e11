/*
 * Calls Read until buf is full, telling a stream that ended before any byte from one that ended
 * part-way.
 */
#include "common/byte_stream.h"

namespace pb {

Status ReadFull(ByteSource& src, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return Fail(got == 0 ? EOFError() : UnexpectedEOFError());
    got += *n;
  }
  return {};
}

}  // namespace pb

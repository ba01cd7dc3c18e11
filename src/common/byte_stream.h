// Byte source and sink: one direction of a stream. QUIC streams implement
// them in production; tests use in-memory pipes. Framing code sees only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace pb {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Read blocks until at least one byte is available, the stream ends
  // (returns 0: a clean end of stream) or it fails. Never returns 0 for a
  // non-empty buffer unless the stream has ended.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Write blocks until all of data has been taken; the caller may reuse the
  // buffer once it returns.
  virtual Status Write(std::span<const std::uint8_t> data) = 0;
};

// ReadFull fills buf completely. A stream that ends before the first byte
// gives EOFError(); one that ends part-way gives UnexpectedEOFError().
Status ReadFull(ByteSource& src, std::span<std::uint8_t> buf);

}  // namespace pb

// The process-wide pool of 8 MiB chunk buffers shared by hashing,
// verification and every data-stream worker. A buffer belongs to whoever took
// it until it is handed back.
#pragma once

#include <cstdint>
#include <vector>

namespace pb::engine {

using ChunkBuf = std::vector<std::uint8_t>;

// Idle buffers kept for reuse; more are released when handed back.
inline constexpr std::size_t kMaxIdleChunkBufs = 4;

// GetChunkBuf gives a buffer of exactly 8,388,608 bytes, pooled or new; its
// content is whatever an earlier user left in it.
ChunkBuf GetChunkBuf();

// PutChunkBuf hands a buffer back. One whose capacity is not exactly
// 8,388,608 bytes is released instead of pooled.
void PutChunkBuf(ChunkBuf buf);

// ChunkBufLease takes a buffer for its lifetime and hands it back on every way out.
class ChunkBufLease {
 public:
  ChunkBufLease() : buf_(GetChunkBuf()) {}
  ~ChunkBufLease() { PutChunkBuf(std::move(buf_)); }
  ChunkBufLease(const ChunkBufLease&) = delete;
  ChunkBufLease& operator=(const ChunkBufLease&) = delete;

  ChunkBuf& get() { return buf_; }
  std::uint8_t* data() { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }

 private:
  ChunkBuf buf_;
};

// IdleChunkBufs is the number of buffers the pool holds right now (tests, figures).
std::size_t IdleChunkBufs();

}  // namespace pb::engine

/*
 * Implements the in-memory streams: MemorySource copies from its buffer in pieces of at most
 * max_read, MemorySink appends and counts writes, and Pipe passes bytes between threads through a
 * bounded deque under one mutex and condition variable.
 */
#include "wire/memory_pipe.h"

#include <algorithm>
#include <cstring>

namespace pb::wire {

MemorySource::MemorySource(std::vector<std::uint8_t> data, std::size_t max_read)
    : data_(std::move(data)), max_read_(max_read == 0 ? 1 : max_read) {}

Result<std::size_t> MemorySource::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ >= data_.size()) {
    if (end_error_) return Fail(*end_error_);
    return 0;
  }
  const std::size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status MemorySink::Write(std::span<const std::uint8_t> data) {
  // A refused write is not counted and appends nothing.
  if (fail_after_ && writes_ >= *fail_after_) return Fail(*fail_error_);
  ++writes_;
  data_.insert(data_.end(), data.begin(), data.end());
  return {};
}

void MemorySink::FailAfter(std::size_t writes, Error e) {
  fail_after_ = writes;
  fail_error_ = std::move(e);
}

// A capacity of 0 becomes 1; otherwise Write could never make room.
Pipe::Pipe(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void Pipe::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

void Pipe::Close(Error e) {
  std::lock_guard lock(mu_);
  // Only the first error is kept; later Close calls still wake the waiters.
  if (!error_) error_ = std::move(e);
  cv_.notify_all();
}

Result<std::size_t> Pipe::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return error_ || !buf_.empty() || write_closed_; });
  if (error_) return Fail(*error_);
  if (buf_.empty()) return 0;  // closed by the writer and drained
  const std::size_t n = std::min(buf.size(), buf_.size());
  std::copy_n(buf_.begin(), n, buf.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  // Wakes writers that are waiting for room.
  cv_.notify_all();
  return n;
}

Status Pipe::Write(std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [&] { return error_ || write_closed_ || buf_.size() < capacity_; });
    if (error_) return Fail(*error_);
    if (write_closed_) return Fail("write to a closed pipe", ErrorKind::kClosed);
    // Large writes go in pieces as room frees up, so a Close in between fails a write after part
    // of it was already buffered.
    const std::size_t n = std::min(data.size(), capacity_ - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    cv_.notify_all();
  }
  return {};
}

}  // namespace pb::wire

// In-memory byte streams for tests of anything that speaks frames: a source
// over a fixed buffer, a sink that collects what is written, and a blocking
// pipe that joins a writing thread to a reading thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_stream.h"
#include "common/error.h"

namespace pb::wire {

// MemorySource gives the bytes of a buffer, at most max_read per Read so that
// callers' handling of short reads is exercised, then a clean end of stream
// (or the error set with FailAtEnd).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> data, std::size_t max_read = SIZE_MAX);
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

  void FailAtEnd(Error e) { end_error_ = std::move(e); }
  // How many bytes have been handed out so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t max_read_;
  std::size_t pos_ = 0;
  std::optional<Error> end_error_;
};

// MemorySink keeps every byte written and counts the Write calls. With
// FailAfter(n) the writes after the first n fail with the given error.
class MemorySink : public ByteSink {
 public:
  Status Write(std::span<const std::uint8_t> data) override;

  void FailAfter(std::size_t writes, Error e);
  const std::vector<std::uint8_t>& bytes() const { return data_; }
  std::size_t writes() const { return writes_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t writes_ = 0;
  std::optional<std::size_t> fail_after_;
  std::optional<Error> fail_error_;
};

// Pipe is one direction of a stream between two threads. Write blocks while
// the buffer holds capacity bytes; Read blocks until bytes arrive or the pipe
// is closed. CloseWrite is the writer's clean end (the reader drains the
// buffer, then sees end of stream); Close(e) fails both sides at once, as a
// reset or a closed connection would.
class Pipe {
 public:
  explicit Pipe(std::size_t capacity = 1 << 20);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  ByteSource& source() { return source_; }
  ByteSink& sink() { return sink_; }
  void CloseWrite();
  void Close(Error e);

 private:
  class Source : public ByteSource {
   public:
    explicit Source(Pipe& p) : p_(p) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return p_.Read(buf); }

   private:
    Pipe& p_;
  };
  class Sink : public ByteSink {
   public:
    explicit Sink(Pipe& p) : p_(p) {}
    Status Write(std::span<const std::uint8_t> data) override { return p_.Write(data); }

   private:
    Pipe& p_;
  };
  Result<std::size_t> Read(std::span<std::uint8_t> buf);
  Status Write(std::span<const std::uint8_t> data);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> buf_;
  bool write_closed_ = false;
  std::optional<Error> error_;
  Source source_{*this};
  Sink sink_{*this};
};

}  // namespace pb::wire

// Assembler writes the chunks of one destination file as they arrive, from
// any number of threads, with positional writes into disjoint ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "engine/bitmap.h"

namespace pb::engine {

class Assembler {
 public:
  ~Assembler();  // closes the file if Close was not called
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // WriteChunk writes one whole chunk at its offset and marks it written.
  // After Close it fails with an error of kind kClosed and touches no file.
  Status WriteChunk(std::int64_t index, std::span<const std::uint8_t> data);

  // Close flushes the data to stable storage and closes the file. A write
  // already under way finishes first. Calling it again gives the same
  // "already closed" error as a late write.
  Status Close();

  // Written gives a copy of the bitmap of chunks written since creation.
  Bitmap Written() const;

  std::int64_t size() const { return size_; }
  std::size_t chunks() const { return chunks_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Assembler>> NewAssembler(const std::string& path,
                                                         std::int64_t size);
  Assembler(int fd, std::string path, std::int64_t size);
  // writeAt writes data whole at off; fd_mu_ is held shared by the caller.
  Status writeAt(std::int64_t off, std::span<const std::uint8_t> data);

  // Held shared by writes and exclusively by Close, so the descriptor cannot
  // be closed (and its number reused by another file) under a running write.
  std::shared_mutex fd_mu_;
  // Buffered writes to one file are serialized by the kernel's inode lock
  // anyway, and its waiters spin; waiting here sleeps instead. With eight
  // streams writing one file that saves about 40% of the writing CPU.
  std::mutex write_mu_;
  int fd_;
  const std::string path_;
  const std::int64_t size_;
  const std::size_t chunks_;
  mutable std::mutex mu_;  // guards bitmap_ only; never held during I/O
  Bitmap bitmap_;
};

// NewAssembler opens or creates path (mode 0644, umask applies) without
// emptying it and sets its length to exactly size.
Result<std::unique_ptr<Assembler>> NewAssembler(const std::string& path, std::int64_t size);

}  // namespace pb::engine

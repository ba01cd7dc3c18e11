// Positional reads: a read at an offset that leaves no file position behind,
// so several threads can read one open file at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace pb::engine {

class PositionalReader {
 public:
  virtual ~PositionalReader() = default;
  // ReadAt reads up to buf.size() bytes at off and gives how many it read;
  // 0 means the end of the content. Must be safe to call from several threads.
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) = 0;
};

// ReadFullAt fills buf from off. Content that ends before the first byte gives
// EOFError(), one that ends part-way UnexpectedEOFError(); read errors pass up unchanged.
Status ReadFullAt(PositionalReader& r, std::span<std::uint8_t> buf, std::int64_t off);

// FileReader is an open file for reading; it closes the file when destroyed.
class FileReader final : public PositionalReader {
 public:
  // Open opens path read-only. Errors read "open <path>: <reason>".
  static Result<FileReader> Open(const std::string& path);

  FileReader(FileReader&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace pb::engine

/*
 * Implements positional reads over POSIX file descriptors. FileReader opens a path once and serves
 * each ReadAt through pread, which leaves the descriptor's file position alone. ReadFullAt loops
 * over any PositionalReader until the buffer is full. Every system call here that fails with EINTR
 * is retried rather than reported. Moves hand the descriptor on and set the source to -1, so only
 * one object ever closes it.
 */
#include "engine/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pb::engine {

Status ReadFullAt(PositionalReader& r, std::span<std::uint8_t> buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = r.ReadAt(buf.subspan(done), off + static_cast<std::int64_t>(done));
    if (!n) return Fail(n.error());
    // A zero read with nothing yet copied means the content ends exactly at off. After some bytes
    // it means the content is shorter than the buffer: a 10-byte buffer against 4 remaining bytes
    // reads 4, then 0 with done 4, giving UnexpectedEOFError.
    if (*n == 0) return Fail(done == 0 ? EOFError() : UnexpectedEOFError());
    done += *n;
  }
  return {};
}

Result<FileReader> FileReader::Open(const std::string& path) {
  // O_NONBLOCK keeps a named pipe without a writer from blocking the open
  // forever; it is cleared at once and means nothing for regular files.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int flags = ::fcntl(fd, F_GETFL);
  // Clearing the flag makes later preads block normally on a pipe.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return FileReader(fd, path);
}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // Marking the source -1 keeps its destructor from closing the descriptor this object now owns.
    o.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReader::ReadAt(std::span<std::uint8_t> buf, std::int64_t off) {
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
  }
}

}  // namespace pb::engine

#include "engine/assembler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/manifest.h"

namespace pb::engine {

Result<std::unique_ptr<Assembler>> NewAssembler(const std::string& path, std::int64_t size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int rc;
  do {
    rc = ::ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("truncate", path, err));
  }
  return std::unique_ptr<Assembler>(new Assembler(fd, path, size));
}

Assembler::Assembler(int fd, std::string path, std::int64_t size)
    : fd_(fd),
      path_(std::move(path)),
      size_(size),
      chunks_(NumChunks(size)),
      bitmap_(NewBitmap(chunks_)) {}

Assembler::~Assembler() {
  if (fd_ >= 0) ::close(fd_);
}

Status Assembler::writeAt(std::int64_t off, std::span<const std::uint8_t> data) {
  std::lock_guard serial(write_mu_);
  std::size_t done = 0;
  // pwrite may stop short (signals, some file systems); keep going until
  // the whole chunk is down.
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         off + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    if (n == 0) return Fail(ErrnoError("write", path_, EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status Assembler::WriteChunk(std::int64_t index, std::span<const std::uint8_t> data) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= chunks_) {
    return Fail("chunk " + std::to_string(index) + " out of range");
  }
  auto i = static_cast<std::size_t>(index);
  std::int64_t want = ChunkLen(size_, i);
  if (static_cast<std::int64_t>(data.size()) != want) {
    return Fail("chunk " + std::to_string(index) + ": got " + std::to_string(data.size()) +
                " bytes, want " + std::to_string(want));
  }
  {
    std::shared_lock io(fd_mu_);
    if (fd_ < 0) return Fail(Error("write " + path_ + ": file already closed", ErrorKind::kClosed));
    const std::int64_t off = index * kChunkSize;
    if (auto st = writeAt(off, data); !st) return st;
    // Start writing the chunk back now, without waiting for it: the disk then
    // works while the rest arrives, and the flush in Close finds little left.
    // Only a hint; file systems without it simply flush everything in Close.
    (void)::sync_file_range(fd_, off, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  }
  std::lock_guard lock(mu_);
  bitmap_.Set(i);
  return {};
}

Status Assembler::Close() {
  std::unique_lock io(fd_mu_);
  if (fd_ < 0) return Fail(Error("close " + path_ + ": file already closed", ErrorKind::kClosed));
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("sync", path_, err));
  }
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
  return {};
}

Bitmap Assembler::Written() const {
  std::lock_guard lock(mu_);
  return bitmap_;
}

}  // namespace pb::engine

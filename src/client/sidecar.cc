#include "client/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/chunk_pool.h"
#include "engine/hasher.h"
#include "engine/reader.h"

namespace pb::client {

namespace {

// writeWhole replaces path's content with data. O_NOFOLLOW: a link planted
// where the sidecar belongs must not redirect the write elsewhere.
void writeWhole(const std::string& path, const std::vector<std::uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// readSidecar reads at most limit bytes of a regular file; a sidecar longer
// than the bitmap is useless, so there is no reason to read all of it.
bool readSidecar(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.assign(limit, 0);
  std::size_t got = 0;
  bool ok = true;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return ok;
}

void clearBit(engine::Bitmap& b, std::size_t i) {
  auto& bytes = b.bytes();
  if (i / 8 < bytes.size()) bytes[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
}

}  // namespace

void getFile::flushSidecar() {
  writeWhole(sidecar(), bitmap.bytes());
  dirty = 0;
}

void getFile::record(std::size_t chunk) {
  bitmap.Set(chunk);
  if (noPersist) return;
  if (++dirty >= kSidecarFlushEvery) flushSidecar();
}

void loadResumeState(getFile& f) {
  const std::size_t n = f.entry->NumChunks();
  f.bitmap = engine::NewBitmap(n);
  const std::size_t want = f.bitmap.bytes().size();
  std::vector<std::uint8_t> bytes;
  // One byte more than wanted tells a long sidecar from a right one.
  if (!readSidecar(f.sidecar(), want + 1, bytes) || bytes.size() != want) return;
  struct stat st {};
  if (::stat(f.dest.c_str(), &st) != 0 || st.st_size != f.entry->Size) return;
  f.bitmap = engine::Bitmap(std::move(bytes));
}

void persistAll(std::span<getFile> files) {
  for (auto& f : files) {
    std::lock_guard lock(f.mu);
    f.flushSidecar();
  }
}

void removeSidecar(const getFile& f) { ::unlink(f.sidecar().c_str()); }

std::int64_t completedBytes(const engine::FileEntry& entry, const engine::Bitmap& bitmap) {
  std::int64_t sum = 0;
  const std::size_t n = engine::NumChunks(entry.Size);
  for (std::size_t i = 0; i < n; ++i) {
    if (bitmap.Get(i)) sum += engine::ChunkLen(entry.Size, i);
  }
  return sum;
}

void distrustBadChunks(getFile& f) {
  const std::size_t n = engine::NumChunks(f.entry->Size);
  const auto& hashes = *f.entry->ChunkHashes;  // a validated entry has one per chunk
  auto reader = engine::FileReader::Open(f.dest);
  engine::ChunkBufLease buf;
  std::lock_guard lock(f.mu);
  for (std::size_t i = 0; i < n; ++i) {
    if (!f.bitmap.Get(i)) continue;
    bool good = false;
    if (reader) {
      auto chunk = engine::ReadChunk(*reader, f.entry->Size, i, buf.get());
      good = chunk && i < hashes.size() && engine::HashChunk(*chunk) == hashes[i];
    }
    if (!good) clearBit(f.bitmap, i);
  }
  f.flushSidecar();
}

}  // namespace pb::client

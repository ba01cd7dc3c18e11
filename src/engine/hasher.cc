/*
 * Reads and digests content in fixed-size chunks. ReadChunk fills the start of a caller's buffer
 * with one chunk. HashFile opens a file, takes its metadata from fstat, and runs one DigestPass
 * over a pool buffer, collecting each chunk digest through the on_chunk hook.
 */
#include "engine/hasher.h"

#include <blake3.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/chunk_pool.h"
#include "engine/digest_pass.h"

namespace pb::engine {

Digest HashChunk(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The index bound keeps index * kChunkSize within int64 before ChunkLen multiplies. A non-positive
// ChunkLen then rejects indices at or past the end; for example, size 10 and index 1 give 10 -
// 8388608, which is below zero.
Result<std::span<std::uint8_t>> ReadChunk(PositionalReader& reader, std::int64_t size,
                                          std::size_t index, std::span<std::uint8_t> buf) {
  // Indices too large to name an offset are out of range for any size.
  if (index > static_cast<std::size_t>(INT64_MAX / kChunkSize) || ChunkLen(size, index) <= 0) {
    return Fail("chunk " + std::to_string(index) + " out of range for size " +
                std::to_string(size));
  }
  auto n = static_cast<std::size_t>(ChunkLen(size, index));
  if (buf.size() < n) {
    return Fail("chunk buffer of " + std::to_string(buf.size()) + " bytes too small");
  }
  auto view = buf.first(n);
  if (auto st = ReadFullAt(reader, view, static_cast<std::int64_t>(index) * kChunkSize); !st) {
    return Fail(st.error());
  }
  return view;
}

Result<FileEntry> HashFile(const std::string& path, const ProgressFn& progress) {
  auto reader = FileReader::Open(path);
  if (!reader) return Fail(reader.error());
  struct stat st {};
  if (::fstat(reader->fd(), &st) != 0) return Fail(ErrnoError("stat", path, errno));

  FileEntry entry;
  entry.Size = st.st_size;
  // Only the permission bits are kept; the file type and the setuid, setgid and sticky bits are
  // dropped.
  entry.Mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  entry.Mtime = st.st_mtim.tv_sec;
  std::size_t n = NumChunks(entry.Size);
  std::vector<Digest> chunk_hashes;
  chunk_hashes.reserve(n);

  ChunkBufLease buf;
  DigestPassHooks hooks;
  hooks.on_chunk = [&](std::size_t i, std::span<const std::uint8_t> d) -> Status {
    chunk_hashes.emplace_back(d.begin(), d.end());
    // Reports the bytes through the end of chunk i; for a file of 8388609 bytes, chunk 1 reports
    // 8388609.
    if (progress) progress(static_cast<std::int64_t>(i) * kChunkSize + ChunkLen(entry.Size, i));
    return {};
  };
  auto file_hash = DigestPass(*reader, entry.Size, buf.get(), hooks);
  if (!file_hash) return Fail(file_hash.error());
  entry.FileHash = std::move(*file_hash);
  // A zero-size file keeps ChunkHashes absent rather than an empty list.
  if (n > 0) entry.ChunkHashes = std::move(chunk_hashes);
  return entry;
}

}  // namespace pb::engine

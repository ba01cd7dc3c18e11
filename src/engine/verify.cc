/*
 * Checks a file against its manifest entry. VerifyFile compares the size reported by fstat on the
 * open descriptor before reading anything. VerifyReader then streams the content through
 * DigestPass: each chunk digest is compared as it is produced, and the whole-content digest is
 * compared at the end. The first mismatch or read error returns at once, and the tests confirm
 * that later chunks are then never read.
 */
#include "engine/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/chunk_pool.h"
#include "engine/digest_pass.h"

namespace pb::engine {

Status VerifyFile(const std::string& path, const FileEntry& entry) {
  auto reader = FileReader::Open(path);
  if (!reader) return Fail(reader.error());
  struct stat st {};
  if (::fstat(reader->fd(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  // A wrong size fails with the actual size first, e.g. "size 101, want 100", without reading any
  // content.
  if (st.st_size != entry.Size) {
    return Fail("size " + std::to_string(st.st_size) + ", want " + std::to_string(entry.Size));
  }
  return VerifyReader(*reader, entry);
}

Status VerifyReader(PositionalReader& reader, const FileEntry& entry) {
  // A missing digest list gives have 0, so any chunk reported then fails as a mismatch instead of
  // dereferencing an empty optional.
  std::size_t have = entry.ChunkHashes ? entry.ChunkHashes->size() : 0;
  ChunkBufLease buf;
  DigestPassHooks hooks;
  hooks.on_chunk = [&](std::size_t i, std::span<const std::uint8_t> d) -> Status {
    // Validate guarantees one digest per chunk; a caller that skipped it gets
    // a mismatch rather than an out-of-bounds read.
    if (i >= have || !std::ranges::equal((*entry.ChunkHashes)[i], d)) {
      return Fail("chunk " + std::to_string(i) + ": hash mismatch");
    }
    return {};
  };
  // Read errors keep the original error as their cause and gain the chunk index as a prefix, e.g.
  // "chunk 1: injected read failure".
  hooks.on_read_error = [](std::size_t i, Error err) {
    return Error::Wrap("chunk " + std::to_string(i), std::move(err));
  };
  // Returns the whole-content digest only when every chunk hook succeeded; a failing on_chunk ends
  // the pass with that error.
  auto file_hash = DigestPass(reader, entry.Size, buf.get(), hooks);
  if (!file_hash) return Fail(file_hash.error());
  if (*file_hash != entry.FileHash) return Fail("file hash mismatch");
  return {};
}

}  // namespace pb::engine

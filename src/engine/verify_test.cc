/*
 * Tests VerifyFile and VerifyReader against entries whose digests are computed from generated
 * patterns with the engine's own chunking. The cases cover acceptance at several sizes, the exact
 * open and size error texts, stopping at the first changed chunk, the final whole-file digest
 * check, read errors wrapped with their chunk index, and turning outcomes into FileResult records.
 * MemReader records the furthest offset read, which lets tests show where reading stopped.
 */
#include "engine/verify.h"

#include <gtest/gtest.h>

#include "engine/file_result.h"
#include "engine/hasher.h"
#include "engine/test_util.h"

namespace pb::engine {
namespace {

using testing::Blake3;
using testing::MemReader;
using testing::Pattern;
using testing::TempDir;
using testing::WriteFile;

// Builds an entry whose chunk digests and file digest all match data, so each test can then change
// either the data or the entry. Chunk i starts at i times kChunkSize, and ChunkLen gives its
// length for a file of e.Size bytes. The digest list is only created when there is at least one
// chunk.
FileEntry EntryFor(const std::vector<std::uint8_t>& data) {
  FileEntry e = testing::MakeEntry("f", static_cast<std::int64_t>(data.size()), std::nullopt, {});
  std::size_t n = NumChunks(e.Size);
  if (n > 0) e.ChunkHashes.emplace();
  for (std::size_t i = 0; i < n; ++i) {
    auto start = i * static_cast<std::size_t>(kChunkSize);
    e.ChunkHashes->push_back(
        Blake3(std::span(data).subspan(start, static_cast<std::size_t>(ChunkLen(e.Size, i)))));
  }
  e.FileHash = Blake3(data);
  return e;
}

TEST(VerifyFile, AcceptsMatchingFilesIncludingEmptyOnes) {
  TempDir dir;
  // Covers zero bytes, less than one chunk, and two whole chunks plus one byte, so the last chunk
  // holds a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t(kChunkSize) * 2 + 1}) {
    auto data = Pattern(size, 4);
    WriteFile(dir / "f", data);
    auto st = VerifyFile(dir / "f", EntryFor(data));
    EXPECT_TRUE(st.has_value()) << size << ": " << st.error().message();
  }
}

TEST(VerifyFile, ReportsOpenAndSizeFailures) {
  TempDir dir;
  auto data = Pattern(100);
  FileEntry entry = EntryFor(data);
  // A missing path fails in FileReader::Open before any size check, and the message carries the
  // system error text.
  auto st = VerifyFile(dir / "missing", entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + (dir / "missing") + ": No such file or directory");

  // Files one byte longer or shorter both fail on the stat size alone.
  WriteFile(dir / "long", Pattern(101));
  st = VerifyFile(dir / "long", entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "size 101, want 100");

  WriteFile(dir / "short", Pattern(99));
  st = VerifyFile(dir / "short", entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "size 99, want 100");
}

TEST(VerifyReader, StopsAtTheFirstChangedChunk) {
  auto data = Pattern(5 * static_cast<std::size_t>(kChunkSize), 6);
  FileEntry entry = EntryFor(data);
  // The flipped byte lies at offset 17 of chunk index 3, so chunks 0 to 2 still match.
  data[3 * static_cast<std::size_t>(kChunkSize) + 17] ^= 1;  // fourth chunk
  MemReader reader(data);
  auto st = VerifyReader(reader, entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "chunk 3: hash mismatch");
  EXPECT_EQ(reader.max_end(), 4 * kChunkSize);  // chunk 4 was never read
}

TEST(VerifyReader, ChecksTheWholeFileDigestAfterAllChunks) {
  auto data = Pattern(2 * static_cast<std::size_t>(kChunkSize) + 3, 8);
  FileEntry entry = EntryFor(data);
  // Only the file digest differs, so every chunk check passes and the failure can only come from
  // the final comparison.
  entry.FileHash[0] ^= 1;
  MemReader reader(data);
  auto st = VerifyReader(reader, entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "file hash mismatch");
  // Reaching entry.Size shows the whole content was read before the file digest was compared.
  EXPECT_EQ(reader.max_end(), entry.Size);

  // An empty entry passes only with the digest of empty input.
  FileEntry empty = testing::MakeEntry("e", 0, std::nullopt, Blake3({}));
  // With no chunks, only the file digest decides the result.
  MemReader none({});
  EXPECT_TRUE(VerifyReader(none, empty).has_value());
  empty.FileHash = Digest(32, 0);
  EXPECT_EQ(VerifyReader(none, empty).error().message(), "file hash mismatch");
}

TEST(VerifyReader, WrapsReadFailuresWithTheChunkIndex) {
  auto data = Pattern(3 * static_cast<std::size_t>(kChunkSize), 2);
  FileEntry entry = EntryFor(data);
  // The injected failure sits at kChunkSize+5, inside chunk 1, so the message names chunk 1 and
  // cause() returns the unwrapped error.
  MemReader reader(data, kChunkSize + 5);
  auto st = VerifyReader(reader, entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "chunk 1: injected read failure");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "injected read failure");
}

// How a download turns outcomes into results: the second of two files fails.
TEST(VerifyFile, OutcomesBecomeFileResults) {
  TempDir dir;
  auto a = Pattern(10, 1), b = Pattern(20, 2);
  WriteFile(dir / "a", a);
  WriteFile(dir / "b", b);
  // The second entry comes from a different pattern of the same length, so file b passes the size
  // check and fails at its first chunk.
  FileEntry entries[] = {EntryFor(a), EntryFor(Pattern(20, 3))};
  std::vector<FileResult> results;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto st = VerifyFile(dir / (i == 0 ? "a" : "b"), entries[i]);
    // An empty message marks success, and a failure carries the verification error text.
    results.push_back({i, st.has_value(), st ? "" : st.error().message()});
  }
  EXPECT_EQ(results[0], (FileResult{0, true, ""}));
  EXPECT_EQ(results[1], (FileResult{1, false, "chunk 0: hash mismatch"}));
}

}  // namespace
}  // namespace pb::engine

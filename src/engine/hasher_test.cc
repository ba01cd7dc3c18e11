/*
 * Tests hashing against one-shot BLAKE3 digests from the test helpers. It covers single chunks,
 * whole files at sizes around chunk boundaries along with their metadata and progress calls, the
 * parallel and sequential DigestPass paths, early stops on hook and read failures, and ReadChunk's
 * range checks and error passing.
 */
#include "engine/hasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/chunk_pool.h"
#include "engine/digest_pass.h"
#include "engine/test_util.h"

namespace pb::engine {
namespace {

using testing::Blake3;
using testing::MemReader;
using testing::Pattern;
using testing::TempDir;
using testing::WriteFile;

// Gives chunk i of v as a view, shorter for the last chunk; chunk i must start at or before v's
// end.
std::span<const std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t i) {
  auto start = i * static_cast<std::size_t>(kChunkSize);
  return std::span(v).subspan(start, std::min(v.size() - start, std::size_t(kChunkSize)));
}

TEST(HashChunk, IsPlainBlake3) {
  // Empty input is checked against a fixed digest, and the rest against the test's own BLAKE3
  // helper.
  EXPECT_EQ(HashChunk({}),
            testing::Hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  auto data = Pattern(5000);
  EXPECT_EQ(HashChunk(data), Blake3(data));
}

// The file digest and every chunk digest must equal separate one-shot digests
// of the same bytes, for sizes around the chunk boundaries.
TEST(HashFile, MatchesOneShotDigestsOfFileAndChunks) {
  TempDir dir;
  // Zero gives no chunks, and 1 and 10 give one short chunk. kChunkSize - 1 and kChunkSize give
  // one chunk, and the last two sizes end in a short final chunk of 1 and 5000 bytes.
  const std::int64_t sizes[] = {
      0, 1, 10, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize + 5000};
  for (std::int64_t size : sizes) {
    // Seeding the pattern with the size gives each file different content.
    auto data = Pattern(static_cast<std::size_t>(size), static_cast<std::uint32_t>(size));
    std::string path = dir / ("f" + std::to_string(size));
    WriteFile(path, data);
    ::chmod(path.c_str(), 0640);
    std::vector<std::int64_t> calls;
    auto entry = HashFile(path, [&](std::int64_t n) { calls.push_back(n); });
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    EXPECT_EQ(entry->Path, "");
    EXPECT_EQ(entry->Size, size);
    // The mode is 0640 as set by chmod, whatever the umask was when WriteFile created the file.
    EXPECT_EQ(entry->Mode, 0640u);
    EXPECT_GT(entry->Mtime, 0);
    EXPECT_EQ(entry->FileHash, Blake3(data)) << size;
    std::size_t n = NumChunks(size);
    // HashFile leaves ChunkHashes unset when there are no chunks.
    if (n == 0) {
      EXPECT_FALSE(entry->ChunkHashes.has_value());
    } else {
      ASSERT_TRUE(entry->ChunkHashes.has_value());
      ASSERT_EQ(entry->ChunkHashes->size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ((*entry->ChunkHashes)[i], Blake3(Slice(data, i))) << size << " chunk " << i;
      }
    }
    std::vector<std::int64_t> want;
    // Progress is cumulative. Size 2 * kChunkSize + 5000 expects kChunkSize, then 2 * kChunkSize,
    // then the full size, while size 0 expects no call.
    for (std::size_t i = 0; i < n; ++i) {
      want.push_back(std::min<std::int64_t>(size, static_cast<std::int64_t>(i + 1) * kChunkSize));
    }
    EXPECT_EQ(calls, want) << size;
  }
}

TEST(HashFile, ReportsOpenErrorsUnchanged) {
  auto entry = HashFile("/nonexistent/pb-file");
  ASSERT_FALSE(entry.has_value());
  // The open error reaches the caller with no wrapping added by HashFile.
  EXPECT_EQ(entry.error().message(), "open /nonexistent/pb-file: No such file or directory");
}

TEST(HashFile, DoesNotBlockOnANamedPipeWithoutWriter) {
  TempDir dir;
  std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // fstat reports size 0 for the pipe, so DigestPass reads no chunk.
  auto entry = HashFile(fifo);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry->Size, 0);
}

// The parallel pass and the single-threaded one must agree on everything,
// including where they stop.
TEST(DigestPass, ParallelAndSequentialAgree) {
  // There are four chunks, the last of 123 bytes. That chunk's split point rounds down to 0, so in
  // the parallel pass the helper reads the whole chunk and the calling thread reads nothing.
  const std::int64_t size = 3 * kChunkSize + 123;
  auto data = Pattern(static_cast<std::size_t>(size), 9);
  // One lease serves both passes, so the second pass starts on bytes left by the first.
  ChunkBufLease buf;
  for (bool parallel : {true, false}) {
    MemReader reader(data);
    std::vector<Digest> digests;
    DigestPassHooks hooks;
    hooks.parallel = parallel;
    hooks.on_chunk = [&](std::size_t, std::span<const std::uint8_t> d) -> Status {
      digests.emplace_back(d.begin(), d.end());
      return {};
    };
    auto file = DigestPass(reader, size, buf.get(), hooks);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, Blake3(data)) << parallel;
    ASSERT_EQ(digests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(digests[i], Blake3(Slice(data, i))) << parallel;
  }
}

TEST(DigestPass, StopsAtTheFirstFailureWithoutReadingFurther) {
  const std::int64_t size = 4 * kChunkSize;
  auto data = Pattern(static_cast<std::size_t>(size), 3);
  ChunkBufLease buf;
  for (bool parallel : {true, false}) {
    // A hook failing at chunk 1: nothing of chunk 2 is read.
    MemReader reader(data);
    DigestPassHooks hooks;
    hooks.parallel = parallel;
    hooks.on_chunk = [](std::size_t i, std::span<const std::uint8_t>) -> Status {
      if (i == 1) return Fail("stop here");
      return {};
    };
    auto got = DigestPass(reader, size, buf.get(), hooks);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "stop here");
    // In both modes the furthest read ends at the end of chunk 1, so the parallel helper also
    // stops before chunk 2.
    EXPECT_EQ(reader.max_end(), 2 * kChunkSize) << parallel;

    // A read failing inside chunk 2 goes through on_read_error with its index.
    MemReader failing(data, 2 * kChunkSize + 100);
    hooks.on_chunk = nullptr;
    hooks.on_read_error = [](std::size_t i, Error e) {
      return Error::Wrap("chunk " + std::to_string(i), std::move(e));
    };
    got = DigestPass(failing, size, buf.get(), hooks);
    ASSERT_FALSE(got.has_value());
    // The hook's wrapping shows that the index passed is 2, the chunk holding the failing offset.
    EXPECT_EQ(got.error().message(), "chunk 2: injected read failure") << parallel;

    // Content shorter than its size: an end-of-file error, unchanged without a hook.
    MemReader shrunk(std::vector<std::uint8_t>(data.begin(), data.end() - 10));
    hooks.on_read_error = nullptr;
    got = DigestPass(shrunk, size, buf.get(), hooks);
    ASSERT_FALSE(got.has_value());
    // Either end-of-file kind is accepted; the test does not pin down which one the reader gives.
    EXPECT_TRUE(got.error().Is(ErrorKind::kEOF) || got.error().Is(ErrorKind::kUnexpectedEOF))
        << got.error().message();
  }
}

TEST(ReadChunk, ReadsOneChunkIntoTheCallersBuffer) {
  auto data = Pattern(static_cast<std::size_t>(kChunkSize) + 1, 5);
  MemReader reader(data);
  ChunkBufLease buf;
  // Size kChunkSize + 1 makes chunk 1 a single byte, read into buf's first byte.
  auto view = ReadChunk(reader, kChunkSize + 1, 1, buf.get());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), 1u);
  EXPECT_EQ(view->data(), buf.data());
  EXPECT_EQ((*view)[0], data.back());

  // Chunk 0 then overwrites the same buffer from its start.
  view = ReadChunk(reader, kChunkSize + 1, 0, buf.get());
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(std::equal(view->begin(), view->end(), data.begin()));
}

// An exact multiple of kChunkSize has no chunk at that count. SIZE_MAX fails the index bound
// before any offset is computed.
TEST(ReadChunk, RefusesIndicesAtOrPastTheEnd) {
  MemReader reader({});
  ChunkBufLease buf;
  struct Case {
    std::int64_t size;
    std::size_t index;
    const char* want;
  } cases[] = {
      {0, 0, "chunk 0 out of range for size 0"},
      {10, 1, "chunk 1 out of range for size 10"},
      {kChunkSize, 1, "chunk 1 out of range for size 8388608"},
      {kChunkSize + 1, 2, "chunk 2 out of range for size 8388609"},
      {10, SIZE_MAX, "chunk 18446744073709551615 out of range for size 10"},
  };
  for (const Case& c : cases) {
    auto view = ReadChunk(reader, c.size, c.index, buf.get());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message(), c.want);
  }
}

TEST(ReadChunk, PassesReaderErrorsUnchanged) {
  ChunkBufLease buf;
  MemReader failing(Pattern(100), 50);
  auto view = ReadChunk(failing, 100, 0, buf.get());
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message(), "injected read failure");

  MemReader short_reader(Pattern(100));
  // A size larger than the content gives the reader's short-read error unchanged.
  view = ReadChunk(short_reader, 200, 0, buf.get());
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace pb::engine

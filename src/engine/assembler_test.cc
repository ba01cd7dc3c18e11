/*
 * Tests the file assembler: how creation sets the file length, and which chunk indices and lengths
 * WriteChunk refuses. It also checks that concurrent writes in any order give the same bytes, and
 * that Close racing with writers never lets a write land in another file. Chunk cuts the test data
 * into the pieces WriteChunk expects, and TempDir gives each test its own folder.
 */
#include "engine/assembler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "engine/test_util.h"

namespace pb::engine {
namespace {

using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Slices the chunk at index i. The last chunk is shorter, so for 3 * kChunkSize + 77 bytes, chunk
// 3 holds 77.
std::span<const std::uint8_t> Chunk(const std::vector<std::uint8_t>& v, std::size_t i) {
  auto start = i * static_cast<std::size_t>(kChunkSize);
  return std::span(v).subspan(start, std::min(v.size() - start, std::size_t(kChunkSize)));
}

TEST(Assembler, SetsTheLengthAndKeepsExistingContent) {
  TempDir dir;
  // A new file: exactly size bytes of zeros, mode 0644 under the umask.
  auto a = NewAssembler(dir / "new", 1000);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(ReadFile(dir / "new"), std::vector<std::uint8_t>(1000, 0));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  // The umask can only be read by setting it, so the old mask is put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_TRUE((*a)->Close().has_value());

  // The right length: left alone, as a resumed download needs.
  auto content = Pattern(1000);
  WriteFile(dir / "same", content);
  a = NewAssembler(dir / "same", 1000);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ReadFile(dir / "same"), content);

  // Longer: cut to size.
  WriteFile(dir / "long", content);
  // A 1000-byte file opened with size 10 keeps only its first 10 bytes.
  a = NewAssembler(dir / "long", 10);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ReadFile(dir / "long"),
            std::vector<std::uint8_t>(content.begin(), content.begin() + 10));

  auto bad = NewAssembler(dir / "no/such/dir", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "open " + (dir / "no/such/dir") + ": No such file or directory");
}

TEST(Assembler, RefusesBadIndicesAndLengthsWithoutWriting) {
  TempDir dir;
  auto empty = NewAssembler(dir / "empty", 0);
  ASSERT_TRUE(empty.has_value());
  // A zero-length file has zero chunks, so even index 0 is out of range.
  EXPECT_EQ((*empty)->WriteChunk(0, {}).error().message(), "chunk 0 out of range");

  auto a = NewAssembler(dir / "f", kChunkSize + 1);
  ASSERT_TRUE(a.has_value());
  std::vector<std::uint8_t> full(static_cast<std::size_t>(kChunkSize), 0xAB);
  struct Case {
    std::int64_t index;
    std::size_t len;
    const char* want;
  } cases[] = {
      {-1, 1, "chunk -1 out of range"},
      {2, 1, "chunk 2 out of range"},
      {1, full.size(), "chunk 1: got 8388608 bytes, want 1"},
      {1, 0, "chunk 1: got 0 bytes, want 1"},
      {0, 1, "chunk 0: got 1 bytes, want 8388608"},
  };
  for (const Case& c : cases) {
    auto st = (*a)->WriteChunk(c.index, std::span(full).first(c.len));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // None of the refused writes set a bit or touched the file, which stays all zeros at kChunkSize
  // + 1 bytes.
  EXPECT_EQ((*a)->Written(), NewBitmap(2));
  EXPECT_EQ(ReadFile(dir / "f"), std::vector<std::uint8_t>(full.size() + 1, 0));
  EXPECT_TRUE((*a)->WriteChunk(1, std::span(full).first(1)).has_value());
  // Chunk 1 is bit 1 of byte 0, hence 0x02.
  EXPECT_EQ((*a)->Written().bytes(), std::vector<std::uint8_t>{0x02});
}

// Chunks written from several threads in any order give the same file as
// written one by one in order.
TEST(Assembler, ConcurrentWritesInAnyOrderGiveTheSameFile) {
  TempDir dir;
  const std::int64_t size = 3 * kChunkSize + 77;
  auto data = Pattern(static_cast<std::size_t>(size), 11);

  auto in_order = NewAssembler(dir / "ordered", size);
  ASSERT_TRUE(in_order.has_value());
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE((*in_order)->WriteChunk(i, Chunk(data, i)));
  ASSERT_TRUE((*in_order)->Close());

  auto a = NewAssembler(dir / "threads", size);
  ASSERT_TRUE(a.has_value());
  std::vector<std::thread> threads;
  // Threads start in a scrambled order so the chunks reach the file out of sequence.
  for (std::size_t i : {2u, 0u, 3u, 1u}) {
    threads.emplace_back([&, i] { EXPECT_TRUE((*a)->WriteChunk(i, Chunk(data, i)).has_value()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((*a)->Written().Missing(4), std::vector<std::size_t>{});
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(ReadFile(dir / "threads"), data);
  EXPECT_EQ(ReadFile(dir / "ordered"), data);
}

// Close racing with writes: every write either lands whole or fails as
// closed, and no write reaches a file opened after the close.
TEST(Assembler, CloseIsSafeAgainstConcurrentWrites) {
  // Prefers /dev/shm when it exists.
  TempDir dir(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "");
  std::vector<std::uint8_t> marker(4096, 0x5A);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kChunkSize), 0xC3);
  constexpr int kChunks = 16;
  for (int round = 0; round < 8; ++round) {
    auto a = NewAssembler(dir / "race", kChunks * kChunkSize);
    ASSERT_TRUE(a.has_value());
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        // Spins until go is set, so all four writers start together.
        while (!go.load()) {
        }
        for (int i = t; i < kChunks; i += 4) {
          auto st = (*a)->WriteChunk(i, chunk);
          if (!st) {
            EXPECT_TRUE(st.error().Is(ErrorKind::kClosed)) << st.error().message();
            return;
          }
        }
      });
    }
    go = true;
    // The delay grows by 500 microseconds per round, from none to 3.5 ms, so Close lands at a
    // different point among the writes in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    ASSERT_TRUE((*a)->Close().has_value());
    // A file opened now may get the closed descriptor's number.
    WriteFile(dir / "bystander", marker);
    // Joining only after the bystander file is written leaves writers running while a reused
    // descriptor number could exist.
    for (auto& t : writers) t.join();
    // The bystander still holds only its marker bytes, so no chunk went through a stale
    // descriptor.
    EXPECT_EQ(ReadFile(dir / "bystander"), marker);
    EXPECT_TRUE((*a)->WriteChunk(0, chunk).error().Is(ErrorKind::kClosed));
    // A second Close reports kClosed, like a late write.
    EXPECT_TRUE((*a)->Close().error().Is(ErrorKind::kClosed));
  }
}

}  // namespace
}  // namespace pb::engine

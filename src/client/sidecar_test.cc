/*
 * Tests the download resume sidecar. loadResumeState trusts a sidecar only when its length matches
 * the bitmap and the destination matches the manifest size, and a symlinked sidecar is neither
 * read nor written. The sidecar is rewritten on every 64th recorded chunk, persistAll ignores
 * noPersist, and a second removal succeeds quietly. distrustBadChunks clears the bits of chunks
 * whose bytes on disk no longer hash to the manifest.
 */
#include "client/sidecar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/hasher.h"

namespace pb::client {
namespace {

namespace fs = std::filesystem;
using engine::kChunkSize;

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id and test name and emptied first, so files left over from an earlier run
    // cannot feed a test.
    dir_ = fs::temp_directory_path() /
           ("pb-sidecar-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // pattern gives n bytes that differ from chunk to chunk.
  static std::vector<std::uint8_t> pattern(std::int64_t n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    // 7i wraps every 256 bytes, and i / 4099 shifts the sequence. Because kChunkSize is a multiple
    // of 256, the same offset in two different chunks holds different bytes.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 4099));
    return b;
  }

  fs::path dir_;
};

TEST_F(SidecarTest, LoadTrustsOnlyAMatchingSidecarBesideAFileOfTheRightSize) {
  engine::FileEntry e;
  e.Size = 2 * kChunkSize + 5;  // 3 chunks: a 1-byte bitmap
  struct Case {
    const char* name;
    std::int64_t file_size;  // -1: no file
    std::vector<std::uint8_t> sidecar;
    bool has_sidecar;
    std::vector<std::uint8_t> want;
  };
  // Only "complete" and "partial" load. A short, long, orphaned, resized or missing sidecar leaves
  // the 3-bit bitmap as one clear byte.
  const Case cases[] = {
      {"complete", e.Size, {0x07}, true, {0x07}},
      {"partial", e.Size, {0x05}, true, {0x05}},
      {"short", e.Size, {}, true, {0x00}},
      {"long", e.Size, {0x07, 0x00}, true, {0x00}},
      {"orphaned", -1, {0x07}, true, {0x00}},
      {"file of another size", e.Size - 1, {0x07}, true, {0x00}},
      {"none", e.Size, {}, false, {0x00}},
  };
  for (const auto& c : cases) {
    getFile f;
    f.entry = &e;
    f.dest = (dir_ / "f.bin").string();
    fs::remove(f.dest);
    fs::remove(f.sidecar());
    if (c.file_size >= 0) {
      // The file is zero-filled to the size under test, since only its length is checked.
      std::ofstream(f.dest).close();
      fs::resize_file(f.dest, static_cast<std::uintmax_t>(c.file_size));
    }
    if (c.has_sidecar) writeBytes(f.sidecar(), c.sidecar);
    loadResumeState(f);
    EXPECT_EQ(f.bitmap.bytes(), c.want) << c.name;
  }
}

TEST_F(SidecarTest, LoadIgnoresASidecarThatIsASymbolicLink) {
  engine::FileEntry e;
  e.Size = 10;
  getFile f;
  f.entry = &e;
  f.dest = (dir_ / "f.bin").string();
  writeBytes(f.dest, std::vector<std::uint8_t>(10));
  // 10 bytes is one chunk, and 0x01 would load as that chunk if the link were followed.
  writeBytes(dir_ / "elsewhere", {0x01});
  fs::create_symlink(dir_ / "elsewhere", f.sidecar());
  loadResumeState(f);
  EXPECT_EQ(f.bitmap.bytes(), std::vector<std::uint8_t>{0x00});
  // Writing must not follow the link either.
  f.flushSidecar();
  // Opening with O_NOFOLLOW fails on the link, so the flush writes nothing and the target keeps
  // 0x01.
  EXPECT_EQ(readBytes(dir_ / "elsewhere"), std::vector<std::uint8_t>{0x01});
}

TEST_F(SidecarTest, CompletedBytesCountsSetChunks) {
  engine::FileEntry e;
  e.Size = 20 * 1048576;  // chunks of 8, 8 and 4 MiB
  engine::Bitmap b = engine::NewBitmap(3);
  b.Set(0);
  b.Set(2);
  // Chunks 0 and 2 give 8 + 4 = 12 MiB.
  EXPECT_EQ(completedBytes(e, b), 12 * 1048576);
  b.Set(1);
  EXPECT_EQ(completedBytes(e, b), e.Size);
  EXPECT_EQ(completedBytes(e, engine::Bitmap{}), 0);  // bits past the end count as clear
  engine::FileEntry empty;
  EXPECT_EQ(completedBytes(empty, engine::NewBitmap(0)), 0);
}

TEST_F(SidecarTest, EverySixtyFourthRecordedChunkWritesTheSidecar) {
  engine::FileEntry e;
  e.Size = 100 * kChunkSize;
  for (bool no_persist : {false, true}) {
    getFile f;
    f.entry = &e;
    f.dest = (dir_ / "big.bin").string();
    f.noPersist = no_persist;
    f.bitmap = engine::NewBitmap(100);
    fs::remove(f.sidecar());
    // 63 records leave dirty at 63, one short of kSidecarFlushEvery, so nothing is written yet.
    for (std::size_t i = 0; i < 63; ++i) f.record(i);
    EXPECT_FALSE(fs::exists(f.sidecar())) << no_persist;
    f.record(63);
    EXPECT_EQ(fs::exists(f.sidecar()), !no_persist);
    if (!no_persist) {
      auto bytes = readBytes(f.sidecar());
      // 100 chunks round up to a 13-byte bitmap. Bits 0 to 63 fill bytes 0 to 7 and leave byte 8
      // clear.
      ASSERT_EQ(bytes.size(), 13u);
      EXPECT_EQ(bytes[7], 0xFF);
      EXPECT_EQ(bytes[8], 0x00);
      EXPECT_EQ(f.dirty, 0);
    }
  }
}

TEST_F(SidecarTest, PersistAllWritesEveryFileEvenWithNothingPresent) {
  engine::FileEntry big, empty;
  big.Size = 9 * kChunkSize;
  std::vector<getFile> files(2);
  files[0].entry = &big;
  files[0].dest = (dir_ / "a").string();
  files[0].bitmap = engine::NewBitmap(9);
  // noPersist is set on purpose, because persistAll writes anyway. 9 chunks give two zero bytes,
  // and files[1]'s default bitmap has no bytes, so its sidecar is written empty.
  files[0].noPersist = true;
  files[1].entry = &empty;
  files[1].dest = (dir_ / "b").string();
  persistAll(files);
  EXPECT_EQ(readBytes(dir_ / "a.pbcpart"), (std::vector<std::uint8_t>{0, 0}));
  ASSERT_TRUE(fs::exists(dir_ / "b.pbcpart"));
  EXPECT_EQ(fs::file_size(dir_ / "b.pbcpart"), 0u);
  removeSidecar(files[0]);
  removeSidecar(files[0]);  // a second removal is quietly nothing
  EXPECT_FALSE(fs::exists(dir_ / "a.pbcpart"));
}

TEST_F(SidecarTest, DistrustClearsOnlyTheChunksThatDoNotMatch) {
  const auto data = pattern(2 * kChunkSize + 100);
  const fs::path src = dir_ / "src.bin";
  writeBytes(src, data);
  auto entry = engine::HashFile(src.string());
  ASSERT_TRUE(entry) << entry.error().message();

  getFile f;
  f.entry = &*entry;
  f.dest = (dir_ / "dest.bin").string();
  auto bad = data;
  bad[kChunkSize + 3] ^= 0xFF;  // chunk 1 differs on disk
  writeBytes(f.dest, bad);
  f.bitmap = engine::NewBitmap(3);
  for (std::size_t i = 0; i < 3; ++i) f.bitmap.Set(i);
  distrustBadChunks(f);
  // 0x05 keeps bits 0 and 2; bit 1 is cleared for the flipped byte in chunk 1.
  EXPECT_EQ(f.bitmap.bytes(), std::vector<std::uint8_t>{0x05});
  EXPECT_EQ(readBytes(f.sidecar()), std::vector<std::uint8_t>{0x05});

  // A file that cannot be read any more is trusted for nothing.
  fs::remove(f.dest);
  // With the file gone the reader cannot open it, so every set bit is cleared.
  distrustBadChunks(f);
  EXPECT_EQ(readBytes(f.sidecar()), std::vector<std::uint8_t>{0x00});
}

}  // namespace
}  // namespace pb::client

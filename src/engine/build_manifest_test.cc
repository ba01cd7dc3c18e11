/*
 * Tests manifest building on real temporary trees. It covers the walk order and skipped links,
 * errors from look-up and validation, NFC names, progress across files, and how relative and
 * untidy paths are made absolute.
 */
#include "engine/build_manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/test_util.h"
#include "engine/ulid.h"

namespace pb::engine {
namespace {

using testing::Blake3;
using testing::Pattern;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

std::vector<std::string> Paths(const Manifest& m) {
  std::vector<std::string> out;
  for (const FileEntry& f : m.Files) out.push_back(f.Path);
  return out;
}

// Gives the error text, or an empty string on success, so failures compare as plain strings.
std::string Message(const Result<BuiltManifest>& r) { return r ? "" : r.error().message(); }

TEST(BuildManifest, WalksFoldersInByteOrderWithoutFollowingLinks) {
  TempDir dir;
  std::string top = dir / "photos";
  WriteFile(top + "/b.txt", Pattern(3));
  WriteFile(top + "/a/x.txt", Pattern(4));
  WriteFile(top + "/A.txt", Pattern(5));
  WriteFile(top + "/a0", Pattern(6));
  WriteFile(top + "/a/y/z", Pattern(7));
  fs::create_directories(top + "/c");
  fs::create_symlink(top + "/b.txt", top + "/link");
  fs::create_directory_symlink(top + "/a", top + "/dirlink");
  WriteFile(dir / "single.bin", Pattern(2));

  // The trailing slash and the "./" are cleaned away before the names are taken.
  auto built = BuildManifest({top + "/", dir / "./single.bin"});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Byte order puts "A.txt" before "a", and puts the folder "a" before "a0" because it is a
  // prefix, so its files come before a0. The empty folder c and both links add nothing.
  EXPECT_EQ(Paths(built->manifest),
            (std::vector<std::string>{"photos/A.txt", "photos/a/x.txt", "photos/a/y/z", "photos/a0",
                                      "photos/b.txt", "single.bin"}));
  EXPECT_EQ(built->paths,
            (std::vector<std::string>{top + "/A.txt", top + "/a/x.txt", top + "/a/y/z", top + "/a0",
                                      top + "/b.txt", dir / "single.bin"}));
  const Manifest& m = built->manifest;
  EXPECT_TRUE(ParseTransferID(m.TransferID).has_value());
  EXPECT_EQ(m.ChunkSize, kChunkSize);
  // CreatedAt is in seconds since the epoch, checked to be within five seconds of now.
  EXPECT_NEAR(static_cast<double>(m.CreatedAt), static_cast<double>(::time(nullptr)), 5);
  // Files[4] is b.txt, written with Pattern(3).
  EXPECT_EQ(m.Files[4].FileHash, Blake3(Pattern(3)));
  EXPECT_EQ(m.Files[4].Size, 3);
}

TEST(BuildManifest, FindsNothingInEmptyFoldersOrThroughLinks) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "links/sub/deeper");
  WriteFile(dir / "real/f", Pattern(1));
  fs::create_symlink(dir / "real/f", dir / "links/sub/f");
  fs::create_directory_symlink(dir / "real", dir / "chosen-link");
  // An empty folder, a tree holding only a file link, and a chosen link to a folder all give no
  // files.
  EXPECT_EQ(Message(BuildManifest({dir / "empty", dir / "links", dir / "chosen-link"})),
            "no regular files found");
  // No inputs at all fail the same way.
  EXPECT_EQ(Message(BuildManifest({})), "no regular files found");
}

TEST(BuildManifest, ReportsLookUpErrorsUnchanged) {
  TempDir dir;
  // The stat error from Collect comes back without a wrap.
  EXPECT_EQ(Message(BuildManifest({dir / "missing"})),
            "stat " + (dir / "missing") + ": No such file or directory");
}

TEST(BuildManifest, ValidatesAfterHashingEverything) {
  TempDir dir;
  WriteFile(dir / "f", Pattern(10));
  // The same file twice.
  EXPECT_EQ(Message(BuildManifest({dir / "f", dir / "f"})), "duplicate path \"f\"");

  // Two folders with the same last name merge; only a shared path clashes.
  WriteFile(dir / "one/data/a", Pattern(1));
  WriteFile(dir / "two/data/b", Pattern(2));
  auto merged = BuildManifest({dir / "one/data", dir / "two/data"});
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  // Both folders send their files under the shared name "data".
  EXPECT_EQ(Paths(merged->manifest), (std::vector<std::string>{"data/a", "data/b"}));
  WriteFile(dir / "two/data/a", Pattern(3));
  // Once both folders hold an "a", the two entries share data/a and Validate rejects them.
  EXPECT_EQ(Message(BuildManifest({dir / "one/data", dir / "two/data"})),
            "duplicate path \"data/a\"");

  // A forbidden name deep in a tree fails the whole build, wrapped with its index.
  WriteFile(dir / "tree/ok", Pattern(1));
  WriteFile(dir / "tree/sub/con.txt", Pattern(1));
  // tree/ok is file 0, so the reserved name in tree/sub is file 1.
  EXPECT_EQ(Message(BuildManifest({dir / "tree"})), "file 1: reserved name \"con.txt\"");
  WriteFile(dir / "dots/name.", Pattern(1));
  EXPECT_EQ(Message(BuildManifest({dir / "dots"})),
            "file 0: segment \"name.\" ends with dot or space");
}

TEST(BuildManifest, NormalizesNamesToNFC) {
  TempDir dir;
  std::string decomposed = "e\xCC\x81";  // e + combining acute
  WriteFile(dir / (decomposed + "/" + decomposed + ".txt"), Pattern(1));
  auto built = BuildManifest({dir / decomposed});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // e plus combining acute composes to U+00E9, encoded C3 A9, in both the folder name and the file
  // name.
  EXPECT_EQ(Paths(built->manifest), std::vector<std::string>{"\xC3\xA9/\xC3\xA9.txt"});
  // The local path keeps the decomposed bytes.
  EXPECT_EQ(built->paths[0], dir / (decomposed + "/" + decomposed + ".txt"));
}

TEST(BuildManifest, RelaysProgressOverTheWholeBuild) {
  TempDir dir;
  WriteFile(dir / "big", Pattern(10 << 20));
  WriteFile(dir / "empty", {});
  WriteFile(dir / "small", Pattern(3));
  std::vector<std::int64_t> calls;
  auto built = BuildManifest({dir / "big", dir / "empty", dir / "small"},
                             [&](std::int64_t n) { calls.push_back(n); });
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The 10 MiB file reports after its 8 MiB chunk and at its end. The empty file reports nothing,
  // and the 3-byte file adds to the running total.
  EXPECT_EQ(calls, (std::vector<std::int64_t>{8 << 20, 10 << 20, (10 << 20) + 3}));
  const FileEntry& empty = built->manifest.Files[1];
  EXPECT_EQ(empty.Size, 0);
  // An empty file has no chunk hashes, and its file hash is the hash of no bytes.
  EXPECT_FALSE(empty.ChunkHashes.has_value());
  EXPECT_EQ(empty.FileHash, Blake3({}));
}

TEST(BuildManifest, TakesRelativePathsAgainstTheWorkingDirectory) {
  TempDir dir;
  WriteFile(dir / "rel/f", Pattern(1));
  // Builds a path relative to the working directory, so AbsClean must join it with getcwd.
  std::string rel = fs::relative(dir / "rel", fs::current_path()).string();
  auto built = BuildManifest({rel + "/./"});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->paths, std::vector<std::string>{dir / "rel/f"});
  EXPECT_EQ(Paths(built->manifest), std::vector<std::string>{"rel/f"});
}

TEST(AbsClean, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},        {"/a/b/", "/a/b"}, {"//a//b", "/a/b"},     {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/..", "/"},      {"/a/b/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(*AbsClean(c.in), c.want) << c.in;
  // A relative input is cleaned after being joined to the working directory.
  EXPECT_EQ(*AbsClean("x/../y"), fs::current_path().string() + "/y");
}

}  // namespace
}  // namespace pb::engine

/*
 * Checks the free-space helpers. humanBytes is checked on fixed cases, nearestExisting on walking
 * up to an existing folder, and ensureSpace against an injected FreeBytesFn so the free amount is
 * fixed. One case measures freeBytes on a real 1 MiB tmpfs and skips where mounting is not
 * permitted.
 */
#include "client/disk_space.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

namespace pb::client {
namespace {

namespace fs = std::filesystem;

TEST(HumanBytes, Formats) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // 1048575 stays in KiB because 1048575 / 1024 = 1023 picks the unit, yet 1023.999 rounds to
  // 1024.0. The int64 maximum, just under 2^63, prints as 8.0 EiB.
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {67108864, "64.0 MiB"},
      {1006632960, "960.0 MiB"},
      {1073741824, "1.0 GiB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(NearestExisting, WalksUpToAnExistingFolder) {
  const fs::path tmp = fs::temp_directory_path();
  EXPECT_EQ(nearestExisting(""), ".");
  EXPECT_EQ(nearestExisting(tmp.string()), tmp.string());
  EXPECT_EQ(nearestExisting((tmp / "pb-no-such" / "a" / "b").string()), tmp.string());
  EXPECT_EQ(nearestExisting("pb-no-such-relative/x"), ".");
  EXPECT_EQ(nearestExisting("/"), "/");
}

TEST(EnsureSpace, ComparesAgainstFreeBytesLessTheMargin) {
  const std::int64_t gib = 1073741824;
  std::string asked;
  FreeBytesFn one_gib = [&](const std::string& p) -> Result<std::int64_t> {
    asked = p;
    return gib;
  };
  const std::string dir = (fs::temp_directory_path() / "pb-not-there" / "dest").string();

  // 1073741824 − 67108864 = 1006632960 bytes needed equals free minus the margin exactly, which
  // still passes.
  EXPECT_TRUE(ensureSpace(dir, gib - kSpaceMargin, one_gib));
  EXPECT_EQ(asked, fs::temp_directory_path().string());  // measured at the nearest existing folder

  // One byte more is refused, and the message prints 1006632961 as 960.0 MiB.
  auto refused = ensureSpace(dir, gib - kSpaceMargin + 1, one_gib);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not enough space: needs 960.0 MiB, only 1.0 GiB free at " + dir);

  FreeBytesFn none = [](const std::string&) -> Result<std::int64_t> { return 0; };
  // With nothing free, a need of zero or below still passes while a single byte fails.
  EXPECT_TRUE(ensureSpace(dir, 0, none));
  EXPECT_TRUE(ensureSpace(dir, -1, none));
  EXPECT_FALSE(ensureSpace(dir, 1, none));

  FreeBytesFn failing = [](const std::string&) -> Result<std::int64_t> { return Fail("boom"); };
  // A failing query lets even the largest possible need through.
  EXPECT_TRUE(ensureSpace(dir, std::numeric_limits<std::int64_t>::max(), failing));
}

TEST(FreeBytes, FailsForAMissingPath) { EXPECT_FALSE(freeBytes("/pb-no-such-folder/at-all")); }

// A real small volume where the machine lets us mount one.
TEST(FreeBytes, MeasuresARealSmallVolume) {
  char tmpl[] = "/tmp/pb-tmpfs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
    fs::remove(dir);
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  // Both results are taken before unmounting and asserted only after cleanup, so a failed
  // assertion cannot leave the mount behind.
  auto got = freeBytes(dir);
  auto refused = ensureSpace(dir + "/new", 4096);
  ::umount(dir.c_str());
  fs::remove(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1048576);
  // 4096 bytes plus the margin exceed 1 MiB; the missing "new" folder is measured at dir.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not enough space: needs 4.0 KiB, only 1.0 MiB free at " + dir + "/new");
}

}  // namespace
}  // namespace pb::client

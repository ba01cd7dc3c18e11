/*
 * Tests KeyStore against a real temporary folder: created keys check as valid or forbidden, near
 * misses and the empty key are unknown, only hashes reach keys.json, a second store on the folder
 * sees the same keys, and an unparsable file behaves as no keys yet still accepts new ones.
 */
#include "server/key_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {
namespace {

TEST(KeyStore, CreatedKeysCheckAndOnlyTheirHashIsStored) {
  ASSERT_TRUE(InitCrypto());
  std::string dir = std::filesystem::temp_directory_path() / ("pbkeys-" + RandomToken(6));
  ASSERT_TRUE(MakeDirs(dir));
  KeyStore store(dir);
  // No keys.json exists yet here, so this also covers the missing-file path.
  EXPECT_EQ(store.Check("anything"), KeyCheck::kUnknown);
  auto a = store.Create();
  auto f = store.Create(/*forbidden=*/true);
  ASSERT_TRUE(a && f);
  EXPECT_EQ(store.Check(*a), KeyCheck::kValid);
  EXPECT_EQ(store.Check(*f), KeyCheck::kForbidden);
  EXPECT_EQ(store.Check(""), KeyCheck::kUnknown);
  // One extra character changes the whole hash, so a prefix match is not enough.
  EXPECT_EQ(store.Check(*a + "x"), KeyCheck::kUnknown);

  auto file = ReadWholeFile(dir + "/keys.json");
  ASSERT_TRUE(file);
  // The plain key must not appear anywhere in the file, while its hex hash must.
  EXPECT_EQ(file->find(*a), std::string::npos);
  EXPECT_NE(file->find(Sha256Hex(*a)), std::string::npos);

  // A second store on the same folder (a restart, or the CLI) sees them.
  KeyStore other(dir);
  EXPECT_EQ(other.Check(*a), KeyCheck::kValid);
  std::filesystem::remove_all(dir);
}

TEST(KeyStore, CorruptFileMeansNoKeys) {
  std::string dir = std::filesystem::temp_directory_path() / ("pbkeys-" + RandomToken(6));
  ASSERT_TRUE(MakeDirs(dir));
  // Unparsable JSON stands in for a damaged key file.
  ASSERT_TRUE(WriteFileAtomic(dir + "/keys.json", "{not json", 0600));
  KeyStore store(dir);
  // The damaged file yields no keys rather than an error.
  EXPECT_EQ(store.Check("pbk_x"), KeyCheck::kUnknown);
  auto k = store.Create();
  ASSERT_TRUE(k);
  // Create still succeeds and the new key checks, because the rewrite replaces the damaged
  // content.
  EXPECT_EQ(store.Check(*k), KeyCheck::kValid);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pb::server

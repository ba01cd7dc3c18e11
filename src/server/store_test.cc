/*
 * Checks that both stores persist on disk: each test writes through one store inside an inner
 * scope, then reads through a new store on the same folder. Every test gets its own randomly named
 * temp folder, created in SetUp after InitCrypto and removed in TearDown.
 */
#include "server/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitCrypto());
    dir_ = std::filesystem::temp_directory_path() / ("pbstore-" + RandomToken(6));
    ASSERT_TRUE(MakeDirs(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StoreTest, ChunksRoundTripByDigestAndSurviveANewStore) {
  // digest and other are simply two different 32-byte values. The bytes are not hashed, since Put
  // trusts the caller.
  std::vector<std::uint8_t> digest(32, 0xab), other(32, 0x01), bytes = {1, 2, 3, 4, 5};
  {
    ChunkStore cs(dir_);
    ASSERT_TRUE(cs.Init());
    EXPECT_FALSE(cs.Has(digest));
    ASSERT_TRUE(cs.Put(digest, bytes));
    // The second Put takes the existing-file path and still succeeds.
    ASSERT_TRUE(cs.Put(digest, bytes));  // a second copy is harmless
  }
  ChunkStore cs(dir_);
  EXPECT_TRUE(cs.Has(digest));
  EXPECT_FALSE(cs.Has(other));
  // A 31-byte digest fails the size check in Has.
  EXPECT_FALSE(cs.Has(std::vector<std::uint8_t>(31, 0xab)));
  std::vector<std::uint8_t> out(5);
  ASSERT_TRUE(cs.Read(digest, out));
  EXPECT_EQ(out, bytes);
  std::vector<std::uint8_t> wrong(4);
  // The stored file holds 5 bytes, so a 4-byte buffer fails the size check before any read.
  EXPECT_FALSE(cs.Read(digest, wrong));  // a length that does not match is an error
  // other was never stored, so open fails.
  EXPECT_FALSE(cs.Read(other, out));
}

TEST_F(StoreTest, TransfersSurviveANewStoreAndUnknownTokensAreNotFound) {
  StoredTransfer t;
  t.transfer_id = "01JTESTTESTTESTTESTTESTTES";
  t.title = "Holiday";
  t.password_hash = "$argon2id$fake";
  t.created_at = 100;
  t.expires_at = 200;
  t.manifest = {0xa1, 0x01, 0x02};
  std::string token;
  {
    TransferStore ts(dir_);
    ASSERT_TRUE(ts.Init());
    auto made = ts.Create(t);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(IsToken(made->token));
    token = made->token;
  }
  TransferStore ts(dir_);
  auto got = ts.Load(token);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->transfer_id, t.transfer_id);
  EXPECT_EQ((*got)->title, "Holiday");
  EXPECT_EQ((*got)->password_hash, t.password_hash);
  EXPECT_EQ((*got)->expires_at, 200);
  EXPECT_EQ((*got)->manifest, t.manifest);

  // Each name must load as not found rather than fail: a parent-relative path, an empty string, a
  // well-formed token never created, a token prefix ending in a slash, and a name shaped like
  // Create's temp folders.
  for (std::string bad : {std::string("../transfers"), std::string(""), RandomToken(),
                          token.substr(0, 31) + "/", std::string(".tmp-x")}) {
    auto r = ts.Load(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_FALSE(r->has_value()) << bad;
  }
}

}  // namespace
}  // namespace pb::server

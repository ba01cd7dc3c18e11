/*
 * Checks the secret helpers: RandomToken's length, alphabet and uniqueness, IsToken's refusals of
 * path-like or mis-sized text, Sha256Hex against a standard test vector, ConstantTimeEqual on
 * equal, different and unequal-length input, and that password hashes are salted, omit the
 * password and verify only the right one.
 */
#include "server/secrets.h"

#include <gtest/gtest.h>

#include <set>

namespace pb::server {
namespace {

TEST(Secrets, TokensAreLongRandomAndPathSafe) {
  ASSERT_TRUE(InitCrypto());
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = RandomToken();
    // Twenty bytes are 160 bits, which gives 32 base32 characters.
    EXPECT_EQ(t.size(), 32u);  // 160 bits
    EXPECT_TRUE(IsToken(t)) << t;
    // insert fails on a repeat, so any duplicate among the 100 tokens fails the test.
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(Secrets, IsTokenRefusesAnythingThatCouldBeAPath) {
  // Covers empty text, dots, a slash, upper case, and lengths one below and one above 32.
  for (const char* s : {"", "..", "../../../../../../../../etc/passwd",
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1"}) {
    EXPECT_FALSE(IsToken(s)) << s;
  }
}

TEST(Secrets, Sha256HexOfKnownInput) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Secrets, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(Secrets, PasswordHashIsSaltedAndVerifies) {
  ASSERT_TRUE(InitCrypto());
  auto a = HashPassword("hunter2");
  auto b = HashPassword("hunter2");
  ASSERT_TRUE(a && b);
  // Equal passwords give different texts because each hash has its own random salt.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("hunter2"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(*a, "hunter2"));
  EXPECT_FALSE(VerifyPassword(*a, "hunter3"));
  EXPECT_FALSE(VerifyPassword(*a, ""));
  // A hash text that is not in the expected format gives false rather than an error.
  EXPECT_FALSE(VerifyPassword("garbage", "hunter2"));
}

}  // namespace
}  // namespace pb::server

/*
 * Tests both credential stores against the CredentialStore contract: replace, read, separation by
 * service and account, delete, byte-exact round trips and injected failure. The keyring cases
 * write under a test-only service name and delete their entries.
 */
#include "app/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pb::app {
namespace {

// The real store runs under scripts/with-keyring.sh. Without a reachable
// keyring the cases skip, except on CI, where they must run.
bool KeyringOrSkip() {
  if (SecretServiceReachable()) return true;
  const char* ci = std::getenv("CI");
  // On CI a missing keyring doesn't skip, so the cases run and fail there.
  return ci != nullptr && *ci != '\0';
}

// Expands to a bare if, so it must stand as its own statement.
#define REQUIRE_KEYRING()                                            \
  if (!KeyringOrSkip())                                              \
  GTEST_SKIP() << "no Secret Service on the session bus; run under " \
                  "scripts/with-keyring.sh (dbus-run-session + gnome-keyring-daemon)"

TEST(SecretServiceStore, StoresReplacesReadsAndDeletes) {
  REQUIRE_KEYRING();
  auto store = NewSecretServiceStore("parcelbeacon-desktop-test");
  const std::string account = "store-test.example:8443";
  (void)store->Delete(account);

  // The preceding Delete's result is ignored because the entry may not exist; after it Get must
  // fail.
  auto missing = store->Get(account);
  ASSERT_FALSE(missing);

  ASSERT_TRUE(store->Set(account, "first-key")) << "keyring refused";
  ASSERT_TRUE(store->Set(account, "second-key"));
  auto got = store->Get(account);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "second-key");

  // Accounts and services are separate entries.
  auto other_service = NewSecretServiceStore("parcelbeacon-desktop-test-other");
  // The same account under another service, and a neighbouring port under this one, must both
  // miss.
  EXPECT_FALSE(other_service->Get(account));
  EXPECT_FALSE(store->Get("store-test.example:8444"));

  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(store->Get(account));
  // A second Delete fails because the entry is gone.
  EXPECT_FALSE(store->Delete(account));
}

TEST(SecretServiceStore, KeepsTheSecretExactly) {
  REQUIRE_KEYRING();
  auto store = NewSecretServiceStore("parcelbeacon-desktop-test");
  const std::string account = "exact.example:1";
  // Mixes escaped high bytes, spaces and markup characters to check byte-for-byte storage.
  const std::string secret = "k\xC3\xA9y with spaces & <symbols> \"quoted\"";
  ASSERT_TRUE(store->Set(account, secret));
  auto got = store->Get(account);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, secret);
  EXPECT_TRUE(store->Delete(account));
}

TEST(MemoryCredentialStore, BehavesLikeTheRealOne) {
  MemoryCredentialStore store;
  EXPECT_FALSE(store.Get("a"));
  ASSERT_TRUE(store.Set("a", "1"));
  ASSERT_TRUE(store.Set("a", "2"));
  EXPECT_EQ(store.Get("a").value_or(""), "2");
  EXPECT_TRUE(store.Delete("a"));
  EXPECT_FALSE(store.Delete("a"));
  store.FailWith("locked");
  auto r = store.Set("b", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "locked");
}

}  // namespace
}  // namespace pb::app

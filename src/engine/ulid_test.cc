/*
 * Tests transfer identifiers. The cases check that fresh ones from NewTransferID use only digits
 * and upper-case letters, parse back, and carry the current millisecond clock. They also check
 * that EncodeUlid and ParseTransferID round-trip fixed values in either case, and that
 * ParseTransferID refuses malformed text.
 */
#include "engine/ulid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace pb::engine {
namespace {

TEST(Ulid, NewIdentifiersAreUpperCaseAndParseStrictly) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewTransferID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 26u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << *id;
    EXPECT_TRUE(ParseTransferID(*id).has_value()) << *id;
    seen.insert(*id);
  }
  // A repeat among 100 identifiers would point at the 80 random bits not being filled, since the
  // timestamp alone can repeat within one millisecond.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ulid, CarriesTheMillisecondClockInTheFirstSixBytes) {
  auto ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  std::uint64_t before = ms();
  // Taking the clock before and after brackets the call, so the test holds even when the
  // millisecond ticks in between.
  auto id = ParseTransferID(*NewTransferID());
  std::uint64_t after = ms();
  ASSERT_TRUE(id.has_value());
  std::uint64_t t = 0;
  // Rebuilds the 48-bit big-endian millisecond count from bytes 0 to 5, the reverse of the loop in
  // NewTransferID that writes them.
  for (int i = 0; i < 6; ++i) t = (t << 8) | (*id)[static_cast<std::size_t>(i)];
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST(Ulid, EncodesAndParsesKnownValues) {
  Ulid zero{};
  EXPECT_EQ(EncodeUlid(zero), "00000000000000000000000000");
  Ulid ones;
  ones.fill(0xFF);
  // The top digit holds only three bits, so all ones give binary 111, which is 7. Every other
  // digit is 31, the alphabet's last character Z.
  EXPECT_EQ(EncodeUlid(ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  Ulid mixed = {0x01, 0x8C, 0x4B, 0x0D, 0x5E, 0xF1, 0x23, 0x45,
                0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
  std::string text = EncodeUlid(mixed);
  EXPECT_EQ(ParseTransferID(text), mixed);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(ParseTransferID(lower), mixed);
}

TEST(Ulid, RefusesMalformedText) {
  // Besides wrong lengths and a first digit above 7, the list covers I, L, O and U, which the
  // alphabet leaves out. It also has a lower-case u, which folds to the missing U, and a space and
  // a dash.
  const char* bad[] = {
      "",
      "0000000000000000000000000",    // 25
      "000000000000000000000000000",  // 27
      "80000000000000000000000000",   // first digit above 7
      "Z0000000000000000000000000",
      "0000000000000000000000000I",
      "0000000000000000000000000L",
      "0000000000000000000000000O",
      "0000000000000000000000000U",
      "0000000000000000000000000u",
      "000000000000000000000000 0",
      "0000000000000000000000000-",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseTransferID(s).has_value()) << s;
}

}  // namespace
}  // namespace pb::engine

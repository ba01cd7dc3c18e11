/*
 * Checks Quote against expected escapes, and checks that a chain of two wraps keeps the message
 * prefixes, the inner kind and the root reachable.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace pb {
namespace {

TEST(Quote, EscapesLikeTheMessageFormats) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a.txt", R"("a.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable non-ASCII stays
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero-width space (Cf)
      {"bad\xff", R"("bad\xff")"},                                   // invalid UTF-8 byte
  };
  // Streams the raw input into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Error, WrapKeepsInnerReachable) {
  Error inner = EOFError();
  // The outer error has kind kOther itself, and Is finds kEOF two causes down.
  Error outer = Error::Wrap("read a chunk 3", Error::Wrap("control stream", inner));
  EXPECT_EQ(outer.message(), "read a chunk 3: control stream: EOF");
  EXPECT_TRUE(outer.Is(ErrorKind::kEOF));
  EXPECT_FALSE(outer.Is(ErrorKind::kCanceled));
  EXPECT_EQ(outer.Root().message(), "EOF");
  ASSERT_NE(outer.cause(), nullptr);
  // cause() gives the middle wrap, not the root.
  EXPECT_EQ(outer.cause()->message(), "control stream: EOF");
}

}  // namespace
}  // namespace pb

/*
 * Table test for TrimSpace: ASCII and Unicode spaces go from both ends, while inner spaces,
 * non-space symbols and stray invalid bytes stay.
 */
#include "app/trim.h"

#include <gtest/gtest.h>

namespace pb::app {
namespace {

TEST(TrimSpace, DropsUnicodeWhiteSpaceAroundOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\nhost:8443 \n", "host:8443"},
      {"\xC2\xA0host\xE3\x80\x80", "host"},  // NBSP, ideographic space
      {"a b", "a b"},
      {"\xE2\x80\x94x\xE2\x80\x94", "\xE2\x80\x94x\xE2\x80\x94"},  // em dash is no space
      {"\xFFx\xFF", "\xFFx\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pb::app

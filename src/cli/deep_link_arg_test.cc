/*
 * Checks that plain share links are trimmed, that percent-encoded deep links are unwrapped (a "+"
 * in the ticket becomes a space), that the scheme matches in any case, and that a missing or empty
 * "u" fails.
 */
#include "cli/deep_link_arg.h"

#include <gtest/gtest.h>

namespace pb::cli {
namespace {

TEST(DeepLinkArg, UnwrapsDeepLinksAndPassesShareLinks) {
  auto plain = ReadLinkArgument("  https://h:1/t/abc \n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->link, "https://h:1/t/abc");
  EXPECT_EQ(plain->pin, "");

  auto deep =
      ReadLinkArgument("parcelbeacon://open?u=https%3A%2F%2Fh%3A1%2Ft%2Fabc&pin=AB12&ticket=t+1");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(deep->link, "https://h:1/t/abc");
  EXPECT_EQ(deep->pin, "AB12");
  EXPECT_EQ(deep->ticket, "t 1");

  EXPECT_TRUE(ReadLinkArgument("ParcelBeacon://open?u=https://h/t/x"));
  EXPECT_FALSE(ReadLinkArgument("parcelbeacon://open?pin=AB"));
  EXPECT_FALSE(ReadLinkArgument("parcelbeacon://open?u="));
}

}  // namespace
}  // namespace pb::cli

/*
 * Table and spot tests that pin down the deep-link helpers. They cover how FormValues splits and
 * skips pairs, how ParseDeepLink handles scheme, trimming, first-value and rejection rules, the
 * JSON key names DeepLinkJSON writes, and FirstDeepLinkArg's byte-exact lower-case prefix match.
 */
#include "app/deep_link.h"

#include <gtest/gtest.h>

namespace pb::app {
namespace {

TEST(FormValues, DecodesPairsAndSkipsBadOnes) {
  // Each pair exercises one rule: "bad" has non-hex escape digits, "semi" holds a ";", "=empty"
  // has an empty key, "flag" has no "=", "&&" leaves an empty pair, and "%4" is an escape cut
  // short at the end.
  auto v = FormValues("a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&=empty&flag&c=%41&&d=%4");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y!"}));
  // Absent keys are checked with count(), because operator[] on the std::map would insert an empty
  // entry.
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("semi"), 0u);
  // The key "" holds only "empty", so the empty pair between "&&" was dropped rather than stored
  // as an empty key with an empty value.
  EXPECT_EQ(v[""], (std::vector<std::string>{"empty"}));
  // A key without "=" is kept with one empty value, unlike an empty pair.
  EXPECT_EQ(v["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{"A"}));
  EXPECT_EQ(v.count("d"), 0u);
}

TEST(ParseDeepLink, Cases) {
  const std::string link = "https://files.example.com:8443/t/tok123";
  struct Case {
    const char* name;
    std::string url;
    std::optional<DeepLink> want;
  } cases[] = {
      {"all three, escapes decoded",
       "parcelbeacon://open?u=https%3A%2F%2Ffiles.example.com%3A8443%2Ft%2Ftok123&pin=AB%20cd"
       "&ticket=t+1",
       DeepLink{link, "AB cd", "t 1"}},
      {"raw link in the query", "parcelbeacon://open?u=" + link, DeepLink{link, "", ""}},
      {"no host", "parcelbeacon:?u=" + link + "&pin=p", DeepLink{link, "p", ""}},
      {"path and fragment ignored", "parcelbeacon://x/y/z?u=" + link + "#frag",
       DeepLink{link, "", ""}},
      {"scheme in capitals", "PARCELBEACON://open?u=" + link, DeepLink{link, "", ""}},
      {"surrounding space trimmed", "  parcelbeacon://open?u=" + link + "\n",
       DeepLink{link, "", ""}},
      {"first value wins", "parcelbeacon://open?u=first&u=second", DeepLink{"first", "", ""}},
      {"malformed pair skipped, later one used", "parcelbeacon://open?u=%zz&u=ok",
       DeepLink{"ok", "", ""}},
      {"raw space and non-ASCII in the query", "parcelbeacon://open?u=a b\xC3\xA9",
       DeepLink{"a b\xC3\xA9", "", ""}},
      {"pair with a semicolon skipped", "parcelbeacon://open?u=a;b", std::nullopt},
      {"empty u", "parcelbeacon://open?u=&pin=x", std::nullopt},
      {"missing u", "parcelbeacon://open?pin=x&ticket=y", std::nullopt},
      {"no query", "parcelbeacon://open", std::nullopt},
      {"other scheme", "https://open?u=" + link, std::nullopt},
      {"not a URL", "::::", std::nullopt},
      {"control character", "parcelbeacon://open?u=a\x01", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The case name goes into the failure message, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(ParseDeepLink(c.url), c.want) << c.name;
}

TEST(DeepLinkJSON, Keys) {
  EXPECT_EQ(DeepLinkJSON({"l", "p", "t"}),
            (nlohmann::json{{"link", "l"}, {"pin", "p"}, {"ticket", "t"}}));
}

TEST(FirstDeepLinkArg, LowerCasePrefixOnlyAndFirstWins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(FirstDeepLinkArg(V{}), std::nullopt);
  // Capitals are refused here although ParseDeepLink accepts them, so this prefix test is
  // byte-exact.
  EXPECT_EQ(FirstDeepLinkArg(V{"--flag", "PARCELBEACON://open?u=x"}), std::nullopt);
  // A single slash after the colon does not match the prefix.
  EXPECT_EQ(FirstDeepLinkArg(V{"parcelbeacon:/open?u=x"}), std::nullopt);
  EXPECT_EQ(FirstDeepLinkArg(V{"-v", "parcelbeacon://a?u=1", "parcelbeacon://b?u=2"}),
            "parcelbeacon://a?u=1");
  // The bare prefix is enough. Nothing has to follow the 15 bytes.
  EXPECT_EQ(FirstDeepLinkArg(V{"parcelbeacon://"}), "parcelbeacon://");  // exactly 15 bytes
}

}  // namespace
}  // namespace pb::app

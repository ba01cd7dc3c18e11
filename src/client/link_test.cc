/*
 * Table-driven test of ParseLink: each case gives a link and either the expected addr and token or
 * the expected error, and one loop checks every case. The successes cover the default port 8443,
 * bracketed IPv6, percent-decoding, and the ignored scheme, user information, query and fragment.
 * The failures come in two kinds: form errors, whose text must match exactly and which carry no
 * cause, and texts the URI parser refuses, which are checked by prefix and must keep a cause.
 */
#include "client/link.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::client {
namespace {

constexpr char kForm[] = "link must look like https://host:port/t/<token>";

// A null error marks a success case; addr and token are read only then.
struct LinkCase {
  const char* name;
  const char* link;
  const char* addr;   // expected on success
  const char* token;  // expected on success
  const char* error;  // expected text on failure; a prefix when it ends with ": "
};

// Success cases come first, then form errors, then parser refusals. A form error can also come
// after decoding: "a%2Fb" decodes to "a/b", and a token may not hold "/".
const LinkCase kCases[] = {
    {"host and port", "https://files.example.com:9443/t/AbC123", "files.example.com:9443", "AbC123",
     nullptr},
    {"white space around", " \t\nhttps://h.example:9443/t/tok \r\n", "h.example:9443", "tok",
     nullptr},
    {"no port", "https://h.example/t/tok", "h.example:8443", "tok", nullptr},
    {"empty port", "https://h.example:/t/tok", "h.example:8443", "tok", nullptr},
    {"ipv4", "https://127.0.0.1:4433/t/tok", "127.0.0.1:4433", "tok", nullptr},
    {"ipv6 keeps brackets", "https://[::1]:9443/t/tok", "[::1]:9443", "tok", nullptr},
    {"ipv6 default port", "https://[2001:db8::7]/t/tok", "[2001:db8::7]:8443", "tok", nullptr},
    {"escapes decoded", "https://h:1/t/a%20b%41", "h:1", "a bA", nullptr},
    {"escaped prefix decoded", "https://h:1/%74/tok", "h:1", "tok", nullptr},
    {"query and fragment dropped", "https://h:1/t/tok?x=1&y=2#frag", "h:1", "tok", nullptr},
    {"user info ignored", "https://user:pw@h:1/t/tok", "h:1", "tok", nullptr},
    {"http scheme", "http://h:1/t/tok", "h:1", "tok", nullptr},
    {"other scheme", "parcel://h:1/t/tok", "h:1", "tok", nullptr},
    {"no scheme but slashes", "//h:1/t/tok", "h:1", "tok", nullptr},

    {"escaped slash in token", "https://h:1/t/a%2Fb", nullptr, nullptr, kForm},
    {"trailing slash", "https://h:1/t/tok/", nullptr, nullptr, kForm},
    {"empty token", "https://h:1/t/", nullptr, nullptr, kForm},
    {"first segment not t", "https://h:1/x/tok", nullptr, nullptr, kForm},
    {"no t prefix", "https://h:1/tok", nullptr, nullptr, kForm},
    {"t without slash", "https://h:1/t", nullptr, nullptr, kForm},
    {"no path", "https://h:1", nullptr, nullptr, kForm},
    {"bare host port path", "h.example:8443/t/tok", nullptr, nullptr, kForm},
    {"empty host", "https:///t/tok", nullptr, nullptr, kForm},
    {"port without host", "https://:8443/t/tok", nullptr, nullptr, kForm},
    {"empty text", "   ", nullptr, nullptr, kForm},
    {"double slash in token", "https://h:1/t//tok", nullptr, nullptr, kForm},

    {"non-numeric port", "https://h:abc/t/tok", nullptr, nullptr, "bad link: "},
    {"bad escape", "https://h:1/t/a%zz", nullptr, nullptr, "bad link: "},
    {"space inside", "https://h:1/t/a b", nullptr, nullptr, "bad link: "},
};

TEST(ParseLink, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLink(c.link);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Addr, c.addr);
      EXPECT_EQ(got->Token, c.token);
      continue;
    }
    // The streamed message is built only when the assertion fails, that is when got holds a value,
    // so got-> is valid there.
    ASSERT_FALSE(got.has_value()) << got->Addr << " " << got->Token;
    std::string want = c.error;
    // A prefix case needs text past "bad link: ", so the parser's own message follows the prefix.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
      EXPECT_GT(got.error().message().size(), want.size());
      ASSERT_NE(got.error().cause(), nullptr);  // the parser's message stays reachable
    } else {
      // Form errors are built directly, not wrapped, so the whole text is fixed and there is no
      // cause.
      EXPECT_EQ(got.error().message(), want);
      EXPECT_EQ(got.error().cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace pb::client

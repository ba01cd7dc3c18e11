#include "cli/saved_server.h"

#include <gtest/gtest.h>

namespace pb::cli {
namespace {

TEST(SavedServer, MatchesAddressFirstThenName) {
  const std::vector<app::ServerProfile> saved = {
      {"home", "10.0.0.1:8443", "aa"},
      {"work", "w.example:443", "bb"},
      {"10.0.0.1:8443", "other:1", "cc"},  // a name that looks like another address
      {"twin", "t1:1", "dd"},
      {"twin", "t2:1", "ee"},
  };
  struct Case {
    std::string arg;
    std::string want;  // empty: ambiguous
  };
  const Case cases[] = {
      {"home", "10.0.0.1:8443"},
      {"  work ", "w.example:443"},
      {"w.example:443", "w.example:443"},
      {"10.0.0.1:8443", "10.0.0.1:8443"},
      {"HOME", "HOME"},  // no such name: passed on, and reported as not set up
      {"nowhere:1", "nowhere:1"},
      {"t2:1", "t2:1"},
      {"twin", ""},
  };
  for (const auto& c : cases) {
    auto r = ServerAddressFor(saved, c.arg);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error(),
                "several saved servers are named \"twin\"; give the address (host:port)");
    } else {
      ASSERT_TRUE(r) << c.arg;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace pb::cli

/*
 * Tests the argument parser against one fixed table of three flags. It covers positional
 * arguments, the flag forms the parser accepts, the short alias, which value wins when a flag
 * repeats, the wording of usage errors, and the range check that Int applies. Every test goes
 * through the parse helper, so all cases share the same flag table, and results are read back
 * through Has, Value and Int.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <array>

namespace pb::cli {
namespace {

// The third field marks whether a flag takes a value: server and streams do, json does not. Only
// server has a letter for a short form.
constexpr std::array kFlags = {
    FlagSpec{"server", 's', true},
    FlagSpec{"json", 0, false},
    FlagSpec{"streams", 0, true},
};

Result<ParsedArgs> parse(std::vector<std::string> args) { return ParseArgs(args, kFlags); }

TEST(Args, ReadsPositionalsAndFlagForms) {
  // '-' stays a positional. After '--' even --json is kept as a positional, so it ends the
  // expected list instead of setting the flag.
  auto a = parse({"a", "--server", "x:1", "b", "--json", "--streams=4", "-", "--", "--json"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->positional, (std::vector<std::string>{"a", "b", "-", "--json"}));
  EXPECT_EQ(a->Value("server"), "x:1");
  EXPECT_TRUE(a->Has("json"));
  EXPECT_EQ(a->Value("streams"), "4");
  EXPECT_FALSE(a->Has("missing"));
}

TEST(Args, ShortAliasAndLastValueWins) {
  // Server is set three times in a row. The value read back is the last one, an empty string given
  // as a separate argument, so an empty value still counts as given.
  auto a = parse({"-s", "one", "--server=two", "--server", ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Value("server"), "");
  a = parse({"-s", "one"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Value("server"), "one");
}

TEST(Args, UsageErrorsNameTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown flag \"--nope\""},
      {{"-x"}, "unknown flag \"-x\""},
      {{"-sj"}, "unknown flag \"-sj\" (short flags go one by one)"},
      {{"--server"}, "--server needs a value"},
      {{"-s"}, "-s needs a value"},
      {{"--json=1"}, "--json takes no value"},
  };
  for (const auto& c : cases) {
    auto a = parse(c.args);
    ASSERT_FALSE(a) << c.args[0];
    EXPECT_EQ(a.error().message(), c.want);
  }
}

TEST(Args, IntegersAreCheckedForFormAndRange) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"1", 1},
      {"32", 32},
      {"0", std::nullopt},
      {"33", std::nullopt},
      {"-1", std::nullopt},
      {"4x", std::nullopt},
      {"", std::nullopt},
      {" 4", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse({"--streams", c.value});
    ASSERT_TRUE(a);
    auto n = a->Int("streams", 1, 32);
    if (c.want) {
      ASSERT_TRUE(n) << c.value;
      EXPECT_EQ(**n, *c.want);
    } else {
      EXPECT_FALSE(n) << c.value;
    }
  }
  // With the flag absent, Int still succeeds but holds an empty optional, so each caller picks its
  // own default.
  auto none = parse({});
  ASSERT_TRUE(none);
  auto n = none->Int("streams", 1, 32);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value());
  auto bad = parse({"--streams", "40"});
  // The range error names the flag, both bounds and the value as typed.
  EXPECT_EQ(bad->Int("streams", 1, 32).error().message(), "--streams must be from 1 to 32, got 40");
}

}  // namespace
}  // namespace pb::cli

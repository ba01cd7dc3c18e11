/*
 * Tests JsonEvents by writing to a temporary file and reading it back. It checks the exact bytes
 * of a line, that invalid UTF-8 is replaced with U+FFFD rather than throwing, and that lines
 * emitted from four threads each parse whole.
 */
#include "cli/json_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace pb::cli {
namespace {

// Rewinds and parses each line as one JSON value. The lines written here stay well under the
// 4096-byte buffer, so each fgets returns a whole line.
std::vector<nlohmann::json> readLines(std::FILE* f) {
  std::rewind(f);
  std::vector<nlohmann::json> out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out.push_back(nlohmann::json::parse(buf));
  return out;
}

TEST(JsonEvents, OneObjectPerLineWithEventAndData) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  JsonEvents ev(f);
  ev.Emit("hash-progress", 42);
  // A lone 0xff byte is not valid UTF-8; the replace handler turns it into U+FFFD, which the last
  // check expects in its UTF-8 form.
  ev.Emit("result", {{"link", "https://h:1/t/\xff"}});  // invalid UTF-8 doesn't abort
  std::rewind(f);
  char first[256] = {};
  ASSERT_NE(std::fgets(first, sizeof first, f), nullptr);
  // The dump is compact, with no spaces, and "event" comes before "data".
  EXPECT_STREQ(first, "{\"event\":\"hash-progress\",\"data\":42}\n");
  auto lines = readLines(f);
  std::fclose(f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], nlohmann::json({{"event", "hash-progress"}, {"data", 42}}));
  EXPECT_EQ(lines[1]["event"], "result");
  EXPECT_EQ(lines[1]["data"]["link"], "https://h:1/t/\xef\xbf\xbd");
}

TEST(JsonEvents, LinesFromManyThreadsStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  JsonEvents ev(f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ev, t] {
      for (int i = 0; i < 200; ++i) {
        ev.Emit("get-progress", {{"got", t * 1000 + i}, {"total", 1 << 20}});
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = readLines(f);  // parse throws on a torn line
  std::fclose(f);
  // Four threads × 200 emits = 800 lines.
  EXPECT_EQ(lines.size(), 800u);
}

}  // namespace
}  // namespace pb::cli

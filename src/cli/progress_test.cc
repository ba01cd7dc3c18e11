/*
 * Tests pin the exact text of the byte, duration and progress-line formatters, check that narrow
 * widths drop figures without overflowing, and check that RateMeter leaves resumed bytes out of
 * both rates. The last test drives a real ProgressBar with a 5 ms redraw interval into a temporary
 * file, then reads back everything it drew to check the final phase and the closing newline.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace pb::cli {
namespace {

TEST(Progress, FormatsBytesAndDurations) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // INT64_MAX is just under 2^63 bytes, which is 8 EiB, so it rounds up to "8.0 EiB"; 5LL << 30 is
  // exactly 5 GiB.
  const Case bytes[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KiB"},     {1536, "1.5 KiB"},
      {8388608, "8.0 MiB"}, {5LL << 30, "5.0 GiB"}, {INT64_MAX, "8.0 EiB"}};
  for (const auto& c : bytes) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
  // 3723 seconds is 1 h 2 min 3 s, so hours appear; a negative duration is shown as "0:00".
  const Case durations[] = {
      {0, "0:00"}, {7, "0:07"}, {754, "12:34"}, {3723, "1:02:03"}, {-5, "0:00"}};
  for (const auto& c : durations) EXPECT_EQ(FormatDuration(c.n), c.want) << c.n;
}

// 3 MiB of 12 MiB gives 25%, with a speed of 1 MiB/s and an average of 512 KiB/s; every optional
// figure is set, so the narrow-width test can see which ones get dropped.
ProgressLine sample() {
  ProgressLine l;
  l.phase = "sending";
  l.done = 3LL << 20;
  l.total = 12LL << 20;
  l.speed = 1 << 20;
  l.average = 512 * 1024;
  l.eta_seconds = 9;
  l.streams = 8;
  l.round = 1;
  l.re_requested = 2;
  return l;
}

// At 200 columns nothing needs dropping, so the figures appear in their priority order.
TEST(Progress, WideLineShowsEveryFigure) {
  std::string s = FormatProgressLine(sample(), 200);
  EXPECT_EQ(s,
            "sending  [#######.......................]  25%  3.0 MiB / 12.0 MiB  1.0 MiB/s  "
            "ETA 0:09  avg 512.0 KiB/s  streams 8  round 1  re-requested 2");
}

// Every width must give a line no longer than the width that still starts with the phase name. At
// 80 columns the percentage and the ETA survive, and the re-requested count is dropped.
TEST(Progress, NarrowLinesDropFiguresButNeverOverflow) {
  for (int width : {20, 40, 60, 80, 100}) {
    std::string s = FormatProgressLine(sample(), width);
    EXPECT_LE(static_cast<int>(s.size()), width) << s;
    EXPECT_TRUE(s.starts_with("sending")) << s;
  }
  std::string s80 = FormatProgressLine(sample(), 80);
  EXPECT_NE(s80.find("25%"), std::string::npos) << s80;
  EXPECT_NE(s80.find("ETA 0:09"), std::string::npos) << s80;
  EXPECT_EQ(s80.find("re-requested"), std::string::npos) << s80;
}

// A total below 0 (hashing) gives no bar, percentage or ETA. Verifying shows 100% but no speed, so
// "/s" is absent. A total of 0 with 0 done counts as complete.
TEST(Progress, UnknownTotalAndVerifyingHaveNoSpeedBar) {
  ProgressLine h;
  h.phase = "hashing";
  h.done = 2048;
  h.speed = 1024;
  h.average = 1024;
  EXPECT_EQ(FormatProgressLine(h, 80), "hashing  2.0 KiB  1.0 KiB/s  avg 1.0 KiB/s");
  ProgressLine v = sample();
  v.phase = "verifying";
  v.done = v.total;
  std::string s = FormatProgressLine(v, 200);
  EXPECT_NE(s.find("100%"), std::string::npos) << s;
  EXPECT_EQ(s.find("/s"), std::string::npos) << s;
  ProgressLine empty = sample();
  empty.done = 0;
  empty.total = 0;  // an upload the server already holds
  EXPECT_NE(FormatProgressLine(empty, 200).find("100%"), std::string::npos);
}

// The first sample's 1,000,000 bytes are excluded, so 8192 bytes over 2 s gives an average of 4096
// B/s, and the last second also gives 4096 B/s.
TEST(Progress, RateMeterIgnoresBytesPresentAtTheStart) {
  using namespace std::chrono_literals;
  RateMeter m;
  auto t0 = RateMeter::Clock::time_point{} + 100s;
  m.Sample(t0, 1000000);  // resumed bytes
  m.Sample(t0 + 1s, 1000000 + 4096);
  m.Sample(t0 + 2s, 1000000 + 8192);
  EXPECT_DOUBLE_EQ(m.Average(), 4096.0);
  EXPECT_DOUBLE_EQ(m.Current(), 4096.0);
  // The recent speed forgets samples older than a few seconds.
  m.Sample(t0 + 10s, 1000000 + 8192);
  m.Sample(t0 + 11s, 1000000 + 8192 + 10000);
  EXPECT_DOUBLE_EQ(m.Current(), 10000.0);
  EXPECT_NEAR(m.Average(), 18192.0 / 11.0, 1e-9);
}

TEST(Progress, BarFollowsTheTransferAndEndsWithANewline) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    ProgressBar bar(f, std::chrono::milliseconds(5));
    bar.Stats({"downloading", 4, 1, 0, 3, 0});
    bar.GetProgress(5, 20);
    bar.GetProgress(10, 20);
    // The late, smaller count must not move done back from 10 to 8.
    bar.GetProgress(8, 20);  // late report from another worker
    auto l = bar.Snapshot();
    EXPECT_EQ(l.phase, "downloading");
    EXPECT_EQ(l.done, 10);
    EXPECT_EQ(l.streams, 4);
    bar.Stats({"verifying", 0, 1, 3, 3, 0});
    bar.Finish();
  }
  // The whole file is read back, from the start.
  std::rewind(f);
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Each redraw starts with a carriage return that overwrites the line, and the last one drawn
  // shows the verifying phase.
  EXPECT_NE(text.rfind("\rverifying"), std::string::npos) << text;
}

}  // namespace
}  // namespace pb::cli

// The terminal progress bar: bytes, current speed, average, ETA, streams,
// round and re-requested chunks, redrawn a few times a second on one line.
// The formatting is pure (FormatProgressLine); ProgressBar adds the state fed
// by the client's callbacks and the redraw thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/event_sink.h"

namespace pb::cli {

// FormatBytes gives "512 B", "1.5 KiB", "8.0 MiB", with binary units.
std::string FormatBytes(std::int64_t n);
// FormatDuration gives "0:07", "12:34" or "1:02:03".
std::string FormatDuration(std::int64_t seconds);

struct ProgressLine {
  std::string phase;  // "hashing", "sending", "downloading", "verifying"
  std::int64_t done = 0;
  std::int64_t total = -1;  // below 0 when unknown (hashing)
  double speed = 0;         // bytes per second, recent
  double average = 0;       // bytes per second since the phase began
  std::optional<std::int64_t> eta_seconds;
  int streams = 0;  // 0 hides the figure, as in the statistics record
  int round = 0;
  std::int64_t re_requested = -1;  // below 0 hides it
};

// FormatProgressLine fits the line into width columns: the bar shrinks first,
// then the least important figures are dropped.
std::string FormatProgressLine(const ProgressLine& line, int width);

// RateMeter turns cumulative byte counts into a recent speed (over the last
// few seconds) and an average since its first sample. Bytes present at the
// first sample (a resumed download) count for neither.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void Sample(Clock::time_point t, std::int64_t bytes);
  double Current() const;
  double Average() const;
  void Reset() {
    samples_.clear();
    first_.reset();
  }

 private:
  struct Point {
    Clock::time_point t;
    std::int64_t bytes;
  };
  std::deque<Point> samples_;
  std::optional<Point> first_;
};

class ProgressBar final : public EventSink {
 public:
  // out is the terminal (stderr); width is re-read from it on every redraw.
  explicit ProgressBar(std::FILE* out,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  ~ProgressBar() override;

  void HashProgress(std::int64_t bytes) override;
  void SendProgress(std::int64_t sent, std::int64_t total) override;
  void GetProgress(std::int64_t got, std::int64_t total) override;
  void Stats(const client::TransferStats& stats) override;

  // Finish stops the redraw thread and leaves the last state on its own
  // line, so that messages printed after it start on a fresh line.
  void Finish();

  ProgressLine Snapshot();

 private:
  void run();
  void draw(bool final);
  void setBytes(const char* phase, std::int64_t done, std::int64_t total);

  std::FILE* out_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool drawn_ = false;
  std::string phase_;
  std::int64_t done_ = 0;
  std::int64_t total_ = -1;
  client::TransferStats stats_;
  bool have_stats_ = false;
  RateMeter meter_;
  std::thread thread_;
};

}  // namespace pb::cli

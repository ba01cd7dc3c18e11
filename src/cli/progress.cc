/*
 * Draws the terminal progress line. ProgressBar receives EventSink callbacks from transfer threads
 * and keeps the phase, byte counts, a RateMeter and the last statistics under one mutex. A drawing
 * thread wakes every interval, snapshots that state into a ProgressLine and overwrites the
 * previous line. FormatProgressLine fits the line to the terminal width by dropping optional
 * figures and narrowing the bar. Finish, also run by the destructor, stops the thread and draws a
 * last line ending in a newline.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pb::cli {

// Uses binary units with one decimal, and below 1024 gives the exact count with " B". i stops at
// 5, so E is the largest unit.
std::string FormatBytes(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr char kUnits[] = "KMGTPE";
  double v = static_cast<double>(n) / 1024.0;
  int i = 0;
  // Example: 1048576 gives v = 1024, the loop runs once to v = 1.0 with i = 1, and the result is
  // "1.0 MiB"; 1536 never enters the loop and gives "1.5 KiB".
  while (v >= 1024.0 && i < 5) {
    v /= 1024.0;
    ++i;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", v, kUnits[i]);
  return buf;
}

// Negative values count as zero. Under an hour the result is M:SS (125 gives "2:05"); an hour or
// more gives H:MM:SS (3725 gives "1:02:05").
std::string FormatDuration(std::int64_t s) {
  if (s < 0) s = 0;
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return buf;
}

namespace {

std::string rate(double bytes_per_s) {
  return FormatBytes(static_cast<std::int64_t>(std::llround(bytes_per_s))) + "/s";
}

std::size_t joinedLength(const std::vector<std::string>& parts) {
  std::size_t n = 0;
  // Counts the two-space separators exactly as join inserts them: {"ab", "c"} gives 2 + 2 + 1 = 5.
  for (const auto& p : parts) n += p.size() + (n == 0 ? 0 : 2);
  return n;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

}  // namespace

std::string FormatProgressLine(const ProgressLine& l, int width) {
  // A negative total means the size is unknown, as in hashing's -1, and leaves out the bar and the
  // percentage.
  const bool known = l.total >= 0;
  const bool verifying = l.phase == "verifying";
  // Parts in order of importance; the bar goes in last, sized to what is left.
  std::vector<std::string> parts;
  parts.push_back(l.phase);
  std::string percent;
  if (known) {
    // A zero total counts as complete, so an empty transfer shows 100% without dividing by zero;
    // the clamp caps a done count beyond the total at 100%.
    double frac = l.total == 0 ? 1.0 : static_cast<double>(l.done) / static_cast<double>(l.total);
    frac = std::clamp(frac, 0.0, 1.0);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%3d%%", static_cast<int>(frac * 100.0));
    percent = buf;
    parts.push_back(FormatBytes(l.done) + " / " + FormatBytes(l.total));
  } else {
    parts.push_back(FormatBytes(l.done));
  }
  std::vector<std::string> optional_parts;  // dropped from the back when short of room
  // While verifying, the rate, ETA and average are left out.
  if (!verifying) {
    optional_parts.push_back(rate(l.speed));
    if (l.eta_seconds) optional_parts.push_back("ETA " + FormatDuration(*l.eta_seconds));
    optional_parts.push_back("avg " + rate(l.average));
  }
  if (l.streams > 0) optional_parts.push_back("streams " + std::to_string(l.streams));
  if (l.round > 0) optional_parts.push_back("round " + std::to_string(l.round));
  if (l.re_requested >= 0)
    optional_parts.push_back("re-requested " + std::to_string(l.re_requested));

  constexpr int kMinBar = 10, kMaxBar = 30;
  // The layout is: phase, two spaces, "[" bar "]", a space, the percentage,
  // then each further part after two spaces.
  auto fits = [&](const std::vector<std::string>& ps, int bar) {
    // Room the bar section needs beyond the joined parts: two spaces, two brackets, the bar, a
    // space and the percentage. With a bar of 20 and " 42%" that is 2 + 20 + 2 + 1 + 4 = 29.
    int extra = known ? 2 + bar + 2 + 1 + static_cast<int>(percent.size()) : 0;
    return static_cast<int>(joinedLength(ps)) + extra <= width;
  };
  // The bar's width follows the terminal's only, so that it doesn't jump as
  // the figures change length; figures go first when room is short.
  int bar = std::clamp(width / 4, kMinBar, kMaxBar);
  std::vector<std::string> all = parts;
  all.insert(all.end(), optional_parts.begin(), optional_parts.end());
  while (all.size() > parts.size() && !fits(all, bar)) all.pop_back();

  if (!known) {
    std::string s = join(all);
    if (static_cast<int>(s.size()) > width) s.resize(static_cast<std::size_t>(std::max(width, 0)));
    return s;
  }
  while (bar > kMinBar && !fits(all, bar)) --bar;
  double frac = l.total == 0 ? 1.0 : static_cast<double>(l.done) / static_cast<double>(l.total);
  frac = std::clamp(frac, 0.0, 1.0);
  // The fill is rounded down: 42% of a 20-wide bar gives 8 '#' and 12 '.'.
  int filled = static_cast<int>(frac * bar);
  std::string barText = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                        std::string(static_cast<std::size_t>(bar - filled), '.') + "]";
  // phase, bar, percent, then the rest.
  std::string s = all[0] + "  " + barText + " " + percent;
  for (std::size_t i = 1; i < all.size(); ++i) s += "  " + all[i];
  if (static_cast<int>(s.size()) > width) s.resize(static_cast<std::size_t>(std::max(width, 0)));
  return s;
}

void RateMeter::Sample(Clock::time_point t, std::int64_t bytes) {
  // The very first sample is kept apart for Average; the window below holds only recent ones.
  if (!first_) first_ = Point{t, bytes};
  samples_.push_back({t, bytes});
  // Keep about three seconds: long enough to smooth chunk-sized steps.
  while (samples_.size() > 2 && t - samples_.front().t > std::chrono::seconds(3)) {
    samples_.pop_front();
  }
}

namespace {
double perSecond(std::int64_t bytes, std::chrono::steady_clock::duration d) {
  double secs = std::chrono::duration<double>(d).count();
  // Zero elapsed time or no progress gives 0, so equal timestamps never divide by zero.
  if (secs <= 0 || bytes <= 0) return 0;
  return static_cast<double>(bytes) / secs;
}
}  // namespace

double RateMeter::Current() const {
  // The rate is measured across the window: 6 MiB gained over 3 s gives 2 MiB/s.
  if (samples_.size() < 2) return 0;
  return perSecond(samples_.back().bytes - samples_.front().bytes,
                   samples_.back().t - samples_.front().t);
}

double RateMeter::Average() const {
  if (!first_ || samples_.empty()) return 0;
  // The average runs from the first sample since the last Reset to the newest one.
  return perSecond(samples_.back().bytes - first_->bytes, samples_.back().t - first_->t);
}

ProgressBar::ProgressBar(std::FILE* out, std::chrono::milliseconds interval)
    : out_(out), interval_(interval) {
  // Drawing starts at once, but nothing appears until a phase is set, because draw skips the
  // "connecting" state.
  thread_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::setBytes(const char* phase, std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mu_);
  // A new phase resets the counter and the rate. The exception is download progress arriving while
  // verifying: it keeps the "verifying" phase set by Stats instead of switching back and
  // resetting.
  if (phase_ != phase && !(phase_ == "verifying" && std::string_view(phase) == "downloading")) {
    phase_ = phase;
    meter_.Reset();
    done_ = 0;
  }
  // Download progress may arrive out of order from several workers.
  done_ = std::max(done_, done);
  total_ = total;
  meter_.Sample(RateMeter::Clock::now(), done_);
}

void ProgressBar::HashProgress(std::int64_t bytes) { setBytes("hashing", bytes, -1); }
void ProgressBar::SendProgress(std::int64_t sent, std::int64_t total) {
  setBytes("sending", sent, total);
}
void ProgressBar::GetProgress(std::int64_t got, std::int64_t total) {
  setBytes("downloading", got, total);
}

void ProgressBar::Stats(const client::TransferStats& stats) {
  std::lock_guard lock(mu_);
  stats_ = stats;
  have_stats_ = true;
  if (stats.Phase == "verifying") {
    // Switching to verifying keeps the byte counts, so the bar stays where the download left it.
    phase_ = "verifying";
  } else if (stats.Phase == "sending" && phase_ != "sending") {
    // The data phase starts before the first acknowledgement.
    phase_ = "sending";
    meter_.Reset();
    done_ = 0;
    total_ = -1;
  }
}

ProgressLine ProgressBar::Snapshot() {
  std::lock_guard lock(mu_);
  ProgressLine l;
  l.phase = phase_.empty() ? "connecting" : phase_;
  l.done = done_;
  l.total = total_;
  l.speed = meter_.Current();
  l.average = meter_.Average();
  // The ETA divides the bytes left by the current speed, falling back to the average when the
  // window shows none. Example: 10 MiB left at 2 MiB/s gives ceil(5) = 5 s.
  if (total_ >= 0 && l.average > 0 && done_ <= total_) {
    double left = static_cast<double>(total_ - done_);
    double by = l.speed > 0 ? l.speed : l.average;
    l.eta_seconds = static_cast<std::int64_t>(std::ceil(left / by));
  }
  if (have_stats_) {
    l.streams = stats_.Streams;
    l.round = stats_.Round;
    l.re_requested = stats_.ReRequested;
  }
  return l;
}

void ProgressBar::draw(bool final) {
  int width = 80;
  winsize ws{};
  // The width is read on every frame so that a resized terminal is followed; it stays 80 when out_
  // is not a terminal or the query fails.
  if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  ProgressLine l = Snapshot();
  if (l.phase == "connecting" && !final) return;  // nothing to show yet
  // Leave the last column free: writing into it wraps on some terminals.
  std::string text = "\r" + FormatProgressLine(l, width - 1) + "\x1b[K";
  if (final) text += "\n";
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  drawn_ = true;
}

void ProgressBar::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Waits one interval, or until Finish sets stop_. The lock is released around draw because
    // Snapshot takes the same mutex.
    cv_.wait_for(lock, interval_, [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    draw(false);
    lock.lock();
  }
}

void ProgressBar::Finish() {
  {
    std::lock_guard lock(mu_);
    // Finish runs both when called directly and from the destructor; stop_ makes the second call
    // return at once.
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = !phase_.empty();
  }
  // The last draw comes after the join, so it cannot interleave with the thread's drawing; it is
  // skipped only when nothing was ever shown and no phase began.
  if (drawn_ || started) draw(true);
}

}  // namespace pb::cli

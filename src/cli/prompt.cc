#include "cli/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace pb::cli {

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// readLine reads up to a newline or the end of input, waking every so often
// to notice a stop request (a blocked read() would not).
Result<std::string> readLine(int fd, std::stop_token st) {
  std::string line;
  for (;;) {
    if (st.stop_requested()) return Fail(CanceledError());
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", "standard input", errno));
    }
    if (r == 0) continue;
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", "standard input", errno));
    }
    if (n == 0) {
      if (line.empty()) return Fail(EOFError());
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// EchoOff turns terminal echo off for its lifetime.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Result<std::string> ReadSecret(int fd, std::string_view prompt, std::stop_token st) {
  if (!isatty(fd)) return readLine(fd, st);
  Result<std::string> line;
  {
    // Echo goes off before the prompt appears, so nothing typed after it shows.
    EchoOff off(fd);
    say(prompt);
    line = readLine(fd, st);
  }
  if (!line) say("\n");
  return line;
}

Result<bool> Confirm(int fd, std::string_view question, std::stop_token st) {
  say(question);
  auto line = readLine(fd, st);
  if (!line) {
    say("\n");
    if (line.error().kind() == ErrorKind::kEOF) return false;
    return Fail(line.error());
  }
  std::string a = *line;
  a.erase(std::remove_if(a.begin(), a.end(), [](unsigned char c) { return std::isspace(c); }),
          a.end());
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  return a == "y" || a == "yes";
}

}  // namespace pb::cli

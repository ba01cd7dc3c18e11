/*
 * Implements InterruptWatcher with a self-pipe. Install publishes the pipe's write end in a
 * process-wide atomic and points SIGINT and SIGTERM at a handler that writes the signal number as
 * one byte. A thread reads the bytes: the first signal requests stop and a later one exits the
 * process. The destructor restores the handlers, wakes the thread with a zero byte and joins it.
 */
#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace pb::cli {

namespace {

// The write end of the self-pipe, read by the handler. Process-wide because a
// signal handler can reach nothing else.
std::atomic<int> g_write_fd{-1};
struct sigaction g_old_int, g_old_term;

// A byte naming the signal; kQuit tells the watcher thread to end.
constexpr unsigned char kQuit = 0;

// Only an atomic load and a write happen here. errno is restored so the interrupted code never
// sees it changed, and a write that fails on a full pipe is dropped.
extern "C" void onSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Install() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "", errno));
  // A full pipe must not block the handler.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  int expected = -1;
  // Swapping -1 for the new descriptor makes the slot single-owner: a second Install finds it
  // taken, closes its own pipe and fails.
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return Fail("an interrupt watcher is already installed");
  }
  std::unique_ptr<InterruptWatcher> w(new InterruptWatcher());
  w->read_fd_ = fds[0];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  // The raw pointer stays valid because the destructor joins this thread before the object is
  // freed.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

void InterruptWatcher::run() {
  for (;;) {
    pollfd p{read_fd_, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char b = 0;
    ssize_t n = read(read_fd_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // A zero byte is the quit signal from the destructor, and a read of zero bytes means end of
    // file; either ends the loop.
    if (n <= 0 || b == kQuit) return;
    int expected = 0;
    // Only the first signal replaces 0. For example, SIGINT and then SIGTERM ends in _exit(130),
    // because signal_ still holds the first signal.
    if (signal_.compare_exchange_strong(expected, b)) {
      if (isatty(STDERR_FILENO)) {
        static constexpr char kMsg[] =
            "\ncanceling \xe2\x80\x94 press Ctrl-C again to quit at once\n";
        [[maybe_unused]] ssize_t w = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      }
      source_.request_stop();
    } else {
      _exit(128 + signal_.load());
    }
  }
}

InterruptWatcher::~InterruptWatcher() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  // Clearing the slot before the quit byte is written means a late signal writes nothing, and it
  // frees the slot for the next Install.
  int fd = g_write_fd.exchange(-1);
  if (fd >= 0) {
    unsigned char b = kQuit;
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd >= 0) close(fd);
  close(read_fd_);
}

}  // namespace pb::cli

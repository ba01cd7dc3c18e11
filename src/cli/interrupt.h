// InterruptWatcher turns SIGINT and SIGTERM into a stop request. The signal
// handler only writes one byte to a pipe (async-signal-safe); a watcher thread
// reads it and calls request_stop, so the stop callbacks that close QUIC
// connections run on an ordinary thread. A second signal ends the process at
// once, for when the user does not want to wait (hashing ignores the token).
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/error.h"

namespace pb::cli {

class InterruptWatcher {
 public:
  // Install sets the handlers; only one watcher may exist at a time, since a
  // signal handler can reach nothing but process-wide state.
  static Result<std::unique_ptr<InterruptWatcher>> Install();
  ~InterruptWatcher();  // restores the previous handlers

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The first signal received, 0 if none.
  int signal() const { return signal_.load(); }
  // The exit status for the received signal: 128 + its number.
  int exitStatus() const { return 128 + signal_.load(); }

 private:
  InterruptWatcher() = default;
  void run();

  std::stop_source source_;
  std::atomic<int> signal_{0};
  int read_fd_ = -1;
  std::thread thread_;
};

}  // namespace pb::cli

// EventQueue: what data-stream threads tell a conversation's own thread, which
// alone writes the control stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "wire/messages.h"

namespace pb::server {

struct Event {
  enum class Kind { kAck, kNak, kFail, kStreamDone, kControlEnded } kind;
  wire::ChunkRef ref{};
  std::string code, message;  // kFail: the Error to send
};

class EventQueue {
 public:
  void Push(Event e) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  // TakeAll waits up to timeout for at least one event and gives every queued one.
  std::deque<Event> TakeAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !q_.empty(); });
    return std::exchange(q_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};

}  // namespace pb::server

// EventSink: where a command sends the transfer client's progress callbacks;
// the terminal bar and the --json writer both implement it. Calls arrive on
// the client's threads, several at once, so implementations lock.
#pragma once

#include <cstdint>

#include "client/transfer_stats.h"

namespace pb::cli {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void HashProgress(std::int64_t bytes) = 0;
  virtual void SendProgress(std::int64_t sent, std::int64_t total) = 0;
  virtual void GetProgress(std::int64_t got, std::int64_t total) = 0;
  virtual void Stats(const client::TransferStats& stats) = 0;
};

}  // namespace pb::cli

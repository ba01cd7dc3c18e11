// TransferStats: the statistics record both transfer directions report.
#pragma once

#include <cstdint>
#include <string>

namespace pb::client {

struct TransferStats {
  std::string Phase;  // "sending", "downloading", "verifying"
  int Streams = 0;
  int Round = 0;
  std::int64_t ChunksDone = 0;
  std::int64_t ChunksTotal = 0;
  std::int64_t ReRequested = 0;
  bool operator==(const TransferStats&) const = default;
};

}  // namespace pb::client

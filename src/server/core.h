// ServerCore: what every conversation shares: the stores, the keys, the
// fault switches with their fired flags, and the counters.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "server/key_store.h"
#include "server/server.h"
#include "server/store.h"

namespace pb::server {

// FaultState hands out each once-only fault to exactly one taker.
class FaultState {
 public:
  void Set(Faults f);
  Faults Get() const;
  bool TakeCorrupt(const wire::ChunkRef& r);
  bool TakeEndStreamBefore(const wire::ChunkRef& r);
  bool TakeErrorInstead(wire::MsgType t);
  // TakeCloseAfter is true once for the first connection whose chunk bytes
  // reach the limit.
  bool TakeCloseAfter(std::int64_t conn_bytes);
  // StallFor gives how long to sleep before sending a message of type t.
  std::chrono::milliseconds TakeStall(wire::MsgType t, wire::MsgType default_type);
  bool TakeNak(const wire::ChunkRef& r);
  // StreamsForRound gives the Streams to announce, or nullopt for the default.
  std::optional<std::uint32_t> StreamsForRound();
  int MaxChunksPerStream() const;

 private:
  mutable std::mutex mu_;
  Faults f_;
  bool corrupt_fired_ = false, end_fired_ = false, error_fired_ = false, close_fired_ = false,
       stall_fired_ = false, zero_round_fired_ = false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> naks_fired_;
};

struct Counters {
  std::atomic<std::uint64_t> connections{0}, uploads_completed{0}, chunks_received{0},
      chunks_rejected{0}, chunks_naked{0}, data_streams_accepted{0}, chunks_sent{0},
      data_streams_opened{0}, rounds{0}, partial_reports{0}, final_reports{0}, errors_sent{0};
  std::mutex mu;
  std::vector<std::uint32_t> round_streams;
  Stats Snapshot();
};

struct ServerCore {
  explicit ServerCore(const std::string& data_dir)
      : keys(data_dir),
        upload_links(KeyStore::UploadLinks(data_dir)),
        chunks(data_dir),
        transfers(data_dir) {}
  KeyStore keys;
  KeyStore upload_links;
  ChunkStore chunks;
  TransferStore transfers;
  FaultState faults;
  Counters counters;
  std::function<std::string(const std::string& token)> link_for;
  // Each password check takes 64 MiB and a few hundred milliseconds; a
  // handful at a time keeps a crowd of wrong guesses from exhausting memory.
  std::counting_semaphore<64> password_slots{4};
  std::stop_source stop;
};

}  // namespace pb::server

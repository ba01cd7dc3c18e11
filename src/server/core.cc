/*
 * Implements the shared fault switches and the counter snapshot. Each Take method tests its fault
 * and sets its fired flag under one mutex, so among concurrent sessions only one caller wins a
 * once-only fault. Set installs new faults and re-arms every flag and the NAK set.
 */
#include "server/core.h"

namespace pb::server {

void FaultState::Set(Faults f) {
  std::lock_guard lock(mu_);
  f_ = std::move(f);
  // Re-arming here lets each newly set fault fire once again, even one identical to the old.
  corrupt_fired_ = end_fired_ = error_fired_ = close_fired_ = stall_fired_ = zero_round_fired_ =
      false;
  naks_fired_.clear();
}

Faults FaultState::Get() const {
  std::lock_guard lock(mu_);
  return f_;
}

bool FaultState::TakeCorrupt(const wire::ChunkRef& r) {
  std::lock_guard lock(mu_);
  if (corrupt_fired_ || !f_.corrupt_chunk || !(*f_.corrupt_chunk == r)) return false;
  // The assignment yields true, so the first match both marks the fault fired and reports it.
  return corrupt_fired_ = true;
}

bool FaultState::TakeEndStreamBefore(const wire::ChunkRef& r) {
  std::lock_guard lock(mu_);
  if (end_fired_ || !f_.end_stream_before || !(*f_.end_stream_before == r)) return false;
  return end_fired_ = true;
}

bool FaultState::TakeErrorInstead(wire::MsgType t) {
  std::lock_guard lock(mu_);
  if (error_fired_ || !f_.error_instead_of || *f_.error_instead_of != t) return false;
  return error_fired_ = true;
}

bool FaultState::TakeCloseAfter(std::int64_t conn_bytes) {
  std::lock_guard lock(mu_);
  // A negative limit disables the fault. With a limit of 1000, the first call with conn_bytes of
  // 1000 or more fires and every later call gets false.
  if (close_fired_ || f_.close_after_bytes < 0 || conn_bytes < f_.close_after_bytes) return false;
  return close_fired_ = true;
}

std::chrono::milliseconds FaultState::TakeStall(wire::MsgType t, wire::MsgType default_type) {
  std::lock_guard lock(mu_);
  if (stall_fired_ || f_.stall.count() <= 0) return std::chrono::milliseconds(0);
  // Without stall_before, the stall applies before messages of the caller's default_type.
  if (f_.stall_before.value_or(default_type) != t) return std::chrono::milliseconds(0);
  stall_fired_ = true;
  return f_.stall;
}

bool FaultState::TakeNak(const wire::ChunkRef& r) {
  std::lock_guard lock(mu_);
  for (const auto& n : f_.nak_chunks) {
    // Each listed chunk fires once per (File, Chunk) pair; a repeat finds the pair already
    // inserted and gets false.
    if (n == r) return naks_fired_.insert({r.File, r.Chunk}).second;
  }
  return false;
}

std::optional<std::uint32_t> FaultState::StreamsForRound() {
  std::lock_guard lock(mu_);
  if (!f_.streams_per_round) return std::nullopt;
  // A zero count is handed out once, and later rounds fall back to the default count.
  if (*f_.streams_per_round == 0) {
    // A round without streams makes no progress; announce it once only.
    if (zero_round_fired_) return std::nullopt;
    zero_round_fired_ = true;
  }
  return f_.streams_per_round;
}

int FaultState::MaxChunksPerStream() const {
  std::lock_guard lock(mu_);
  return f_.max_chunks_per_stream;
}

// The atomics are read one by one, so the snapshot need not reflect a single instant.
// round_streams is copied under mu, the same lock the download rounds push under.
Stats Counters::Snapshot() {
  Stats s;
  s.connections = connections;
  s.uploads_completed = uploads_completed;
  s.chunks_received = chunks_received;
  s.chunks_rejected = chunks_rejected;
  s.chunks_naked = chunks_naked;
  s.data_streams_accepted = data_streams_accepted;
  s.chunks_sent = chunks_sent;
  s.data_streams_opened = data_streams_opened;
  s.rounds = rounds;
  s.partial_reports = partial_reports;
  s.final_reports = final_reports;
  s.errors_sent = errors_sent;
  std::lock_guard lock(mu);
  s.round_streams = round_streams;
  return s;
}

}  // namespace pb::server

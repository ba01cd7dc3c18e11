/*
 * A bounded FIFO guarded by one mutex, with one condition variable per direction. Each successful
 * Put wakes one taker, and each Take wakes one putter.
 */
#include "client/send_queue.h"

namespace pb::client {

// A capacity of 0 becomes 1, so a Put can succeed at all.
ChunkQueue::ChunkQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool ChunkQueue::Put(const wire::ChunkRef& ref, std::stop_token st) {
  {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, st, [&] { return items_.size() < capacity_; })) return false;
    // The wait can return true even after a stop, when room is also free; this check still refuses
    // the Put. Take has no such check, so it may take.
    if (st.stop_requested()) return false;
    items_.push_back(ref);
  }
  not_empty_.notify_one();
  return true;
}

std::optional<wire::ChunkRef> ChunkQueue::Take(std::stop_token st) {
  wire::ChunkRef ref;
  {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, st, [&] { return !items_.empty(); })) return std::nullopt;
    ref = items_.front();
    items_.pop_front();
  }
  not_full_.notify_one();
  return ref;
}

std::size_t ChunkQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace pb::client

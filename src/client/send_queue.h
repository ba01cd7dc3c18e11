// ChunkQueue: the upload's bounded first-in first-out queue of chunk
// references. The feeder and the control-stream reader put; the data-stream
// workers take. Every wait also wakes when the given stop token fires, so a
// cancelled session never leaves a thread parked here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "wire/messages.h"

namespace pb::client {

class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity);
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Put waits while the queue is full. Gives false, without putting, when st
  // fires first.
  bool Put(const wire::ChunkRef& ref, std::stop_token st);
  // Take waits while the queue is empty. Gives nullopt when st fires first;
  // when both are ready at once the reference may be taken.
  std::optional<wire::ChunkRef> Take(std::stop_token st);

  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<wire::ChunkRef> items_;
};

}  // namespace pb::client

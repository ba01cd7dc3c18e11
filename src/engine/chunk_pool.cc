#include "engine/chunk_pool.h"

#include <memory>
#include <mutex>

#include "engine/manifest.h"

namespace pb::engine {

namespace {

struct Pool {
  std::mutex mu;
  std::vector<ChunkBuf> idle;
};

Pool& ThePool() {
  // Never destroyed: workers may hand buffers back during process exit.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

ChunkBuf GetChunkBuf() {
  Pool& p = ThePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      ChunkBuf b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  ChunkBuf b;
  b.reserve(static_cast<std::size_t>(kChunkSize));
  b.resize(static_cast<std::size_t>(kChunkSize));
  return b;
}

void PutChunkBuf(ChunkBuf buf) {
  if (buf.capacity() != static_cast<std::size_t>(kChunkSize)) return;
  // A caller may have shrunk the view it used; the pool always hands out full buffers.
  buf.resize(static_cast<std::size_t>(kChunkSize));
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  if (p.idle.size() < kMaxIdleChunkBufs) p.idle.push_back(std::move(buf));
}

std::size_t IdleChunkBufs() {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  return p.idle.size();
}

}  // namespace pb::engine

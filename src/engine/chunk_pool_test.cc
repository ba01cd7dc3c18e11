/*
 * Tests the chunk buffer pool: reuse of the same storage, refusal of buffers whose capacity is not
 * one chunk, and the idle cap under concurrent leases.
 */
#include "engine/chunk_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/manifest.h"

namespace pb::engine {
namespace {

TEST(ChunkPool, ReusesBuffersOfExactlyOneChunk) {
  ChunkBuf a = GetChunkBuf();
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kChunkSize));
  a[0] = 42;
  const std::uint8_t* where = a.data();
  PutChunkBuf(std::move(a));
  // The idle list is last in, first out, so the buffer just handed back is the next one given out.
  ChunkBuf b = GetChunkBuf();
  EXPECT_EQ(b.data(), where);  // the same storage, content left as it was
  EXPECT_EQ(b[0], 42);
  PutChunkBuf(std::move(b));
}

TEST(ChunkPool, ReleasesBuffersOfOtherCapacity) {
  while (IdleChunkBufs() > 0) (void)GetChunkBuf();  // drain
  PutChunkBuf(ChunkBuf(100));
  ChunkBuf big;
  big.reserve(static_cast<std::size_t>(kChunkSize) + 1);
  PutChunkBuf(std::move(big));
  EXPECT_EQ(IdleChunkBufs(), 0u);
  EXPECT_EQ(GetChunkBuf().size(), static_cast<std::size_t>(kChunkSize));

  ChunkBuf shrunk = GetChunkBuf();
  shrunk.resize(10);  // same capacity: pooled, and handed out full size again
  PutChunkBuf(std::move(shrunk));
  EXPECT_EQ(IdleChunkBufs(), 1u);
  EXPECT_EQ(GetChunkBuf().size(), static_cast<std::size_t>(kChunkSize));
}

TEST(ChunkPool, KeepsOnlyAFewIdleAndIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        ChunkBufLease lease;
        lease.data()[0] = 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads hold at most one lease each, so up to eight buffers exist at once; handing them
  // back keeps no more than kMaxIdleChunkBufs.
  EXPECT_LE(IdleChunkBufs(), kMaxIdleChunkBufs);
}

}  // namespace
}  // namespace pb::engine

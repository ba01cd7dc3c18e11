/*
 * Tests ChunkQueue, a bounded queue of chunk references whose Put and Take block and give up when
 * a stop token fires. The first test shows order and the bound; the second shows both waits ending
 * on cancellation.
 */
#include "client/send_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace pb::client {
namespace {

TEST(ChunkQueue, KeepsOrderAndBound) {
  ChunkQueue q(2);
  std::stop_source src;
  ASSERT_TRUE(q.Put({0, 0}, src.get_token()));
  ASSERT_TRUE(q.Put({0, 1}, src.get_token()));
  EXPECT_EQ(q.Size(), 2u);

  // A third put waits until a take makes room.
  std::jthread producer([&] { EXPECT_TRUE(q.Put({1, 0}, src.get_token())); });
  // The producer may still be blocked in Put here. This Take frees a slot, so {1, 0} lands after
  // {0, 1}.
  EXPECT_EQ(q.Take(src.get_token()), (wire::ChunkRef{0, 0}));
  producer.join();
  EXPECT_EQ(q.Take(src.get_token()), (wire::ChunkRef{0, 1}));
  EXPECT_EQ(q.Take(src.get_token()), (wire::ChunkRef{1, 0}));
}

TEST(ChunkQueue, WaitsEndWhenTheTokenFires) {
  ChunkQueue q(1);
  std::stop_source src;
  ASSERT_TRUE(q.Put({0, 0}, src.get_token()));
  bool put_result = true;
  std::jthread blocked_put([&] { put_result = q.Put({0, 1}, src.get_token()); });

  ChunkQueue empty(1);
  std::optional<wire::ChunkRef> taken = wire::ChunkRef{9, 9};
  std::jthread blocked_take([&] { taken = empty.Take(src.get_token()); });

  // One stop request ends both waits. The full queue's Put returns false, and the empty queue's
  // Take overwrites the {9, 9} sentinel with nullopt.
  src.request_stop();
  blocked_put.join();
  blocked_take.join();
  EXPECT_FALSE(put_result);
  EXPECT_EQ(taken, std::nullopt);
  EXPECT_EQ(q.Size(), 1u);
  // After cancellation nothing more goes in.
  EXPECT_FALSE(q.Put({0, 2}, src.get_token()));
}

}  // namespace
}  // namespace pb::client

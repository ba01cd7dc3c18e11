/*
 * Installs a watcher and raises SIGINT in the test process. It checks that the stop callback runs
 * on another thread, that the signal and status 130 are recorded, that a second Install fails, and
 * that destruction restores the earlier handler.
 */
#include "cli/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace pb::cli {
namespace {

TEST(Interrupt, SigintRequestsStopOnAnOrdinaryThread) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  auto w = InterruptWatcher::Install();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(InterruptWatcher::Install());  // one at a time
  std::thread::id hook_thread;
  std::atomic<bool> ran{false};
  std::stop_callback hook((*w)->token(), [&] {
    hook_thread = std::this_thread::get_id();
    ran = true;
  });
  EXPECT_FALSE((*w)->token().stop_requested());
  std::raise(SIGINT);
  // Polls for up to 400 × 5 ms, about two seconds, because the callback runs later on the watcher
  // thread.
  for (int i = 0; i < 400 && !ran; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ran);
  EXPECT_TRUE((*w)->token().stop_requested());
  EXPECT_EQ((*w)->signal(), SIGINT);
  EXPECT_EQ((*w)->exitStatus(), 130);
  EXPECT_NE(hook_thread, std::this_thread::get_id());
  // Resetting the watcher runs its destructor, which must free the process-wide slot for the
  // Install below to succeed.
  w->reset();
  // Uninstalled: a new watcher can be made, and the old handler is back.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
  EXPECT_TRUE(InterruptWatcher::Install());
}

}  // namespace
}  // namespace pb::cli

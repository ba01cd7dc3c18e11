#include "client/get_round.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pb::client {

namespace {

// WorkerPool hands accepted streams to at most `limit` threads, started only
// as streams arrive.
class WorkerPool {
 public:
  WorkerPool(std::size_t limit, std::span<getFile> files, const ChunkFn& on_chunk)
      : limit_(limit), files_(files), on_chunk_(on_chunk) {}
  ~WorkerPool() { Finish(); }

  // WaitForRoom blocks while `limit` streams are being read.
  void WaitForRoom() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return busy_ < limit_; });
  }

  void Submit(std::shared_ptr<quic::Stream> s) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(s));
    ++busy_;
    // A new thread only when every waiting one already has work queued.
    if (queue_.size() > idle_) {
      threads_.emplace_back([this] { Run(); });
    } else {
      work_.notify_one();
    }
  }

  // Finish waits until every submitted stream has been read and the threads ended.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::optional<Error> TakeError() { return std::move(first_error_); }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty() || done_; });
      --idle_;
      if (queue_.empty()) return;
      auto s = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto status = receiveStream(*s, files_, on_chunk_);
      s.reset();  // let go of the stream before taking new work
      lock.lock();
      if (!status && !first_error_) first_error_ = std::move(status.error());
      --busy_;
      room_.notify_one();
    }
  }

  const std::size_t limit_;
  std::span<getFile> files_;
  const ChunkFn& on_chunk_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::shared_ptr<quic::Stream>> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0, idle_ = 0;
  bool done_ = false;
  std::optional<Error> first_error_;
};

}  // namespace

Status runRound(quic::Connection& conn, std::uint64_t streams, std::span<getFile> files,
                const ChunkFn& on_chunk, std::stop_token st) {
  WorkerPool pool(std::min<std::uint64_t>(streams, kMaxRoundWorkers), files, on_chunk);
  for (std::uint64_t i = 0; i < streams; ++i) {
    pool.WaitForRoom();
    auto s = conn.AcceptStream(st);
    if (!s) {
      conn.Close(0, "");
      pool.Finish();
      return Fail(std::move(s.error()));
    }
    pool.Submit(std::move(*s));
  }
  pool.Finish();
  if (auto err = pool.TakeError()) return Fail(std::move(*err));
  return {};
}

}  // namespace pb::client

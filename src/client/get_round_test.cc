// Data-stream reading and rounds against in-memory streams, so that headers
// no honest server sends and absurd stream counts can be fed in.
#include "client/get_round.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/receive_stream.h"
#include "engine/assembler.h"
#include "engine/hasher.h"

namespace pb::client {
namespace {

namespace fs = std::filesystem;
using engine::kChunkSize;
using Bytes = std::vector<std::uint8_t>;

// Appends a CBOR head for the given major type and value. Values under 24 fit in the first byte;
// larger ones follow marker 24, 25 or 26 with 1, 2 or 4 big-endian bytes. For example, major 0
// with v = 500 gives 0x19 0x01 0xF4.
void cborUint(Bytes& out, std::uint8_t major, std::uint64_t v) {
  // The major type sits in the top three bits of the first byte.
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v < 256) {
    out.insert(out.end(), {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(v)});
  } else if (v < 65536) {
    out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v)});
  } else {
    // Shifts 24, 16, 8 and 0 write the low 32 bits of v, most significant first.
    out.push_back(static_cast<std::uint8_t>(m | 26));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
}

// frame gives a frame of the given type whose body maps keys 1.. to values.
Bytes frame(std::uint8_t type, const std::vector<std::uint64_t>& values) {
  // The envelope is a two-entry map: key 1 holds the type and key 2 holds a map of the values
  // under keys 1, 2, 3 and so on.
  Bytes env;
  cborUint(env, 5, 2);
  cborUint(env, 0, 1);
  cborUint(env, 0, type);
  cborUint(env, 0, 2);
  cborUint(env, 5, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    cborUint(env, 0, i + 1);
    cborUint(env, 0, values[i]);
  }
  Bytes out;
  // The frame is the envelope's byte length as four big-endian bytes, followed by the envelope
  // itself.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(env.size() >> s));
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// A chunk header is type 11 with file index, chunk index and byte length under keys 1, 2 and 3;
// the tests append the chunk's bytes right after it.
Bytes header(std::uint32_t file, std::uint32_t chunk, std::uint32_t len) {
  return frame(11, {file, chunk, len});
}

void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// MemStream serves fixed bytes, then a clean end (or an error); it can hold
// its first read until released.
class MemStream : public quic::Stream {
 public:
  explicit MemStream(Bytes data, bool fail_at_end = false)
      : data_(std::move(data)), fail_at_end_(fail_at_end) {}
  std::int64_t id() const override { return 0; }
  // Every call first blocks while a gate is set and still closed, then copies as much as fits from
  // the current position. At the end it returns 0 or, with fail_at_end, an error, on this call and
  // on every later one.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (gate_) {
      std::unique_lock lock(gate_->mu);
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    if (pos_ == data_.size()) {
      if (fail_at_end_) return Fail("stream reset by peer");
      return std::size_t{0};
    }
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Any write fails, so a reader that tries to send on a data stream gets an error.
  Status Write(std::span<const std::uint8_t>) override { return Fail("not for writing"); }
  // Counts how often the reader ends its own direction; the tests expect exactly one per stream.
  Status CloseWrite() override {
    ++close_writes;
    return {};
  }
  void Reset(std::uint64_t) override {}

  // One Gate is shared by many streams: every gated Read blocks until Open sets open under mu and
  // wakes all waiters.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Not owned; null means reads never wait, and a gate that is set must outlive every Read.
  Gate* gate_ = nullptr;
  std::atomic<int> close_writes{0};

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  bool fail_at_end_;
};

// FakeConn hands out prepared streams, then fails every accept as closed.
class FakeConn : public quic::Connection {
 public:
  // A data round only accepts streams, so opening one fails.
  Result<std::shared_ptr<quic::Stream>> OpenStream(std::stop_token) override {
    return Fail("not used");
  }
  // Hands out the prepared streams in order and counts each one. Once the queue is empty, every
  // call fails with kClosed, as a closed connection would.
  Result<std::shared_ptr<quic::Stream>> AcceptStream(std::stop_token) override {
    std::lock_guard lock(mu);
    if (streams.empty()) return Fail("connection closed", ErrorKind::kClosed);
    auto s = std::move(streams.front());
    streams.pop_front();
    ++accepted;
    return s;
  }
  // Records each close as code, colon, reason; Close(0, "") becomes "0:".
  void Close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(mu);
    closes.push_back(std::to_string(code) + ":" + std::string(reason));
  }
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const override { return {}; }
  quic::CloseInfo CloseState() const override { return {}; }
  std::string RemoteAddress() const override { return "fake"; }

  std::mutex mu;
  std::deque<std::shared_ptr<quic::Stream>> streams;
  std::atomic<int> accepted{0};
  std::vector<std::string> closes;
};

// One file of two chunks (8 MiB and 10 bytes) being downloaded.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pb-recv-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    chunk0_.resize(kChunkSize);
    // Each byte is i / 3 cut to eight bits, a fixed pattern distinct from zero filling.
    for (std::size_t i = 0; i < chunk0_.size(); ++i) chunk0_[i] = static_cast<std::uint8_t>(i / 3);
    chunk1_ = Bytes(10, 0xAB);
    // The size and both digests must match the chunk contents, since incoming bytes are checked
    // against ChunkHashes.
    entry_.Size = kChunkSize + 10;
    entry_.ChunkHashes =
        std::vector<engine::Digest>{engine::HashChunk(chunk0_), engine::HashChunk(chunk1_)};
    files_ = std::vector<getFile>(1);
    files_[0].entry = &entry_;
    files_[0].dest = (dir_ / "f.bin").string();
    // Two bits, one per chunk, both clear: nothing is present yet.
    files_[0].bitmap = engine::NewBitmap(2);
    files_[0].noPersist = true;
    // The assembler holds the destination file of entry_.Size bytes that accepted chunks are
    // written into.
    auto a = engine::NewAssembler(files_[0].dest, entry_.Size);
    ASSERT_TRUE(a);
    files_[0].assembler = std::move(*a);
  }
  void TearDown() override {
    // The assembler is dropped before its folder is removed.
    files_[0].assembler.reset();
    fs::remove_all(dir_);
  }

  // Feeds one stream through receiveStream, appending each progress count to got_. Whatever the
  // outcome, it checks that the reader ended its write direction exactly once.
  Status receive(Bytes data, bool fail_at_end = false) {
    MemStream s(std::move(data), fail_at_end);
    auto st = receiveStream(s, files_, [&](std::int64_t n) { got_.push_back(n); });
    EXPECT_EQ(s.close_writes, 1);
    return st;
  }
  // Reads the destination file as it stands on disk now.
  Bytes onDisk() {
    std::ifstream in(files_[0].dest, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  Bytes chunk0_, chunk1_;
  engine::FileEntry entry_;
  std::vector<getFile> files_;
  std::vector<std::int64_t> got_;
};

TEST_F(ReceiveTest, WritesGoodChunksOnceAndDropsBadOnes) {
  Bytes data;
  Bytes bad = chunk1_;
  bad[0] ^= 1;
  append(data, header(0, 1, 10));
  append(data, bad);  // wrong digest: dropped quietly
  append(data, header(0, 0, static_cast<std::uint32_t>(kChunkSize)));
  append(data, chunk0_);
  append(data, header(0, 0, static_cast<std::uint32_t>(kChunkSize)));
  append(data, chunk0_);  // a second time: neither written nor counted
  ASSERT_TRUE(receive(data));
  // Only the first good copy of chunk 0 is reported, with its byte count.
  EXPECT_EQ(got_, std::vector<std::int64_t>{kChunkSize});
  EXPECT_TRUE(files_[0].bitmap.Get(0));
  EXPECT_FALSE(files_[0].bitmap.Get(1));
  // Byte kChunkSize is the first byte of chunk 1. The flipped copy would have put 0xAA there, so 0
  // shows it was never written.
  EXPECT_EQ(onDisk()[kChunkSize], 0);  // the bad chunk never reached the disk
}

TEST_F(ReceiveTest, ChunkMarkedPresentIsNotWritten) {
  // As a chunk outside a connection's share: its bit is set from the start.
  files_[0].bitmap.Set(1);
  Bytes data = header(0, 1, 10);
  append(data, chunk1_);
  ASSERT_TRUE(receive(data));
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(onDisk()[kChunkSize], 0);
}

TEST_F(ReceiveTest, EndsQuietlyWhenTheStreamEndsOrBreaksBetweenChunks) {
  // Each call uses a new stream over the same files_. None of these inputs reaches a chunk, and
  // each must end with success.
  EXPECT_TRUE(receive({}));
  EXPECT_TRUE(receive({}, /*fail_at_end=*/true));
  EXPECT_TRUE(receive({0, 0, 0, 0}));        // a bad frame length
  EXPECT_TRUE(receive({0, 0}));              // a frame cut short
  EXPECT_TRUE(receive({0, 0, 0, 9, 0xA2}));  // an envelope cut short
}

TEST_F(ReceiveTest, RefusesHeadersThatDoNotFitTheManifest) {
  // A header that promises 10 bytes, followed by only 4 of them.
  Bytes short_data = header(0, 1, 10);
  short_data.insert(short_data.end(), 4, 0xAB);
  struct Case {
    Bytes data;
    const char* want;
  };
  // Chunk 1 is exactly 10 bytes, so lengths 9 and 11 are refused, along with indexes past either
  // count. The last case is a header with no body at all.
  const Case cases[] = {
      {frame(5, {8}), "unexpected message 5 on data stream"},
      {frame(9, {}), "unexpected message 9 on data stream"},
      {header(1, 0, 10), "file index 1 out of range"},
      {header(4294967295u, 0, 10), "file index 4294967295 out of range"},
      {header(0, 2, 10), "bad chunk ref 0/2"},
      {header(0, 4294967295u, 10), "bad chunk ref 0/4294967295"},
      {header(0, 1, 9), "bad chunk ref 0/1"},
      {header(0, 1, 11), "bad chunk ref 0/1"},
      {header(0, 0, 4294967295u), "bad chunk ref 0/0"},
      {short_data, "unexpected EOF"},
      {header(0, 1, 10), "EOF"},
  };
  // Each case runs on a fresh stream; none may report progress, which is checked once after the
  // loop.
  for (const auto& c : cases) {
    auto st = receive(c.data);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(got_.empty());
}

TEST_F(ReceiveTest, RoundReadsManyStreamsAndEndsEachClientDirection) {
  FakeConn conn;
  std::vector<std::shared_ptr<MemStream>> streams;
  // Seventy streams, more than 64; only stream 33 carries a chunk and the others end at once.
  for (int i = 0; i < 70; ++i) {
    Bytes data;
    if (i == 33) {
      data = header(0, 1, 10);
      append(data, chunk1_);
    }
    streams.push_back(std::make_shared<MemStream>(std::move(data)));
    conn.streams.push_back(streams.back());
  }
  // The round is told to expect 70 streams, and it must accept each one and end each one's write
  // direction.
  ASSERT_TRUE(runRound(conn, 70, files_, [&](std::int64_t n) { got_.push_back(n); }, {}));
  EXPECT_EQ(conn.accepted, 70);
  for (auto& s : streams) EXPECT_EQ(s->close_writes, 1);
  EXPECT_EQ(got_, std::vector<std::int64_t>{10});
  // A round that finishes normally leaves the connection open.
  EXPECT_TRUE(conn.closes.empty());
}

TEST_F(ReceiveTest, RoundGivesTheFirstWorkerError) {
  FakeConn conn;
  // The first stream ends cleanly. The second names file 7 in a one-file list, and that error
  // becomes the round's result.
  conn.streams.push_back(std::make_shared<MemStream>(Bytes{}));
  conn.streams.push_back(std::make_shared<MemStream>(header(7, 0, 1)));
  auto st = runRound(conn, 2, files_, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file index 7 out of range");
}

TEST_F(ReceiveTest, AbsurdStreamCountUsesABoundedPool) {
  FakeConn conn;
  // All streams share one gate, so every worker stays blocked in its first read.
  MemStream::Gate gate;
  std::vector<std::shared_ptr<MemStream>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_shared<MemStream>(Bytes{}));
    streams.back()->gate_ = &gate;
    conn.streams.push_back(streams.back());
  }
  Status result;
  // Asks for four billion streams on a separate thread; result is read only after join.
  std::thread round([&] { result = runRound(conn, 4000000000u, files_, {}, {}); });
  // Every worker is held in its first read: accepting stops at the pool's size.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds until the pool is full, then waits 100 ms more so that any accept
  // beyond kMaxRoundWorkers would show.
  while (conn.accepted < static_cast<int>(kMaxRoundWorkers) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(conn.accepted, static_cast<int>(kMaxRoundWorkers));
  // Opening the gate lets each blocked worker see an empty stream and finish, so accepting
  // resumes.
  gate.Open();
  round.join();
  // The server opened only 100: the accept that follows fails the round,
  // after the connection was closed and every started worker has ended.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection closed");
  EXPECT_EQ(conn.accepted, 100);
  EXPECT_EQ(conn.closes, std::vector<std::string>{"0:"});
  for (auto& s : streams) EXPECT_EQ(s->close_writes, 1);
}

}  // namespace
}  // namespace pb::client

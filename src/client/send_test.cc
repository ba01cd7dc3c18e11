/*
 * End-to-end tests of Send against two servers. ScriptedServer completes the handshake and then
 * plays a fixed list of control-stream frames. server::TestServer is a full server with injectable
 * faults, and uploads to it are fetched back with Get. The helpers make repeatable random files
 * and read them back. Recorder captures the hash, send-progress and stats callbacks under a mutex
 * because they may arrive on other threads. Tests cover round trips, repeated uploads, stream
 * clamping, re-requests, server and pre-dial errors, a source shrinking mid-upload, cancellation
 * and an oversized manifest.
 */
#include "client/send.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "client/get.h"
#include "client/link.h"
#include "engine/manifest.h"
#include "quic/test_support.h"
#include "server/test_server.h"
#include "wire/frame.h"

namespace pb::client {
namespace {

namespace fs = std::filesystem;
using engine::kChunkSize;

// Each mt19937_64 draw fills eight bytes, lowest byte first, so a seed always gives the same
// content. The inner bound keeps a last partial word inside n; n = 1000 takes exactly 125 draws.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// Missing parent folders are created first. The temporary ofstream writes and closes at the end of
// the statement.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records every callback so tests can look at what an upload reported.
struct Recorder {
  // Guards all three vectors, since Send may call the callbacks from threads other than the
  // test's.
  std::mutex mu;
  std::vector<std::int64_t> hashed;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<TransferStats> stats;

  // Each callback captures this, so the Recorder must outlive every Send call that uses o.
  void Attach(SendOptions& o) {
    o.HashProgress = [this](std::int64_t b) {
      std::lock_guard l(mu);
      hashed.push_back(b);
    };
    o.SendProgress = [this](std::int64_t sent, std::int64_t total) {
      std::lock_guard l(mu);
      progress.emplace_back(sent, total);
    };
    o.Stats = [this](const TransferStats& s) {
      std::lock_guard l(mu);
      stats.push_back(s);
    };
  }
};

// Encodes a wire message to its CBOR body bytes, so a script can hold exact frames, including
// types the server would not send at that point.
template <class R>
wire::Bytes Body(const R& r) {
  cbor::Writer w;
  Encode(w, r);
  return w.Take();
}

struct Frame {
  wire::MsgType type;
  wire::Bytes body;
};

// ScriptedServer answers the handshake of one upload like a transfer server
// holding nothing, then sends its script on the control stream and keeps the
// connection until the client closes it. It shows what the client does with
// answers the reference server never gives.
class ScriptedServer {
 public:
  // Listens on an ephemeral loopback port with a fresh test certificate. Serve starts on its own
  // thread only if listening succeeded; a failed Listen is a test failure, and Addr then reports
  // port 0.
  explicit ScriptedServer(std::vector<Frame> script)
      : cert_(quic::testing::MakeCert()), script_(std::move(script)) {
    quic::ServerOptions o;
    o.listen_addr = "127.0.0.1:0";
    o.cert_file = cert_.cert_file;
    o.key_file = cert_.key_file;
    auto l = quic::Listen(o);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    if (l) listener_ = std::move(*l);
    if (listener_) thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  // Stop is requested first so that Serve's waits, which take the token, can end. thread_ is
  // declared last, so it is destroyed, and joined, before listener_ and the certificate.
  ~ScriptedServer() {
    thread_.request_stop();
    if (listener_) listener_->Close();
  }

  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(listener_ ? listener_->Port() : 0);
  }
  const std::string& Pin() const { return cert_.pin; }

 private:
  // Serves exactly one connection and takes its first stream as the control stream. The handshake
  // must come in order: Hello, HelloOK, Offer, OfferAccepted, then BeginData. Any failure just
  // returns and leaves the client to report what it saw.
  void Serve(std::stop_token st) {
    auto conn = listener_->Accept(st);
    if (!conn) return;
    auto ctl = (*conn)->AcceptStream(st);
    if (!ctl) return;
    wire::Hello hello;
    wire::Offer offer;
    wire::BeginData begin;
    if (!wire::Expect(**ctl, hello) || !wire::WriteMsg(**ctl, wire::HelloOK{}) ||
        !wire::Expect(**ctl, offer) ||
        !wire::WriteMsg(**ctl, wire::OfferAccepted{"id", std::nullopt}) ||
        !wire::Expect(**ctl, begin)) {
      return;
    }
    // WriteFrame sends the body bytes as given, so a body that does not decode reaches the client
    // unchanged.
    for (const auto& f : script_) {
      if (!wire::WriteFrame(**ctl, f.type, f.body)) return;
    }
    // The client writes nothing more here: this returns when it closes.
    std::uint8_t b[64];
    while (true) {
      auto n = (*ctl)->Read(b);
      if (!n || *n == 0) break;
    }
    // If stop is already requested, the callback closes the connection at once. Otherwise the loop
    // polls every 10 ms until either end closes it.
    std::stop_callback close(st, [&] { (*conn)->Close(0, ""); });
    while (!(*conn)->CloseState().closed && !st.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  quic::testing::TestCert cert_;
  std::vector<Frame> script_;
  std::unique_ptr<quic::Listener> listener_;
  std::jthread thread_;
};

TEST(SendScripted, AnswersTheReferenceServerNeverGives) {
  // mkdtemp replaces the XXXXXX in place and returns null on failure.
  char tmpl[] = "/tmp/pb-send-scripted-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  WriteFile(dir / "f.bin", RandomBytes(1000, 13));  // one chunk: file 0, chunk 0

  wire::Receipt not_ok;
  not_ok.TransferID = "id";
  not_ok.OK = false;
  not_ok.Link = "https://127.0.0.1:1/t/x";
  const wire::Bytes undecodable_error = {0xA1, 0x01, 0x01};  // Code as a number

  struct Case {
    const char* name;
    std::vector<Frame> script;
    const char* error;  // nullptr: a receipt with OK false comes back
  };
  // The transfer holds one file with one chunk, so any other file or chunk index is foreign.
  // 4294967295 is the largest 32-bit value, and the expected messages are compared whole.
  const Case cases[] = {
      {"re-request of a file the transfer lacks",
       {{wire::MsgType::kChunkNak, Body(wire::ChunkNak{std::vector<wire::ChunkRef>{{7, 0}}, ""})}},
       "server named file 7 chunk 0, which is not part of the transfer"},
      {"acknowledgement of file 4294967295",
       {{wire::MsgType::kChunkAck,
         Body(wire::ChunkAck{std::vector<wire::ChunkRef>{{4294967295u, 0}}})}},
       "server named file 4294967295 chunk 0, which is not part of the transfer"},
      {"acknowledgement past the file's chunks",
       {{wire::MsgType::kChunkAck, Body(wire::ChunkAck{std::vector<wire::ChunkRef>{{0, 1}}})}},
       "server named file 0 chunk 1, which is not part of the transfer"},
      {"re-request past the end of a real file",
       {{wire::MsgType::kChunkNak, Body(wire::ChunkNak{std::vector<wire::ChunkRef>{{0, 5}}, ""})}},
       "read f.bin chunk 5: chunk 5 out of range for size 1000"},
      {"error that does not decode",
       {{wire::MsgType::kError, undecodable_error}},
       "server error : "},
      {"other types skipped, receipt with OK false",
       {{wire::MsgType::kHelloOK, Body(wire::HelloOK{1})},
        {wire::MsgType::kBeginData, Body(wire::BeginData{4})},
        {wire::MsgType::kReceipt, Body(not_ok)}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, since each ScriptedServer serves one connection.
    ScriptedServer srv(c.script);
    SendOptions o;
    o.Server = srv.Addr();
    o.PinSHA256 = srv.Pin();
    o.Streams = 2;
    // A default stop_token can never be stopped, so only the server's answers end this upload.
    auto r = Send({}, {(dir / "f.bin").string()}, o);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->OK);
      EXPECT_EQ(r->Link, not_ok.Link);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  fs::remove_all(dir);
}

class SendTest : public ::testing::Test {
 protected:
  // Each test gets a fresh TestServer and a folder named by process id and a counter, so tests in
  // one process never share a folder.
  void SetUp() override {
    auto ts = server::TestServer::Start();
    ASSERT_TRUE(ts.has_value()) << ts.error().message();
    ts_ = std::move(*ts);
    dir_ = fs::temp_directory_path() /
           ("pb-send-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  // The server goes first. The error_code overload of remove_all keeps a failed removal from
  // throwing in TearDown.
  void TearDown() override {
    ts_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Points at this test's server with its API key and certificate fingerprint as the pin; tests
  // change fields from there.
  SendOptions Options() const {
    SendOptions o;
    o.Server = ts_->Addr();
    o.APIKey = ts_->APIKey();
    o.PinSHA256 = ts_->Fingerprint();
    return o;
  }

  std::unique_ptr<server::TestServer> ts_;
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(SendTest, RoundTripOfFilesAndFolders) {
  // kChunkSize + 1 bytes make two chunks, the second one byte long. With a.txt and b.txt at one
  // chunk each and the empty file at none, the upload has 4 chunks.
  const std::string big = RandomBytes(kChunkSize + 1, 1);
  const std::string small = RandomBytes(3000, 2);
  const std::string nested = RandomBytes(70000, 3);
  WriteFile(dir_ / "src" / "big.bin", big);
  WriteFile(dir_ / "src" / "photos" / "a.txt", small);
  WriteFile(dir_ / "src" / "photos" / "x" / "b.txt", nested);
  WriteFile(dir_ / "src" / "photos" / "empty", "");

  Recorder rec;
  SendOptions o = Options();
  o.Title = "holiday";
  rec.Attach(o);
  // A file and a folder together: the folder keeps its own name as a prefix, as the paths under
  // dst show.
  auto receipt =
      Send({}, {(dir_ / "src" / "big.bin").string(), (dir_ / "src" / "photos").string()}, o);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_TRUE(receipt->OK);

  // Hashing and sending both end at this byte count; the empty file adds nothing.
  const std::int64_t total = kChunkSize + 1 + 3000 + 70000;
  ASSERT_FALSE(rec.hashed.empty());
  EXPECT_EQ(rec.hashed.back(), total);
  // Stats comes once before the data phase, with the clamped default of 8 streams.
  ASSERT_EQ(rec.stats.size(), 1u);
  // In field order: phase "sending", 8 streams, round 1, 0 chunks done, 4 chunks total, 0
  // re-requested.
  EXPECT_EQ(rec.stats[0], (TransferStats{"sending", 8, 1, 0, 4, 0}));
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.back(), std::make_pair(total, total));
  EXPECT_EQ(ts_->server().stats().chunks_received, 4u);

  auto link = ParseLink(receipt->Link);
  ASSERT_TRUE(link.has_value()) << receipt->Link;
  EXPECT_EQ(link->Addr, ts_->Addr());

  GetOptions g;
  g.Link = receipt->Link;
  g.DestDir = (dir_ / "dst").string();
  g.PinSHA256 = ts_->Fingerprint();
  // Downloads through the same server into dst. The title set on the upload comes back with it.
  auto got = Get({}, g);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Verified);
  EXPECT_EQ(got->Title, "holiday");
  EXPECT_EQ(ReadFile(dir_ / "dst" / "big.bin"), big);
  EXPECT_EQ(ReadFile(dir_ / "dst" / "photos" / "a.txt"), small);
  EXPECT_EQ(ReadFile(dir_ / "dst" / "photos" / "x" / "b.txt"), nested);
  // The empty file still arrives, with size 0.
  EXPECT_TRUE(fs::exists(dir_ / "dst" / "photos" / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "dst" / "photos" / "empty"), 0u);
}

TEST_F(SendTest, RepeatedUploadSendsNoChunkAndStillGetsAReceipt) {
  WriteFile(dir_ / "a.bin", RandomBytes(kChunkSize + 10, 4));
  WriteFile(dir_ / "b.bin", RandomBytes(10, 5));
  std::vector<std::string> paths = {(dir_ / "a.bin").string(), (dir_ / "b.bin").string()};

  // The first upload stores every chunk, so the identical second upload finds them all present.
  auto first = Send({}, paths, Options());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto before = ts_->server().stats();

  Recorder rec;
  SendOptions o = Options();
  rec.Attach(o);
  auto second = Send({}, paths, o);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->OK);
  EXPECT_FALSE(second->Link.empty());

  auto after = ts_->server().stats();
  // No chunk travels twice, yet the server still counts one more completed upload.
  EXPECT_EQ(after.chunks_received, before.chunks_received);
  EXPECT_EQ(after.uploads_completed, before.uploads_completed + 1);
  ASSERT_EQ(rec.stats.size(), 1u);
  EXPECT_EQ(rec.stats[0].ChunksTotal, 0);
  // With nothing to send, progress may never be reported, or only with a total of 0.
  EXPECT_TRUE(rec.progress.empty() || rec.progress.back().second == 0);
}

TEST_F(SendTest, StreamsAreClampedAndExactlyThatManyAreOpened) {
  WriteFile(dir_ / "f.bin", RandomBytes(1000, 6));
  const struct {
    int asked;
    int used;
  } cases[] = {{0, 8}, {-1, 8}, {33, 32}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // A fresh file each time, so every upload is a new transfer.
    WriteFile(dir_ / "f.bin", RandomBytes(1000, static_cast<unsigned>(100 + c.used + c.asked)));
    Recorder rec;
    SendOptions o = Options();
    o.Streams = c.asked;
    rec.Attach(o);
    auto before = ts_->server().stats().data_streams_accepted;
    auto r = Send({}, {(dir_ / "f.bin").string()}, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The server counts streams on its own threads: give it a moment.
    auto accepted = [&] { return ts_->server().stats().data_streams_accepted - before; };
    // Polls up to 200 times 10 ms, about 2 s, and stops as soon as the expected count is reached.
    // The check below then also catches extra streams.
    for (int i = 0; i < 200 && accepted() < static_cast<std::uint64_t>(c.used); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(accepted(), static_cast<std::uint64_t>(c.used));
    ASSERT_FALSE(rec.stats.empty());
    EXPECT_EQ(rec.stats[0].Streams, c.used);
  }
}

TEST_F(SendTest, ChunkNakSendsTheChunkAgainAndCountsIt) {
  WriteFile(dir_ / "f.bin", RandomBytes(2 * kChunkSize + 5, 7));
  server::Faults f;
  // 2 * kChunkSize + 5 bytes give 3 chunks; the server answers chunks 1 and 2 of file 0 with a
  // NAK.
  f.nak_chunks = {{0, 1}, {0, 2}};
  ts_->server().SetFaults(f);

  Recorder rec;
  SendOptions o = Options();
  rec.Attach(o);
  auto r = Send({}, {(dir_ / "f.bin").string()}, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->OK);

  auto stats = ts_->server().stats();
  EXPECT_EQ(stats.chunks_naked, 2u);
  // A naked chunk is stored only when it comes again: all three are stored.
  EXPECT_EQ(stats.chunks_received, 3u);
  ASSERT_GE(rec.stats.size(), 2u);
  // The first report comes before any re-request. The last counts both re-requests while
  // ChunksTotal stays 3, so re-sends do not grow the total.
  EXPECT_EQ(rec.stats.front().ReRequested, 0);
  EXPECT_EQ(rec.stats.back().ReRequested, 2);
  EXPECT_EQ(rec.stats.back().ChunksTotal, 3);
}

TEST_F(SendTest, ServerErrorDuringTheDataPhase) {
  WriteFile(dir_ / "f.bin", RandomBytes(5000, 8));
  server::Faults f;
  // The server sends an Error where a ChunkAck belongs. The message shows the form "server error
  // <code>: <message>".
  f.error_instead_of = wire::MsgType::kChunkAck;
  ts_->server().SetFaults(f);
  auto r = Send({}, {(dir_ / "f.bin").string()}, Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "server error injected: injected fault");
}

TEST_F(SendTest, ErrorsBeforeTheDataPhase) {
  WriteFile(dir_ / "f.bin", RandomBytes(100, 9));
  const std::vector<std::string> paths = {(dir_ / "f.bin").string()};

  {
    SCOPED_TRACE("error instead of OfferAccepted");
    server::Faults f;
    f.error_instead_of = wire::MsgType::kOfferAccepted;
    ts_->server().SetFaults(f);
    auto r = Send({}, paths, Options());
    ASSERT_FALSE(r.has_value());
    // Before the data phase the same injected error is worded "remote error" instead of "server
    // error".
    EXPECT_EQ(r.error().message(), "remote error injected: injected fault");
    ts_->server().SetFaults({});
  }
  {
    SCOPED_TRACE("wrong key");
    SendOptions o = Options();
    o.APIKey = "not-a-key";
    auto r = Send({}, paths, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("remote error ")) << r.error().message();
  }
  {
    SCOPED_TRACE("wrong pin");
    SendOptions o = Options();
    // 64 zero hex digits form a well-formed pin that matches no certificate, so the failure comes
    // from the dial rather than the pin check.
    o.PinSHA256 = std::string(64, '0');
    auto r = Send({}, paths, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("dial " + ts_->Addr() + ": "))
        << r.error().message();
  }
  {
    SCOPED_TRACE("malformed pin");
    SendOptions o = Options();
    // A pin of the wrong length is rejected before any dial.
    o.PinSHA256 = "abc";
    auto r = Send({}, paths, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pin must be 64 hex chars (sha256 of the server cert)");
  }
  {
    SCOPED_TRACE("malformed upload link");
    SendOptions o = Options();
    // Only a /t/<token> path is accepted, so /x/y is refused before dialling.
    o.UploadLink = "https://h:1/x/y";
    auto r = Send({}, paths, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "link must look like https://host:port/t/<token>");
  }
  {
    SCOPED_TRACE("cancelled before the dial");
    std::stop_source src;
    // A token stopped in advance makes the dial itself fail.
    src.request_stop();
    auto r = Send(src.get_token(), paths, Options());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("dial " + ts_->Addr() + ": "))
        << r.error().message();
  }
  // None of the six failed attempts stored a chunk.
  EXPECT_EQ(ts_->server().stats().chunks_received, 0u);
}

// When hashing reports every byte, the callback cuts the file by 50 bytes. Chunk 1, 100 bytes long
// when hashed, can then no longer be read in full.
TEST_F(SendTest, SourceShortenedAfterHashingFailsTheUpload) {
  const fs::path p = dir_ / "shrinks.bin";
  WriteFile(p, RandomBytes(kChunkSize + 100, 10));
  SendOptions o = Options();
  const std::int64_t size = kChunkSize + 100;
  o.HashProgress = [&](std::int64_t done) {
    if (done == size) fs::resize_file(p, kChunkSize + 50);
  };
  auto start = std::chrono::steady_clock::now();
  auto r = Send({}, {p.string()}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("read shrinks.bin chunk 1: ")) << r.error().message();
  // The worker's failure ends the session without waiting for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SendTest, CancelDuringTheDataPhaseEndsEverythingPromptly) {
  WriteFile(dir_ / "f.bin", RandomBytes(4 * kChunkSize, 11));
  // The server holds back its receipt, so the upload stays in the data phase
  // even if every chunk is through before the cancel lands.
  server::Faults f;
  // Holds back the server's receipt for 3 s.
  f.stall = std::chrono::seconds(3);
  ts_->server().SetFaults(f);

  std::stop_source src;
  std::atomic<bool> acked{false};
  SendOptions o = Options();
  // The first progress report releases the canceler. acked is atomic because the callback runs on
  // another thread.
  o.SendProgress = [&](std::int64_t, std::int64_t) { acked = true; };
  std::chrono::steady_clock::time_point canceled_at;
  std::jthread canceler([&] {
    while (!acked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    canceled_at = std::chrono::steady_clock::now();
    src.request_stop();
  });
  auto r = Send(src.get_token(), {(dir_ / "f.bin").string()}, o);
  auto returned_at = std::chrono::steady_clock::now();
  canceler.join();
  ASSERT_FALSE(r.has_value());
  // The 2 s limit is below the 3 s stall, so Send cannot have waited for the receipt.
  EXPECT_LT(returned_at - canceled_at, std::chrono::seconds(2));
}

TEST_F(SendTest, ManifestTooLargeForOneFrameFailsBeforeAnyChunk) {
  // Long paths inflate the manifest without data to hash: a folder chain of
  // long names, many empty files in it, and one file with content.
  fs::path deep = dir_ / "m";
  // Folder names are 201 or 202 bytes and file names 181 to 184. Each empty file's relative path
  // is over 3000 bytes, which makes 5500 of them a large manifest with only 1000 bytes to hash.
  const std::string seg(200, 'd');
  for (int i = 0; i < 15; ++i) deep /= seg + std::to_string(i);
  fs::create_directories(deep);
  const std::string name(180, 'f');
  for (int i = 0; i < 5500; ++i) {
    std::ofstream(deep / (name + std::to_string(i)));
  }
  WriteFile(dir_ / "m" / "data.bin", RandomBytes(1000, 12));

  auto r = Send({}, {(dir_ / "m").string()}, Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("frame too large: ")) << r.error().message();
  auto stats = ts_->server().stats();
  EXPECT_EQ(stats.chunks_received, 0u);
  // The failure comes before any data stream opens.
  EXPECT_EQ(stats.data_streams_accepted, 0u);
}

}  // namespace
}  // namespace pb::client

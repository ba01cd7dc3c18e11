// End-to-end tests of the reference server through a minimal client written
// directly on the QUIC and wire layers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "engine/bitmap.h"
#include "engine/hasher.h"
#include "engine/manifest.h"
#include "engine/ulid.h"
#include "quic/quic.h"
#include "server/secrets.h"
#include "server/test_server.h"
#include "wire/frame.h"

namespace pb::server {
namespace {

using wire::ChunkRef;
using wire::MsgType;

// The chunk size as a size_t, so that chunk offsets and lengths are computed without repeated
// casts; chunk k of a file starts at k * kChunk.
constexpr std::size_t kChunk = static_cast<std::size_t>(engine::kChunkSize);

// One file of a test transfer: its path in the manifest and the whole content held in memory, from
// which both the manifest hashes and the uploaded chunks are taken.
struct TestFile {
  std::string path;
  std::string content;
};

// Deterministic filler: the same n and seed always give the same bytes, so two calls with one seed
// produce content the server can deduplicate, while a different seed gives new chunks.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::span<const std::uint8_t> Span(const std::string& s, std::size_t off = 0,
                                   std::size_t len = std::string::npos) {
  // Clips the length to what is left after off, so the last chunk of a file comes out short: for
  // big.bin (kChunk + 1000 bytes), off = kChunk gives a 1000-byte span.
  len = std::min(len, s.size() - off);
  return {reinterpret_cast<const std::uint8_t*>(s.data()) + off, len};
}

engine::Manifest MakeManifest(const std::vector<TestFile>& files) {
  engine::Manifest m;
  // Every call draws a new transfer ID, so two manifests of the same files still differ; sharing
  // between them only happens at the chunk level on the server.
  m.TransferID = *engine::NewTransferID();
  m.CreatedAt = 1700000000;
  for (const TestFile& f : files) {
    engine::FileEntry e;
    e.Path = f.path;
    e.Size = static_cast<std::int64_t>(f.content.size());
    e.Mode = 0644;
    e.Mtime = 1700000000;
    std::size_t n = engine::NumChunks(e.Size);
    // ChunkHashes is engaged only for files with at least one chunk, so the empty file leaves it
    // unset rather than holding an empty list.
    if (n > 0) e.ChunkHashes.emplace();
    for (std::size_t k = 0; k < n; ++k) {
      // One hash per chunk, in chunk order, over the same clipped spans Upload later sends.
      e.ChunkHashes->push_back(engine::HashChunk(Span(f.content, k * kChunk, kChunk)));
    }
    // The file hash is HashChunk over the whole content, including for the empty file.
    e.FileHash = engine::HashChunk(Span(f.content));
    m.Files.push_back(std::move(e));
  }
  return m;
}

// The usual set: two chunks, a small file, an empty file and nested folders.
std::vector<TestFile> SampleFiles(unsigned seed = 1) {
  return {{"big.bin", RandomBytes(kChunk + 1000, seed)},
          {"notes.txt", "hello, recipient\n"},
          {"empty", ""},
          {"photos/2024/a.jpg", RandomBytes(5000, seed + 1)}};
}

// One client connection: the QUIC connection and its first stream, used as the control stream. The
// destructor closes the connection with code 0, so every early return in Upload or Download also
// ends it.
struct Client {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> ctrl;
  ~Client() {
    if (conn) conn->Close(0, "");
  }
};

Result<std::unique_ptr<Client>> Connect(TestServer& ts) {
  // TLS config built from the server's certificate fingerprint, so the client accepts only that
  // server's certificate.
  auto tls = quic::clientTLS(ts.Fingerprint());
  if (!tls) return Fail(std::move(tls.error()));
  auto conn = quic::Dial(ts.Addr(), *tls, quic::QUICConfig(), {});
  if (!conn) return Fail(std::move(conn.error()));
  auto c = std::make_unique<Client>();
  c->conn = std::move(*conn);
  // The first stream the client opens is the control stream; data streams are opened or accepted
  // on the same connection afterwards.
  auto ctrl = c->conn->OpenStream();
  if (!ctrl) return Fail(std::move(ctrl.error()));
  c->ctrl = std::move(*ctrl);
  return c;
}

// Make builds an options record field by field.
template <class T, class Fn>
T Make(Fn fn) {
  // T must be default-constructible; fn receives it by reference and sets only the fields a test
  // cares about, leaving every other field at its default.
  T t;
  fn(t);
  return t;
}

std::string TokenOf(const std::string& link) { return link.substr(link.rfind("/t/") + 3); }

// ------------------------------------------------------------------ upload

struct UploadOptions {
  // Only when both api_key and link_token are empty does Upload fall back to the fixture's key.
  std::string api_key;     // empty: the fixture's key
  std::string link_token;  // an upload link's token, sent instead of any key
  std::string title, password;
  std::uint32_t expiry_hours = 0;
  // Number of data streams announced in BeginData and opened; chunks go over them in turn.
  std::uint32_t streams = 3;
  // Only the first send of this chunk is damaged; a resend after a ChunkNak goes out intact.
  std::optional<ChunkRef> corrupt_once;  // send this chunk damaged the first time
};

struct UploadResult {
  // One bitmap per file from OfferAccepted, marking the chunks the server already holds.
  std::vector<std::vector<std::uint8_t>> have;  // OfferAccepted bitmaps
  wire::Receipt receipt;
  // acked collects every ref from ChunkAcks; naked every ref from ChunkNaks, each of which was
  // sent again.
  std::vector<ChunkRef> acked, naked;
  // Counts every chunk header written, resends included.
  std::size_t chunks_sent = 0;
};

Result<UploadResult> Upload(TestServer& ts, const std::vector<TestFile>& files,
                            UploadOptions o = {}) {
  // Upload runs the whole client side in order: Hello, HelloOK, Offer, OfferAccepted, BeginData,
  // then the missing chunks on the data streams, then control messages until a Receipt or an
  // Error.
  engine::Manifest m = MakeManifest(files);
  auto bytes = m.Encode();
  if (!bytes) return Fail(std::move(bytes.error()));
  auto c = Connect(ts);
  if (!c) return Fail(std::move(c.error()));
  quic::Stream& ctrl = *(*c)->ctrl;
  wire::Hello hello;
  // With a link token given and no key, APIKey stays empty, so the link alone authorizes the
  // upload.
  hello.APIKey = o.api_key.empty() && o.link_token.empty() ? ts.APIKey() : o.api_key;
  hello.LinkToken = o.link_token;
  if (auto st = wire::WriteMsg(ctrl, hello); !st) return Fail(st.error());
  wire::HelloOK ok;
  if (auto st = wire::Expect(ctrl, ok); !st) return Fail(st.error());
  wire::Offer offer{*bytes, o.title, o.expiry_hours, o.password};
  if (auto st = wire::WriteMsg(ctrl, offer); !st) return Fail(st.error());
  wire::OfferAccepted acc;
  if (auto st = wire::Expect(ctrl, acc); !st) return Fail(st.error());
  UploadResult r;
  // A missing bitmap list in OfferAccepted is treated as no bitmaps at all.
  r.have = acc.HaveBitmaps.value_or(std::vector<wire::Bytes>{});
  // BeginData must announce the stream count before the streams themselves are opened.
  if (auto st = wire::WriteMsg(ctrl, wire::BeginData{o.streams}); !st) return Fail(st.error());
  std::vector<std::shared_ptr<quic::Stream>> streams;
  for (std::uint32_t i = 0; i < o.streams; ++i) {
    auto s = (*c)->conn->OpenStream();
    if (!s) return Fail(std::move(s.error()));
    streams.push_back(std::move(*s));
  }
  bool corrupted = false;
  std::size_t next_stream = 0;
  auto send = [&](ChunkRef ref) -> Status {
    const std::string& content = files[ref.File].content;
    // substr clamps at the end of the content, so the last chunk is short, as in MakeManifest.
    std::string chunk(content.substr(ref.Chunk * kChunk, kChunk));
    // Flips the low bit of the first byte once, so the digest no longer matches and the server
    // should reject the chunk.
    if (o.corrupt_once && *o.corrupt_once == ref && !corrupted) {
      corrupted = true;
      chunk[0] = static_cast<char>(chunk[0] ^ 1);
    }
    // Chunks are spread round-robin over the streams; resends continue from where the counter
    // stands.
    quic::Stream& s = *streams[next_stream++ % streams.size()];
    // The header carries the real length of this chunk, and the raw bytes follow it directly on
    // the same stream.
    wire::ChunkHeader h{ref.File, ref.Chunk, static_cast<std::uint32_t>(chunk.size())};
    if (auto st = wire::WriteMsg(s, h); !st) return st;
    // Counted after the header is written, before the body, so a failing body write still counts
    // the chunk.
    ++r.chunks_sent;
    return s.Write(Span(chunk));
  };
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    // A file without a bitmap from the server is read through an empty bitmap.
    engine::Bitmap b(i < r.have.size() ? r.have[i] : wire::Bytes{});
    // Only chunks the server lacks are sent; for a repeated upload this loop sends nothing.
    for (std::size_t k : b.Missing(engine::NumChunks(m.Files[i].Size))) {
      if (auto st = send({i, static_cast<std::uint32_t>(k)}); !st) return Fail(st.error());
    }
  }
  // After all chunks are out, the control stream is read until the server ends the upload;
  // ChunkAck and ChunkNak may arrive in any order before the Receipt.
  for (;;) {
    auto raw = wire::ReadMsg(ctrl);
    if (!raw) return Fail(std::move(raw.error()));
    switch (static_cast<MsgType>(raw->type)) {
      case MsgType::kChunkAck: {
        wire::ChunkAck a;
        if (auto st = wire::Decode(raw->body, a); !st) return Fail(st.error());
        for (auto& ref : a.Refs.value_or(std::vector<ChunkRef>{})) r.acked.push_back(ref);
        break;
      }
      case MsgType::kChunkNak: {
        wire::ChunkNak n;
        if (auto st = wire::Decode(raw->body, n); !st) return Fail(st.error());
        // Each naked ref is sent again at once, on the next stream in turn, and the loop keeps
        // waiting for its ack.
        for (auto& ref : n.Refs.value_or(std::vector<ChunkRef>{})) {
          r.naked.push_back(ref);
          if (auto st = send(ref); !st) return Fail(st.error());
        }
        break;
      }
      case MsgType::kReceipt:
        if (auto st = wire::Decode(raw->body, r.receipt); !st) return Fail(st.error());
        return r;
      case MsgType::kError: {
        wire::ErrorMsg e;
        (void)wire::Decode(raw->body, e);
        // Remote errors become "remote error <code>: <message>"; tests compare against this exact
        // text.
        return Fail("remote error " + e.Code + ": " + e.Message);
      }
      default:
        // Any other message type ends the upload with its numeric type.
        return Fail("unexpected message " + std::to_string(raw->type));
    }
  }
}

// ---------------------------------------------------------------- download

struct DownloadOptions {
  std::string password;
  // Per file, the chunks the client claims to hold already (bitmaps).
  std::optional<std::vector<wire::Bytes>> have;
  // Send a partial report instead of the final one (a secondary connection).
  bool partial = false;
  // The verdict of the final report.
  bool report_ok = true;
};

struct DownloadResult {
  wire::TransferInfo info;
  engine::Manifest manifest;
  // Chunks that matched their manifest hash, keyed by (file, chunk); a chunk received twice keeps
  // the later copy.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> chunks;
  // The Streams value of each BeginData, in order, one entry per round.
  std::vector<std::uint32_t> round_streams;
  // Chunks whose bytes did not match the manifest hash or whose file index was out of range; they
  // are dropped and asked for again.
  std::size_t bad_hashes = 0;
  std::optional<wire::Receipt> receipt;
  std::vector<std::string> files;  // assembled, when every chunk came

  // File content from the received chunks.
  void Assemble() {
    // Concatenates each file's chunks in chunk order; a chunk not received is skipped, so such a
    // file comes out shorter instead of failing.
    files.clear();
    for (std::uint32_t i = 0; i < manifest.Files.size(); ++i) {
      std::string s;
      for (std::uint32_t k = 0; k < engine::NumChunks(manifest.Files[i].Size); ++k) {
        auto it = chunks.find({i, k});
        if (it != chunks.end()) s += it->second;
      }
      files.push_back(std::move(s));
    }
  }
};

// Download runs the recipient side: Hello with token and password, HelloOK, TransferInfo with the
// manifest, HaveBitmaps, then rounds of BeginData and data streams until nothing is missing, then
// a VerifyReport and, for a final report, the Receipt.
Result<DownloadResult> Download(TestServer& ts, const std::string& token, DownloadOptions o = {}) {
  auto c = Connect(ts);
  if (!c) return Fail(std::move(c.error()));
  quic::Stream& ctrl = *(*c)->ctrl;
  wire::Hello hello;
  hello.LinkToken = token;
  hello.Password = o.password;
  if (auto st = wire::WriteMsg(ctrl, hello); !st) return Fail(st.error());
  wire::HelloOK ok;
  if (auto st = wire::Expect(ctrl, ok); !st) return Fail(st.error());
  DownloadResult r;
  if (auto st = wire::Expect(ctrl, r.info); !st) return Fail(st.error());
  // The manifest arrives encoded inside TransferInfo; chunk hashes from it are what every received
  // chunk is checked against.
  auto m = engine::DecodeManifest(r.info.Manifest);
  if (!m) return Fail(std::move(m.error()));
  r.manifest = *m;
  std::vector<engine::Bitmap> have;
  for (std::size_t i = 0; i < m->Files.size(); ++i) {
    if (o.have && i < o.have->size()) {
      have.emplace_back((*o.have)[i]);
    } else {
      have.push_back(engine::NewBitmap(engine::NumChunks(m->Files[i].Size)));
    }
  }
  // Recomputes the missing refs from the current bitmaps each time it is called, so it reflects
  // chunks received in earlier rounds.
  auto missing = [&] {
    std::vector<ChunkRef> refs;
    for (std::uint32_t i = 0; i < have.size(); ++i) {
      for (std::size_t k : have[i].Missing(engine::NumChunks(m->Files[i].Size))) {
        refs.push_back({i, static_cast<std::uint32_t>(k)});
      }
    }
    return refs;
  };
  wire::HaveBitmaps hb;
  hb.Bitmaps.emplace();
  // The bitmaps sent are exactly the starting state, so the server only has to send what they
  // lack.
  for (auto& b : have) hb.Bitmaps->push_back(b.bytes());
  if (auto st = wire::WriteMsg(ctrl, hb); !st) return Fail(st.error());
  std::mutex mu;
  // When the client starts out holding every chunk, no BeginData is awaited and the code goes
  // straight to the report.
  while (!missing().empty()) {
    wire::BeginData bd;
    // Wrapped prefixes the error with "begin data: ", which lets tests tell a failure here from
    // one at TransferInfo.
    if (auto st = wire::Expect(ctrl, bd); !st) return Wrapped("begin data", st.error());
    r.round_streams.push_back(bd.Streams);
    std::vector<std::jthread> workers;
    // Exactly Streams server-opened streams are accepted per round; a round announcing 0 opens
    // none and leaves every chunk missing.
    for (std::uint32_t i = 0; i < bd.Streams; ++i) {
      auto s = (*c)->conn->AcceptStream();
      if (!s) return Fail(std::move(s.error()));
      (void)(*s)->CloseWrite();
      // One worker per stream; they share r, have and m, which is why the checks and updates below
      // run under mu.
      workers.emplace_back([&, s = std::move(*s)] {
        std::string buf;
        for (;;) {
          auto raw = wire::ReadMsg(*s);
          // A read error or the end of the stream ends this worker; missing chunks are then found
          // by the check after the round.
          if (!raw) return;
          wire::ChunkHeader h;
          // Any frame whose type is not 11 or whose body does not decode as a ChunkHeader ends the
          // worker without reading further.
          if (raw->type != 11 || !wire::Decode(raw->body, h)) return;
          buf.resize(h.Length);
          // The body is exactly h.Length bytes right after the header; a short read ends the
          // worker.
          if (!ReadFull(*s, {reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()})) return;
          std::lock_guard lock(mu);
          // The lock is taken before the file index check and hash comparison, since another
          // worker may be updating have and chunks at the same time.
          if (h.File >= m->Files.size() ||
              engine::HashChunk(Span(buf)) != (*m->Files[h.File].ChunkHashes)[h.Chunk]) {
            ++r.bad_hashes;
            // A bad chunk is counted and skipped, and the worker goes on reading the next header
            // on the same stream.
            continue;
          }
          r.chunks[{h.File, h.Chunk}] = buf;
          have[h.File].Set(h.Chunk);
        }
      });
    }
    // Destroying the jthreads joins them, so the round only ends after every stream of the round
    // has ended.
    workers.clear();
    auto left = missing();
    if (!left.empty()) {
      // Whatever is still missing is named in one ChunkNak, which asks the server for another
      // round.
      if (auto st = wire::WriteMsg(ctrl, wire::ChunkNak{left, "chunk hash mismatch"}); !st) {
        return Fail(st.error());
      }
    }
  }
  wire::VerifyReport report;
  report.TransferID = r.info.TransferID;
  report.OK = o.report_ok;
  if (o.partial) {
    // A partial report carries no per-file results.
    report.Partial = true;
  } else {
    report.Files.emplace();
    for (std::uint32_t i = 0; i < m->Files.size(); ++i) {
      // One entry per file with the same verdict; with report_ok false each file gets "hash
      // mismatch", which the Receipt is expected to echo.
      report.Files->push_back({i, o.report_ok, o.report_ok ? "" : "hash mismatch"});
    }
  }
  if (auto st = wire::WriteMsg(ctrl, report); !st) return Fail(st.error());
  if (o.partial) {
    // The server ends its direction once it has the report.
    std::uint8_t b[1];
    // A read of zero bytes means the server ended its side; any data or read error fails the
    // download.
    auto n = ctrl.Read(b);
    if (!n || *n != 0) return Fail("control stream did not end after the partial report");
  } else {
    wire::Receipt receipt;
    // Wrapped as "receipt: ..." so a missing Receipt is told apart from earlier failures.
    if (auto st = wire::Expect(ctrl, receipt); !st) return Wrapped("receipt", st.error());
    r.receipt = receipt;
  }
  // Assembled even after a partial download, where the files hold only the chunks this connection
  // received.
  r.Assemble();
  return r;
}

// The expected file contents in manifest order, to compare with DownloadResult::files.
std::vector<std::string> Contents(const std::vector<TestFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.content);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server; a failed start stops the test here, before ts_ is used.
  void SetUp() override {
    auto ts = TestServer::Start();
    ASSERT_TRUE(ts) << ts.error().message();
    ts_ = std::move(*ts);
  }
  TestServer& ts() { return *ts_; }
  std::unique_ptr<TestServer> ts_;
};

// --------------------------------------------------------------------- tests

TEST_F(ServerTest, UploadThenDownloadRoundTrip) {
  auto files = SampleFiles();
  // Uploads with a title and password that the download must present and see again.
  auto up = Upload(ts(), files, Make<UploadOptions>([&](UploadOptions& o) {
                     o.title = "Holiday";
                     o.password = "s3cret";
                   }));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->receipt.OK);
  EXPECT_EQ(up->acked.size(), 4u);  // 2 + 1 + 0 + 1 chunks
  EXPECT_EQ(up->have.size(), files.size());
  // rfind with position 0 checks that the link begins with this prefix.
  const std::string prefix = "https://127.0.0.1:" + std::to_string(ts().Port()) + "/t/";
  ASSERT_EQ(up->receipt.Link.rfind(prefix, 0), 0u) << up->receipt.Link;
  EXPECT_TRUE(IsToken(TokenOf(up->receipt.Link)));
  EXPECT_EQ(ts().server().stats().chunks_received, 4u);
  EXPECT_EQ(ts().server().stats().uploads_completed, 1u);

  auto down = Download(ts(), TokenOf(up->receipt.Link),
                       Make<DownloadOptions>([&](DownloadOptions& o) { o.password = "s3cret"; }));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->info.Title, "Holiday");
  EXPECT_EQ(down->files, Contents(files));
  EXPECT_EQ(down->manifest.Files[3].Path, "photos/2024/a.jpg");
  ASSERT_TRUE(down->receipt);
  EXPECT_TRUE(down->receipt->OK);
  // The manifest hash must match across the download Receipt, the decoded manifest, and the upload
  // Receipt.
  EXPECT_EQ(down->receipt->ManifestHash, *down->manifest.Hash());
  EXPECT_EQ(down->receipt->ManifestHash, up->receipt.ManifestHash);
  EXPECT_EQ(down->receipt->Files->size(), files.size());
  EXPECT_EQ(down->round_streams, std::vector<std::uint32_t>{4});  // min(8, chunks)
  EXPECT_EQ(ts().server().stats().chunks_sent, 4u);
}

TEST_F(ServerTest, ReceiptEchoesAFailedVerification) {
  // The upload uses no password, so the download here needs none.
  auto up = Upload(ts(), SampleFiles());
  ASSERT_TRUE(up);
  auto d = Download(ts(), TokenOf(up->receipt.Link),
                    Make<DownloadOptions>([&](DownloadOptions& o) { o.report_ok = false; }));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->receipt);
  EXPECT_FALSE(d->receipt->OK);
  ASSERT_EQ(d->receipt->Files->size(), 4u);
  // File 2 is the empty file; its error still carries the report's text.
  EXPECT_EQ((*d->receipt->Files)[2].Error, "hash mismatch");
}

TEST_F(ServerTest, PublishChecksItsSources) {
  // A folder beside the data folder with a random name, so runs don't collide.
  std::string dir = ts().DataDir() + "/../pbpublish-" + RandomToken(6);
  std::filesystem::create_directories(dir);
  auto files = SampleFiles();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    paths.push_back(dir + "/" + std::to_string(i));
    // Source file i holds exactly the content of manifest file i.
    std::ofstream(paths.back(), std::ios::binary) << files[i].content;
  }
  engine::Manifest m = MakeManifest(files);
  auto link = ts().server().Publish(m, paths, {"Published", "pw", 0});
  ASSERT_TRUE(link) << link.error().message();
  auto d = Download(ts(), TokenOf(*link),
                    Make<DownloadOptions>([&](DownloadOptions& o) { o.password = "pw"; }));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->info.Title, "Published");
  EXPECT_EQ(d->files, Contents(files));

  // Changing file 0 after hashing must make Publish fail, and so must giving one path for four
  // files.
  std::ofstream(paths[0], std::ios::binary) << "changed since hashing";
  EXPECT_FALSE(ts().server().Publish(m, paths));
  EXPECT_FALSE(ts().server().Publish(m, {paths[1]}));
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, UploadLinkStandsInForTheKey) {
  auto link = ts().server().CreateUploadLink();
  ASSERT_TRUE(link) << link.error().message();
  auto files = SampleFiles();
  auto up = Upload(ts(), files,
                   Make<UploadOptions>([&](UploadOptions& o) { o.link_token = TokenOf(*link); }));
  ASSERT_TRUE(up) << up.error().message();
  auto down = Download(ts(), TokenOf(up->receipt.Link));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->files, Contents(files));

  // An unknown upload link is refused, even next to a valid key.
  auto bad = Upload(ts(), files, Make<UploadOptions>([&](UploadOptions& o) {
                      // A valid key together with an unknown link token is still refused, so the
                      // link is checked even when a key is present.
                      o.api_key = ts().APIKey();
                      o.link_token = RandomToken();
                    }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "remote error not_found: unknown upload link");
}

TEST_F(ServerTest, RepeatedUploadIsDeduplicated) {
  auto files = SampleFiles();
  // The first upload stores all four chunks.
  ASSERT_TRUE(Upload(ts(), files));
  auto again = Upload(ts(), files);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->have.size(), files.size());
  // Full bitmaps: 0x03 marks both chunks of big.bin, 0x01 the single chunk of notes.txt, and the
  // empty file has none.
  EXPECT_EQ(again->have[0], wire::Bytes{0x03});
  EXPECT_EQ(again->have[1], wire::Bytes{0x01});
  EXPECT_EQ(again->have[2], wire::Bytes{});
  EXPECT_EQ(again->chunks_sent, 0u);
  // Still 4: nothing new was received by the second upload.
  EXPECT_EQ(ts().server().stats().chunks_received, 4u);
  EXPECT_NE(again->receipt.Link, "");
  // A different transfer that shares one file gets that file's chunks for free.
  auto other = Upload(ts(), {{"x.bin", files[0].content}, {"y", "new"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->have[0], wire::Bytes{0x03});
  EXPECT_EQ(other->chunks_sent, 1u);
}

TEST_F(ServerTest, InterruptedUploadKeepsItsChunks) {
  auto files = SampleFiles();
  // A limit of 1 byte cuts the connection as soon as chunk bytes arrive.
  ts().server().SetFaults(Make<Faults>([&](Faults& o) { o.close_after_bytes = 1; }));
  EXPECT_FALSE(Upload(ts(), files));
  ts().server().SetFaults({});
  auto again = Upload(ts(), files);
  ASSERT_TRUE(again) << again.error().message();
  // Fewer than 4 sends shows that chunks stored before the cut were kept for the next upload.
  EXPECT_LT(again->chunks_sent, 4u);
  auto down = Download(ts(), TokenOf(again->receipt.Link));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->files, Contents(files));
}

TEST_F(ServerTest, DamagedUploadChunkIsAskedForAgain) {
  auto files = SampleFiles();
  auto up = Upload(ts(), files, Make<UploadOptions>([&](UploadOptions& o) {
                     // Chunk 0/1 is the 1000-byte tail of big.bin.
                     o.corrupt_once = ChunkRef{0, 1};
                   }));
  ASSERT_TRUE(up) << up.error().message();
  // The damaged chunk is rejected and naked exactly once; the resend is intact and accepted.
  EXPECT_EQ(up->naked, (std::vector<ChunkRef>{{0, 1}}));
  EXPECT_EQ(ts().server().stats().chunks_rejected, 1u);
  auto down = Download(ts(), TokenOf(up->receipt.Link));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->files, Contents(files));
}

TEST_F(ServerTest, RefusalsComeAsErrors) {
  auto files = SampleFiles();
  auto up =
      Upload(ts(), files, Make<UploadOptions>([&](UploadOptions& o) { o.password = "right"; }));
  ASSERT_TRUE(up);
  std::string token = TokenOf(up->receipt.Link);
  auto forbidden = ts().server().CreateAPIKey(true);
  ASSERT_TRUE(forbidden);

  auto bad_key =
      Upload(ts(), files, Make<UploadOptions>([&](UploadOptions& o) { o.api_key = "pbk_wrong"; }));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message().rfind("remote error unauthorized: ", 0), 0u)
      << bad_key.error().message();
  auto no_upload =
      Upload(ts(), files, Make<UploadOptions>([&](UploadOptions& o) { o.api_key = *forbidden; }));
  ASSERT_FALSE(no_upload);
  EXPECT_EQ(no_upload.error().message().rfind("remote error forbidden: ", 0), 0u);

  struct Case {
    std::string token, password, want;
  } cases[] = {
      {token, "wrong", "remote error bad_password: wrong password"},
      {token, "", "remote error bad_password: wrong password"},
      {RandomToken(), "right", "remote error not_found: unknown link"},
      {"../../keys.json", "right", "remote error not_found: unknown link"},
  };
  for (const Case& c : cases) {
    auto d = Download(ts(), c.token,
                      Make<DownloadOptions>([&](DownloadOptions& o) { o.password = c.password; }));
    ASSERT_FALSE(d) << c.token;
    EXPECT_EQ(d.error().message(), c.want) << c.token;
  }
  // After all the refusals, the right password still works.
  EXPECT_TRUE(Download(ts(), token,
                       Make<DownloadOptions>([&](DownloadOptions& o) { o.password = "right"; })));
}

TEST_F(ServerTest, ExpiredTransferIsRefused) {
  auto up = Upload(ts(), SampleFiles(),
                   Make<UploadOptions>([&](UploadOptions& o) { o.expiry_hours = 1; }));
  ASSERT_TRUE(up);
  std::string token = TokenOf(up->receipt.Link);
  ASSERT_TRUE(Download(ts(), token));
  // Move the expiry into the past as time would.
  std::string meta = ts().DataDir() + "/transfers/" + token + "/meta.json";
  std::ifstream in(meta);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto pos = text.find("\"expires_at\": ");
  ASSERT_NE(pos, std::string::npos);
  // The value starts 14 characters after the match, past "\"expires_at\": ", and runs to the next
  // comma, newline or brace.
  auto end = text.find_first_of(",\n}", pos + 14);
  // Replaces the stored number with 1, which the server must treat as past.
  text.replace(pos + 14, end - pos - 14, "1");
  std::ofstream(meta) << text;
  auto d = Download(ts(), token);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "remote error expired: this transfer has expired");
}

TEST_F(ServerTest, RestartKeepsTransfersAndKeys) {
  auto files = SampleFiles();
  auto up = Upload(ts(), files);
  ASSERT_TRUE(up);
  std::string fp = ts().Fingerprint();
  // Restart reuses the data folder, so the certificate, and with it the fingerprint, stays the
  // same.
  ASSERT_TRUE(ts().Restart());
  EXPECT_EQ(ts().Fingerprint(), fp);
  auto down = Download(ts(), TokenOf(up->receipt.Link));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->files, Contents(files));
  EXPECT_TRUE(Upload(ts(), {{"more", "data"}}));  // the key still works
}

TEST_F(ServerTest, ClientAlreadyHoldingEverythingGetsNoRound) {
  auto files = SampleFiles();
  auto up = Upload(ts(), files);
  ASSERT_TRUE(up);
  // Every chunk of the sample set marked as held: two for big.bin, one each for notes.txt and
  // a.jpg, none for the empty file.
  std::vector<wire::Bytes> all = {{0x03}, {0x01}, {}, {0x01}};
  auto d = Download(ts(), TokenOf(up->receipt.Link),
                    Make<DownloadOptions>([&](DownloadOptions& o) { o.have = all; }));
  ASSERT_TRUE(d) << d.error().message();
  // No BeginData was sent, yet the Receipt still comes.
  EXPECT_TRUE(d->round_streams.empty());
  EXPECT_TRUE(d->receipt);
  EXPECT_EQ(ts().server().stats().chunks_sent, 0u);
}

TEST_F(ServerTest, ParallelConnectionsShareOneToken) {
  auto files = SampleFiles();
  auto up = Upload(ts(), files);
  ASSERT_TRUE(up);
  std::string token = TokenOf(up->receipt.Link);
  // Connection A takes chunk 0/0 and 1/0, B the others, as a parallel download splits them.
  std::vector<wire::Bytes> a_has = {{0x02}, {0x00}, {}, {0x01}};
  std::vector<wire::Bytes> b_has = {{0x01}, {0x01}, {}, {0x00}};
  Result<DownloadResult> a = Fail("not run"), b = Fail("not run");
  {
    // The jthread is joined at the end of this block, so b is set before the asserts below.
    std::jthread second([&] {
      b = Download(ts(), token, Make<DownloadOptions>([&](DownloadOptions& o) {
                     o.have = b_has;
                     o.partial = true;
                   }));
    });
    a = Download(ts(), token, Make<DownloadOptions>([&](DownloadOptions& o) { o.have = a_has; }));
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Together the two connections received each of the four chunks exactly once.
  EXPECT_EQ(a->chunks.size() + b->chunks.size(), 4u);
  EXPECT_FALSE(b->receipt);
  EXPECT_TRUE(a->receipt);
  EXPECT_EQ(ts().server().stats().partial_reports, 1u);
  EXPECT_EQ(ts().server().stats().final_reports, 1u);
}

// ------------------------------------------------------------------ faults

class FaultTest : public ServerTest {
 protected:
  // Each fault test starts with the sample set already uploaded, and with its token.
  void SetUp() override {
    ServerTest::SetUp();
    files_ = SampleFiles();
    auto up = Upload(ts(), files_);
    ASSERT_TRUE(up) << up.error().message();
    token_ = TokenOf(up->receipt.Link);
  }
  std::vector<TestFile> files_;
  std::string token_;
};

TEST_F(FaultTest, CorruptChunkIsSentDamagedOnceThenRepaired) {
  ts().server().SetFaults(Make<Faults>([&](Faults& o) { o.corrupt_chunk = ChunkRef{0, 1}; }));
  auto d = Download(ts(), token_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->bad_hashes, 1u);
  // Two rounds: the damaged chunk is dropped in the first and sent intact in the second.
  EXPECT_EQ(d->round_streams.size(), 2u);
  EXPECT_EQ(d->files, Contents(files_));
}

TEST_F(FaultTest, EndStreamBeforeChunkLeavesItForTheNextRound) {
  ts().server().SetFaults(Make<Faults>([&](Faults& o) { o.end_stream_before = ChunkRef{1, 0}; }));
  auto d = Download(ts(), token_);
  ASSERT_TRUE(d) << d.error().message();
  // The ended stream leaves 1/0 unsent; the next round uses one stream for that single chunk.
  EXPECT_EQ(d->round_streams, (std::vector<std::uint32_t>{4, 1}));
  EXPECT_EQ(d->files, Contents(files_));
}

TEST_F(FaultTest, ErrorInsteadOfAMessage) {
  ts().server().SetFaults(
      Make<Faults>([&](Faults& o) { o.error_instead_of = MsgType::kTransferInfo; }));
  auto d = Download(ts(), token_);
  ASSERT_FALSE(d);
  // This error arrives where TransferInfo is expected, so it is not wrapped; the next download
  // succeeds because the fault fires once.
  EXPECT_EQ(d.error().message(), "remote error injected: injected fault");
  EXPECT_TRUE(Download(ts(), token_));  // once only

  ts().server().SetFaults(
      Make<Faults>([&](Faults& o) { o.error_instead_of = MsgType::kBeginData; }));
  d = Download(ts(), token_);
  ASSERT_FALSE(d);
  // SetFaults re-arms the fault; here it hits the BeginData, so the message carries the "begin
  // data: " prefix.
  EXPECT_EQ(d.error().message(), "begin data: remote error injected: injected fault");

  ts().server().SetFaults(
      Make<Faults>([&](Faults& o) { o.error_instead_of = MsgType::kOfferAccepted; }));
  auto up = Upload(ts(), files_);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "remote error injected: injected fault");

  ts().server().SetFaults(Make<Faults>([&](Faults& o) { o.error_instead_of = MsgType::kReceipt; }));
  // Different content from the fixture, so this upload sends new chunks before the Receipt is due.
  up = Upload(ts(), {{"fresh", "bytes"}});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "remote error injected: injected fault");
}

TEST_F(FaultTest, CloseAfterBytesCutsTheConnectionOnce) {
  // The first download is cut after 1000 chunk bytes; the fault is then spent.
  ts().server().SetFaults(Make<Faults>([&](Faults& o) { o.close_after_bytes = 1000; }));
  auto d = Download(ts(), token_);
  ASSERT_FALSE(d);
  auto again = Download(ts(), token_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->files, Contents(files_));
}

TEST_F(FaultTest, StallDelaysTheChosenMessage) {
  ts().server().SetFaults(
      Make<Faults>([&](Faults& o) { o.stall = std::chrono::milliseconds(400); }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Download(ts(), token_));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(FaultTest, StreamsPerRoundIsAnnouncedAndOpened) {
  struct Case {
    std::uint32_t streams;
    std::vector<std::uint32_t> rounds;
  } cases[] = {
      {1, {1}},
      {3, {3}},
      {20, {20}},   // more streams than chunks: the extra ones end empty
      {0, {0, 4}},  // an empty round, then the default
  };
  // SetFaults before each case re-arms the fault for that download.
  for (const Case& c : cases) {
    ts().server().SetFaults(Make<Faults>([&](Faults& o) { o.streams_per_round = c.streams; }));
    auto d = Download(ts(), token_);
    ASSERT_TRUE(d) << c.streams << ": " << d.error().message();
    EXPECT_EQ(d->round_streams, c.rounds) << c.streams;
    EXPECT_EQ(d->files, Contents(files_));
  }
}

TEST_F(FaultTest, MaxChunksPerStreamForcesMoreRounds) {
  ts().server().SetFaults(Make<Faults>([&](Faults& o) {
    o.streams_per_round = 1;
    o.max_chunks_per_stream = 1;
  }));
  auto d = Download(ts(), token_);
  ASSERT_TRUE(d) << d.error().message();
  // One stream carrying one chunk per round gives one round for each of the four chunks.
  EXPECT_EQ(d->round_streams, (std::vector<std::uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(d->files, Contents(files_));
}

TEST_F(FaultTest, NakChunksAsksForThemAgainOnUpload) {
  // Seed 7 makes big.bin and a.jpg new to the server, while notes.txt stays the same as the
  // fixture's.
  auto files = SampleFiles(7);
  ts().server().SetFaults(Make<Faults>([&](Faults& o) {
    o.nak_chunks = {ChunkRef{0, 0}, ChunkRef{3, 0}};
  }));
  auto up = Upload(ts(), files);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->naked.size(), 2u);
  EXPECT_EQ(up->chunks_sent, 5u);  // notes.txt is held already; two are sent twice
  auto d = Download(ts(), TokenOf(up->receipt.Link));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->files, Contents(files));
}

// --------------------------------------------------------------- bad input

// FirstAnswer sends the given frames on a fresh control stream and gives the
// code of the Error the server answers with, after any HelloOK and OfferAccepted.
std::string FirstAnswer(TestServer& ts, const std::vector<std::pair<MsgType, cbor::Bytes>>& msgs) {
  // The frames are written back to back without waiting for answers; HelloOK and OfferAccepted
  // answers are skipped.
  auto c = Connect(ts);
  if (!c) return "connect failed";
  for (auto& [t, body] : msgs) (void)wire::WriteFrame(*(*c)->ctrl, t, body);
  auto raw = wire::ReadMsg(*(*c)->ctrl);
  while (raw && (raw->type == static_cast<std::uint8_t>(MsgType::kHelloOK) ||
                 raw->type == static_cast<std::uint8_t>(MsgType::kOfferAccepted))) {
    raw = wire::ReadMsg(*(*c)->ctrl);
  }
  if (!raw) return "read: " + raw.error().message();
  // Any answer of a type other than 10 is reported as "type N"; otherwise its body is decoded as
  // an ErrorMsg and its code returned.
  if (raw->type != 10) return "type " + std::to_string(raw->type);
  wire::ErrorMsg e;
  (void)wire::Decode(raw->body, e);
  return e.Code;
}

template <class R>
cbor::Bytes Body(const R& r) {
  // CBOR-encodes a message body alone, so a test can frame it under any message type.
  cbor::Writer w;
  wire::Encode(w, r);
  return w.Take();
}

TEST_F(FaultTest, BadInputGetsAnErrorAndTheServerKeepsServing) {
  wire::Hello up_hello;
  up_hello.APIKey = ts().APIKey();
  wire::Hello v2 = up_hello;
  v2.Version = 2;
  struct Case {
    const char* name;
    std::vector<std::pair<MsgType, cbor::Bytes>> msgs;
    std::string want;
  } cases[] = {
      {"offer first", {{MsgType::kOffer, Body(wire::Offer{{1, 2}, "", 0, ""})}}, "bad_request"},
      {"hello body garbage", {{MsgType::kHello, {0xff}}}, "bad_request"},
      {"version 2", {{MsgType::kHello, Body(v2)}}, "unsupported_version"},
      {"no credentials", {{MsgType::kHello, Body(wire::Hello{})}}, "unauthorized"},
      {"bad manifest",
       {{MsgType::kHello, Body(up_hello)}, {MsgType::kOffer, Body(wire::Offer{{1, 2}, "", 0, ""})}},
       "bad_manifest"},
      {"too many upload streams",
       {{MsgType::kHello, Body(up_hello)},
        {MsgType::kOffer, Body(wire::Offer{*MakeManifest({{"f", "abc"}}).Encode(), "", 0, ""})},
        {MsgType::kBeginData, Body(wire::BeginData{33})}},
       "bad_request"},
      {"no upload streams for missing chunks",
       {{MsgType::kHello, Body(up_hello)},
        {MsgType::kOffer, Body(wire::Offer{*MakeManifest({{"g", "abcd"}}).Encode(), "", 0, ""})},
        {MsgType::kBeginData, Body(wire::BeginData{0})}},
       "bad_request"},
      {"wrong order",
       {{MsgType::kHello, Body(up_hello)}, {MsgType::kBeginData, Body(wire::BeginData{1})}},
       "bad_request"},
  };
  // Each case runs on its own connection; the server must answer each with an Error of the given
  // code.
  for (const Case& c : cases) EXPECT_EQ(FirstAnswer(ts(), c.msgs), c.want) << c.name;

  // A chunk header naming a file that does not exist.
  {
    auto c = Connect(ts());
    ASSERT_TRUE(c);
    quic::Stream& ctrl = *(*c)->ctrl;
    engine::Manifest m = MakeManifest({{"f", "abc"}});
    ASSERT_TRUE(wire::WriteMsg(ctrl, up_hello));
    wire::HelloOK ok;
    ASSERT_TRUE(wire::Expect(ctrl, ok));
    ASSERT_TRUE(wire::WriteMsg(ctrl, wire::Offer{*m.Encode(), "", 0, ""}));
    wire::OfferAccepted acc;
    ASSERT_TRUE(wire::Expect(ctrl, acc));
    ASSERT_TRUE(wire::WriteMsg(ctrl, wire::BeginData{1}));
    auto s = (*c)->conn->OpenStream();
    ASSERT_TRUE(s);
    // The largest 32-bit file index must be refused on the control stream, with the index in the
    // message.
    ASSERT_TRUE(wire::WriteMsg(**s, wire::ChunkHeader{4294967295u, 0, 3}));
    wire::ChunkAck ack;
    auto st = wire::Expect(ctrl, ack);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remote error bad_request: file index 4294967295 out of range");
  }
  // A download client that names chunks that do not exist.
  {
    auto c = Connect(ts());
    ASSERT_TRUE(c);
    quic::Stream& ctrl = *(*c)->ctrl;
    wire::Hello h;
    h.LinkToken = token_;
    ASSERT_TRUE(wire::WriteMsg(ctrl, h));
    wire::HelloOK ok;
    wire::TransferInfo info;
    ASSERT_TRUE(wire::Expect(ctrl, ok));
    ASSERT_TRUE(wire::Expect(ctrl, info));
    // Bitmaps marking every chunk as held, so no round is due before the ChunkNak.
    std::vector<wire::Bytes> all = {{0x03}, {0x01}, {}, {0x01}};
    ASSERT_TRUE(wire::WriteMsg(ctrl, wire::HaveBitmaps{all}));
    // File 2 is the empty file, so ref 2/0 names no chunk.
    ASSERT_TRUE(wire::WriteMsg(ctrl, wire::ChunkNak{std::vector<ChunkRef>{{2, 0}}, "x"}));
    wire::BeginData bd;
    auto st = wire::Expect(ctrl, bd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remote error bad_request: bad chunk ref 2/0");
  }
  // A frame with a broken length.
  {
    auto c = Connect(ts());
    ASSERT_TRUE(c);
    // The first four bytes give a frame length of 4294967295, which the server refuses.
    std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    ASSERT_TRUE((*c)->ctrl->Write(junk));
    wire::HelloOK ok;
    auto st = wire::Expect(*(*c)->ctrl, ok);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "remote error bad_request: bad frame: invalid frame length 4294967295");
  }
  // After all the bad input, a normal download still succeeds.
  auto d = Download(ts(), token_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->files, Contents(files_));
}

// --------------------------------------------------------------- HTTPS

long KeyCheckStatus(TestServer& ts, const std::string& key) {
  CURL* c = curl_easy_init();
  // The HTTPS key check goes to the same port as QUIC.
  std::string url = "https://127.0.0.1:" + std::to_string(ts.Port()) + "/api/v1/recipients";
  std::string auth = "Authorization: Bearer " + key;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Trusting only the server's own certificate file checks that HTTPS uses the same certificate.
  curl_easy_setopt(c, CURLOPT_CAINFO, ts.CertFile().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // Bypasses any proxy from the environment, so the request goes straight to the local server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  long status = -1;
  // Stays -1 when the request fails, so a transport failure never looks like a status.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

TEST_F(ServerTest, HTTPSKeyCheckOnTheSamePortAndCertificate) {
  // A known key gives 200, an unknown one 401, and a forbidden one 403.
  EXPECT_EQ(KeyCheckStatus(ts(), ts().APIKey()), 200);
  EXPECT_EQ(KeyCheckStatus(ts(), "pbk_nope"), 401);
  auto forbidden = ts().server().CreateAPIKey(true);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(KeyCheckStatus(ts(), *forbidden), 403);
}

}  // namespace
}  // namespace pb::server

#include "client/send.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/link.h"
#include "client/send_list.h"
#include "client/send_queue.h"
#include "engine/build_manifest.h"
#include "engine/chunk_pool.h"
#include "engine/hasher.h"
#include "engine/reader.h"
#include "quic/quic.h"
#include "wire/frame.h"

namespace pb::client {

namespace {

constexpr int kDefaultStreams = 8;
constexpr int kMaxStreams = 32;
constexpr std::size_t kQueueCapacity = 256;
// Long enough for slow (sanitizer) builds; the wait ends as soon as every worker is done.
constexpr std::chrono::seconds kEndGrace{10};

int ClampStreams(int n) {
  if (n < 1) return kDefaultStreams;
  if (n > kMaxStreams) return kMaxStreams;
  return n;
}

// Session is the state of one upload's data phase, shared by the caller's
// thread, the feeder, the control-stream reader and the workers. Fields other
// than the atomics, the queue and the error slots are fixed before the threads
// start; the reader's outcome is read only after the reader was joined.
struct Session {
  Session(const engine::Manifest& m, const std::vector<std::string>& src, quic::Connection& c,
          quic::Stream& ctl, const SendOptions& o, std::stop_token st, SendList l)
      : manifest(m),
        sources(src),
        conn(c),
        control(ctl),
        opts(o),
        caller(std::move(st)),
        streams(o.Streams),
        list(std::move(l)),
        worker_errors(static_cast<std::size_t>(o.Streams)) {}

  const engine::Manifest& manifest;
  const std::vector<std::string>& sources;
  quic::Connection& conn;
  quic::Stream& control;
  const SendOptions& opts;
  std::stop_token caller;
  int streams = 0;
  SendList list;

  std::stop_source internal;
  ChunkQueue queue{kQueueCapacity};
  std::atomic<std::int64_t> acked{0};
  std::atomic<std::int64_t> rerequested{0};

  // Set by the reader before it cancels the internal token when a receipt
  // ended an upload that sent chunks: the workers then wait for the server
  // to end their streams (pumpStream).
  std::atomic<bool> await_stream_ends{false};

  // Written by the reader before it ends.
  std::optional<wire::Receipt> receipt;
  std::optional<Error> reader_error;

  // The worker error queue: one slot per worker, filled in the order the
  // errors are queued, so putting never waits and needs no lock.
  std::vector<std::optional<Error>> worker_errors;
  std::atomic<std::size_t> worker_errors_queued{0};

  // Cancelled covers the window in which the caller's token has fired but its
  // hooks have not yet reached the internal token: errors caused by that
  // cancellation are dropped like every other error after cancellation.
  bool Cancelled() const { return internal.stop_requested() || caller.stop_requested(); }

  TransferStats Stats() const {
    TransferStats s;
    s.Phase = "sending";
    s.Streams = streams;
    s.Round = 1;
    s.ChunksDone = 0;
    s.ChunksTotal = static_cast<std::int64_t>(list.refs.size());
    s.ReRequested = rerequested.load();
    return s;
  }
};

// CheckRef refuses references that name no file of the manifest, and, for an
// acknowledgement, no chunk of that file. A server that does so is broken;
// ending the upload with an error beats guessing what it meant, and keeps a
// bad index from ever reaching the manifest or the source paths. A re-request
// for a chunk past the end of a real file goes through: reading it fails with
// "read %s chunk %d: %w" like any other unreadable chunk.
Status CheckRef(const engine::Manifest& m, const wire::ChunkRef& ref, bool need_chunk) {
  if (ref.File < m.Files.size() &&
      (!need_chunk || ref.Chunk < engine::NumChunks(m.Files[ref.File].Size))) {
    return {};
  }
  return Fail("server named file " + std::to_string(ref.File) + " chunk " +
              std::to_string(ref.Chunk) + ", which is not part of the transfer");
}

// Feeder puts the send list into the queue, in order, until done or cancelled.
void feed(Session& s) {
  auto st = s.internal.get_token();
  for (const auto& ref : s.list.refs) {
    if (!s.queue.Put(ref, st)) return;
  }
}

// readControl runs the control-stream reader and records its outcome.
void readControl(Session& s) {
  auto st = s.internal.get_token();
  for (;;) {
    auto msg = wire::ReadMsg(s.control);
    if (!msg) {
      s.reader_error = Error::Wrap("control stream", std::move(msg.error()));
      return;
    }
    switch (static_cast<wire::MsgType>(msg->type)) {
      case wire::MsgType::kChunkAck: {
        wire::ChunkAck ack;
        if (auto d = wire::Decode(msg->body, ack); !d) {
          s.reader_error = std::move(d.error());
          return;
        }
        if (ack.Refs) {
          for (const auto& ref : *ack.Refs) {
            if (auto c = CheckRef(s.manifest, ref, true); !c) {
              s.reader_error = std::move(c.error());
              return;
            }
            s.acked += engine::ChunkLen(s.manifest.Files[ref.File].Size, ref.Chunk);
          }
        }
        if (s.opts.SendProgress) s.opts.SendProgress(s.acked.load(), s.list.bytes);
        break;
      }
      case wire::MsgType::kChunkNak: {
        wire::ChunkNak nak;
        if (auto d = wire::Decode(msg->body, nak); !d) {
          s.reader_error = std::move(d.error());
          return;
        }
        const auto refs = nak.Refs.value_or(std::vector<wire::ChunkRef>{});
        for (const auto& ref : refs) {
          if (auto c = CheckRef(s.manifest, ref, false); !c) {
            s.reader_error = std::move(c.error());
            return;
          }
        }
        s.rerequested += static_cast<std::int64_t>(refs.size());
        if (s.opts.Stats) s.opts.Stats(s.Stats());
        for (const auto& ref : refs) {
          // Cancelled while the queue was full: the session is ending anyway.
          if (!s.queue.Put(ref, st)) return;
        }
        break;
      }
      case wire::MsgType::kReceipt: {
        wire::Receipt r;
        if (auto d = wire::Decode(msg->body, r); !d) {
          s.reader_error = std::move(d.error());
        } else {
          s.receipt = std::move(r);
          s.await_stream_ends = !s.list.refs.empty();
        }
        return;
      }
      case wire::MsgType::kError: {
        wire::ErrorMsg e;
        if (!wire::Decode(msg->body, e)) e = {};
        s.reader_error = Error("server error " + e.Code + ": " + e.Message);
        return;
      }
      default:
        break;  // HelloOK, BeginData and unknown types are not for this phase
    }
  }
}

Status sendChunk(quic::Stream& stream, const wire::ChunkRef& ref,
                 std::span<const std::uint8_t> data) {
  wire::ChunkHeader h;
  h.File = ref.File;
  h.Chunk = ref.Chunk;
  h.Length = static_cast<std::uint32_t>(data.size());
  if (auto w = wire::WriteMsg(stream, h); !w) return w;
  return stream.Write(data);
}

// pumpChunks takes references until cancelled and writes each chunk on the
// stream. It keeps one source file open and reopens only when the file index
// changes; the send list is in file order, so that is rare.
Status pumpChunks(std::stop_token st, quic::Stream& stream, const engine::Manifest& m,
                  const std::vector<std::string>& sources, ChunkQueue& queue,
                  std::span<std::uint8_t> buf) {
  std::optional<engine::FileReader> file;
  std::uint32_t open_index = 0;
  for (;;) {
    auto ref = queue.Take(st);
    if (!ref) return {};
    // The reader lets only references to manifest files into the queue.
    const auto& entry = m.Files[ref->File];
    if (!file || open_index != ref->File) {
      file.reset();
      auto f = engine::FileReader::Open(sources[ref->File]);
      if (!f) return Fail(std::move(f.error()));
      file.emplace(std::move(*f));
      open_index = ref->File;
    }
    auto chunk = engine::ReadChunk(*file, entry.Size, ref->Chunk, buf);
    if (!chunk) {
      return Wrapped("read " + entry.Path + " chunk " + std::to_string(ref->Chunk),
                     std::move(chunk.error()));
    }
    if (auto w = sendChunk(stream, *ref, *chunk); !w) return w;
  }
}

// awaitPeerEnd waits until the server has ended its side of a data stream,
// discarding anything it sent there. The server ends its side once it has
// taken the stream, so this tells that the stream reached it; a closed
// connection ends the wait too.
void awaitPeerEnd(quic::Stream& stream) {
  std::uint8_t sink[64];
  for (;;) {
    auto n = stream.Read(sink);
    if (!n || *n == 0) return;
  }
}

// pumpStream is the body of one data-stream worker: it opens its stream,
// borrows one pool buffer for its whole life and sends chunks from the queue
// until the internal token is cancelled. Data flows only from the client; the
// sending direction is closed on every way out. Once a receipt has ended an
// upload that sent chunks (await_peer_end), the worker also waits for the
// server to end the stream: the transport sends its close at once and drops
// stream ends still queued, so a server could otherwise miss the end of a
// stream that carried nothing.
Status pumpStream(std::stop_token st, quic::Connection& conn, const engine::Manifest& m,
                  const std::vector<std::string>& sources, ChunkQueue& queue,
                  const std::atomic<bool>& await_peer_end) {
  // Every announced stream is opened, even when a receipt has already ended
  // the phase: the server counts on exactly the number in BeginData. Only a
  // closed connection (cancel, failure) stops the open.
  auto stream = conn.OpenStream();
  if (!stream) return Fail(std::move(stream.error()));
  Status result;
  {
    engine::ChunkBufLease buf;
    result = pumpChunks(st, **stream, m, sources, queue, buf.get());
  }
  // A failure here only means the connection is already gone.
  bool ended = (*stream)->CloseWrite().has_value();
  if (result && ended && await_peer_end.load()) awaitPeerEnd(**stream);
  return result;
}

// runDataPhase starts the feeder, the reader and the workers, waits for them
// all and decides the outcome.
//
// How the phase ends: a cancelled caller closes the connection ("canceled")
// and a failed worker closes it too, which wakes every blocked read and
// write at once. When the reader ends by itself (receipt, server error) the
// connection stays up while the workers end their streams cleanly, so the
// server sees every data stream, even one that carried nothing. A worker
// still busy after kEndGrace is woken by the close.
Result<wire::Receipt> runDataPhase(Session& s) {
  std::stop_callback follow_caller(s.caller, [&s] { s.internal.request_stop(); });

  std::mutex mu;  // guards running, for the waits below
  std::condition_variable_any changed;
  int running = s.streams;

  {
    std::jthread feeder([&s] { feed(s); });
    std::jthread reader([&s] {
      readControl(s);
      s.internal.request_stop();
    });
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(s.streams));
    for (int i = 0; i < s.streams; ++i) {
      workers.emplace_back([&] {
        auto st = pumpStream(s.internal.get_token(), s.conn, s.manifest, s.sources, s.queue,
                             s.await_stream_ends);
        if (!st && !s.Cancelled()) {
          s.worker_errors[s.worker_errors_queued++] = std::move(st.error());
          s.internal.request_stop();
          s.conn.Close(0, "");
        }
        {
          std::lock_guard l(mu);
          --running;
        }
        changed.notify_all();
      });
    }

    {
      std::unique_lock l(mu);
      // The data phase ends only through the internal token.
      changed.wait(l, s.internal.get_token(), [] { return false; });
      if (!changed.wait_for(l, kEndGrace, [&] { return running == 0; })) {
        l.unlock();
        s.conn.Close(0, s.caller.stop_requested() ? "canceled" : "");
      }
    }
    for (auto& w : workers) w.join();
    reader.join();
    // The feeder is nobody's to wait for, but it must not outlive the session.
    feeder.join();
  }

  if (s.receipt) return std::move(*s.receipt);
  for (auto& e : s.worker_errors) {
    if (e) return Fail(std::move(*e));
  }
  if (s.reader_error) return Fail(std::move(*s.reader_error));
  return Fail("connection closed before receipt");
}

// Handshake runs the control-stream conversation up to BeginData and gives
// the server's OfferAccepted.
Result<wire::OfferAccepted> handshake(quic::Stream& control, const SendOptions& o,
                                      const std::string& token, const wire::Bytes& manifest) {
  wire::Hello hello;
  hello.Version = 1;
  hello.APIKey = o.APIKey;
  hello.LinkToken = token;
  if (auto w = wire::WriteMsg(control, hello); !w) return Fail(std::move(w.error()));
  wire::HelloOK ok;
  if (auto r = wire::Expect(control, ok); !r) return Fail(std::move(r.error()));

  wire::Offer offer;
  offer.Manifest = manifest;
  offer.Title = o.Title;
  offer.ExpiryHours = o.ExpiryHours;
  offer.Password = o.Password;
  if (auto w = wire::WriteMsg(control, offer); !w) return Fail(std::move(w.error()));
  wire::OfferAccepted accepted;
  if (auto r = wire::Expect(control, accepted); !r) return Fail(std::move(r.error()));
  return accepted;
}

}  // namespace

Result<wire::Receipt> Send(std::stop_token st, const std::vector<std::string>& paths,
                           SendOptions opts) {
  opts.Streams = ClampStreams(opts.Streams);

  std::string token;
  if (!opts.UploadLink.empty()) {
    auto link = ParseLink(opts.UploadLink);
    if (!link) return Fail(std::move(link.error()));
    opts.Server = link->Addr;
    token = link->Token;
  }

  // Hashing does not watch the token; a cancellation takes effect at the dial.
  auto built = engine::BuildManifest(paths, opts.HashProgress);
  if (!built) return Fail(std::move(built.error()));
  auto encoded = built->manifest.Encode();
  if (!encoded) return Fail(std::move(encoded.error()));

  auto tls = quic::clientTLS(opts.PinSHA256);
  if (!tls) return Fail(std::move(tls.error()));
  auto dialed = quic::Dial(opts.Server, *tls, quic::QUICConfig(), st);
  if (!dialed) return Wrapped("dial " + opts.Server, std::move(dialed.error()));
  std::shared_ptr<quic::Connection> conn = std::move(*dialed);

  // Declared after conn so that it is removed first; the close below then
  // runs on every way out.
  struct CloseAtEnd {
    quic::Connection& c;
    ~CloseAtEnd() { c.Close(0, ""); }
  } close_at_end{*conn};
  std::stop_callback cancel_watch(st, [&conn] { conn->Close(0, "canceled"); });

  auto control = conn->OpenStream(st);
  if (!control) return Fail(std::move(control.error()));
  auto accepted = handshake(**control, opts, token, *encoded);
  if (!accepted) return Fail(std::move(accepted.error()));

  Session s(built->manifest, built->paths, *conn, **control, opts, st,
            BuildSendList(built->manifest, accepted->HaveBitmaps));
  if (opts.Stats) opts.Stats(s.Stats());

  wire::BeginData begin;
  begin.Streams = static_cast<std::uint32_t>(s.streams);
  if (auto w = wire::WriteMsg(**control, begin); !w) return Fail(std::move(w.error()));

  return runDataPhase(s);
}

}  // namespace pb::client

// The upload conversation: Hello (API key or upload link), Offer, OfferAccepted with the
// chunks already held, BeginData, chunks on client-opened streams, ChunkAck /
// ChunkNak, and a Receipt with the share link once every chunk is stored.
#include <ctime>
#include <thread>
#include <vector>

#include "engine/bitmap.h"
#include "engine/chunk_pool.h"
#include "engine/hasher.h"
#include "server/event_queue.h"
#include "server/secrets.h"
#include "server/session.h"

namespace pb::server {

// RunUpload runs its steps in a fixed order on the calling thread: check the Hello, answer the
// Offer with what the chunk pool already holds, read BeginData, then drain one EventQueue fed by
// an acceptor thread, one reader thread per accepted data stream and a control-stream watcher, and
// finally store the transfer and send the Receipt. Each failure ends the method at once, most of
// them through Refuse.
void Session::RunUpload(const wire::Hello& hello) {
  // An upload link stands in for the API key; an unknown one is refused
  // even when a valid key comes with it.
  if (!hello.LinkToken.empty()) {
    // Only kValid passes; a link that checks as forbidden gets the same not_found answer as an
    // unknown one.
    if (core_.upload_links.Check(hello.LinkToken) != KeyCheck::kValid) {
      return Refuse("not_found", "unknown upload link");
    }
  } else {
    switch (core_.keys.Check(hello.APIKey)) {
      case KeyCheck::kUnknown:
        return Refuse("unauthorized", "invalid API key");
      case KeyCheck::kForbidden:
        return Refuse("forbidden", "this API key may not upload");
      case KeyCheck::kValid:
        break;
    }
  }
  // Used after a Send on the control stream fails: it ends the server's direction of that stream,
  // lingers, then closes the connection with the protocol close code instead of answering.
  auto failed_send = [&] {
    (void)ctrl_->CloseWrite();
    Linger(kErrorLinger);
    conn_->Close(kCloseProtocol, "");
  };
  if (!Send(wire::HelloOK{kServerVersion})) return failed_send();

  auto offer = ReadRecord<wire::Offer>();
  // A failed read returns without any further message from this method.
  if (!offer) return;
  auto m = engine::DecodeManifest(offer->Manifest);
  if (!m) return Refuse("bad_manifest", m.error().message());

  const std::size_t files = m->Files.size();
  // held[i] gets one bit per chunk of file i, and missing counts the chunks, across all files,
  // that the pool lacks. A file of three chunks whose first hash the pool has gets bit 0 set and
  // adds 2 to missing.
  std::vector<engine::Bitmap> held(files);
  std::size_t missing = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const engine::FileEntry& f = m->Files[i];
    std::size_t n = engine::NumChunks(f.Size);
    // A file with chunks must carry exactly one hash per chunk; an empty file (n == 0) may leave
    // ChunkHashes unset, which is why it is dereferenced only inside the k loop.
    if (n > 0 && (!f.ChunkHashes || f.ChunkHashes->size() != n)) {
      return Refuse("bad_manifest", "file " + std::to_string(i) + ": chunk hashes do not match");
    }
    held[i] = engine::NewBitmap(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (core_.chunks.Has((*f.ChunkHashes)[k])) {
        held[i].Set(k);
      } else {
        ++missing;
      }
    }
  }
  wire::OfferAccepted accepted;
  accepted.TransferID = m->TransferID;
  accepted.HaveBitmaps.emplace();
  // One bitmap per file, in manifest order, matching the indices that ChunkHeader.File uses later.
  for (const auto& b : held) accepted.HaveBitmaps->push_back(b.bytes());
  if (!Send(accepted)) return failed_send();

  auto begin = ReadRecord<wire::BeginData>();
  if (!begin) return;
  if (begin->Streams > kMaxUploadStreams) {
    return Refuse("bad_request",
                  "at most " + std::to_string(kMaxUploadStreams) + " data streams are allowed");
  }
  // Zero streams are accepted only when nothing is missing; then no thread starts and the event
  // loop below is skipped.
  if (missing > 0 && begin->Streams == 0) {
    return Refuse("bad_request", "chunks are missing but no data stream was announced");
  }

  EventQueue events;
  // threads_mu guards readers, which the acceptor thread appends to while the Joiner may be
  // joining them.
  std::mutex threads_mu;
  std::vector<std::jthread> readers;
  std::jthread acceptor, watcher;
  // Every thread of the data phase ends once the connection is closed; the
  // guard closes it and joins them on every way out.
  struct Joiner {
    Session* s;
    std::mutex& mu;
    std::vector<std::jthread>& readers;
    std::jthread& acceptor;
    std::jthread& watcher;
    // Declared after the queue, mutex and thread slots its threads use, so this destructor runs
    // before they go away. Closing the connection first unblocks AcceptStream and every ReadMsg;
    // joining the acceptor before taking threads_mu means no reader can be added while the list is
    // being joined.
    ~Joiner() {
      s->conn_->Close(kCloseOK, "");
      if (acceptor.joinable()) acceptor.join();
      if (watcher.joinable()) watcher.join();
      std::lock_guard lock(mu);
      for (auto& t : readers) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{this, threads_mu, readers, acceptor, watcher};

  const engine::Manifest& manifest = *m;
  // Each reader loops over the frames of one data stream: a ChunkHeader frame, then exactly Length
  // raw bytes. Header problems push kFail and stop the stream; a good header whose data fails its
  // hash is naked, and the loop goes on with the next frame.
  auto read_stream = [this, &manifest, &events](std::shared_ptr<quic::Stream> s) {
    std::vector<std::uint8_t> buf;
    for (;;) {
      auto raw = wire::ReadMsg(*s);
      if (!raw) {
        // A clean end between chunks is normal; a broken frame is the client's fault.
        bool ended = raw.error().Is(ErrorKind::kEOF) || conn_->CloseState().closed;
        if (!ended) {
          events.Push(
              {Event::Kind::kFail, {}, "bad_request", "data stream: " + raw.error().message()});
        }
        break;
      }
      if (raw->type != static_cast<std::uint8_t>(wire::MsgType::kChunkHeader)) {
        events.Push({Event::Kind::kFail,
                     {},
                     "bad_request",
                     "unexpected message " + std::to_string(raw->type) + " on data stream"});
        break;
      }
      wire::ChunkHeader h;
      if (auto st = wire::Decode(raw->body, h); !st) {
        events.Push(
            {Event::Kind::kFail, {}, "bad_request", "bad chunk header: " + st.error().message()});
        break;
      }
      if (h.File >= manifest.Files.size()) {
        events.Push({Event::Kind::kFail,
                     {},
                     "bad_request",
                     "file index " + std::to_string(h.File) + " out of range"});
        break;
      }
      const engine::FileEntry& f = manifest.Files[h.File];
      // The length must equal what ChunkLen gives for that chunk of the file's size, so the client
      // cannot choose how many bytes follow.
      if (h.Chunk >= engine::NumChunks(f.Size) ||
          static_cast<std::int64_t>(h.Length) != engine::ChunkLen(f.Size, h.Chunk)) {
        events.Push({Event::Kind::kFail,
                     {},
                     "bad_request",
                     "bad chunk ref " + std::to_string(h.File) + "/" + std::to_string(h.Chunk)});
        break;
      }
      if (buf.empty()) buf.resize(static_cast<std::size_t>(engine::kChunkSize));
      std::span<std::uint8_t> data(buf.data(), h.Length);
      if (!ReadFull(*s, data)) break;  // the client's stream or connection broke off
      wire::ChunkRef ref{h.File, h.Chunk};
      const engine::Digest& want = (*f.ChunkHashes)[h.Chunk];
      if (engine::HashChunk(data) != want) {
        core_.counters.chunks_rejected++;
        events.Push({Event::Kind::kNak, ref, {}, {}});
        continue;
      }
      // When TakeNak returns true for this ref, a chunk whose hash matched is naked anyway and not
      // stored.
      if (core_.faults.TakeNak(ref)) {
        events.Push({Event::Kind::kNak, ref, {}, {}});
        continue;
      }
      if (auto st = core_.chunks.Put(want, data); !st) {
        events.Push({Event::Kind::kFail, {}, "internal", "the server could not store a chunk"});
        break;
      }
      core_.counters.chunks_received++;
      events.Push({Event::Kind::kAck, ref, {}, {}});
      // A true result from CountChunkBytes ends this reader after the chunk has been acked.
      if (CountChunkBytes(h.Length)) break;
    }
    // Pushed on every way out of the loop; the main loop counts these against the announced
    // streams.
    events.Push({Event::Kind::kStreamDone, {}, {}, {}});
  };

  const std::uint32_t streams = begin->Streams;
  if (missing > 0) {
    acceptor = std::jthread(
        [this, streams, &events, &threads_mu, &readers, read_stream](std::stop_token st) {
          // Accepts exactly `streams` data streams; a failed accept is reported as kControlEnded,
          // which ends the upload without a reply.
          for (std::uint32_t i = 0; i < streams; ++i) {
            auto s = conn_->AcceptStream(st);
            if (!s) {
              events.Push({Event::Kind::kControlEnded, {}, {}, {}});
              return;
            }
            core_.counters.data_streams_accepted++;
            // The server never writes here; ending its direction now lets the
            // stream close fully once the client is done, returning its credit.
            (void)(*s)->CloseWrite();
            std::lock_guard lock(threads_mu);
            readers.emplace_back(read_stream, std::move(*s));
          }
        });
    // The watcher reads one control message: any message during the upload is a protocol error,
    // and an end of the stream means the client left.
    watcher = std::jthread([this, &events] {
      auto raw = wire::ReadMsg(*ctrl_);
      if (raw) {
        events.Push({Event::Kind::kFail,
                     {},
                     "bad_request",
                     "unexpected message " + std::to_string(raw->type) + " during the upload"});
      } else {
        events.Push({Event::Kind::kControlEnded, {}, {}, {}});
      }
    });
  }

  std::uint32_t streams_done = 0;
  while (missing > 0) {
    std::vector<wire::ChunkRef> acks, naks;
    // Each round drains what arrived within up to 200 ms and answers it with at most one ChunkAck
    // and one ChunkNak.
    for (Event& e : events.TakeAll(std::chrono::milliseconds(200))) {
      switch (e.kind) {
        case Event::Kind::kAck:
          // A ref acked twice, say because it was sent on two streams, lowers missing once but is
          // acked both times.
          if (!held[e.ref.File].Get(e.ref.Chunk)) {
            held[e.ref.File].Set(e.ref.Chunk);
            --missing;
          }
          acks.push_back(e.ref);
          break;
        case Event::Kind::kNak:
          naks.push_back(e.ref);
          break;
        case Event::Kind::kFail:
          return Refuse(e.code, e.message);
        case Event::Kind::kControlEnded:
          return;  // the client went away
        case Event::Kind::kStreamDone:
          ++streams_done;
          break;
      }
    }
    if (!acks.empty() && !Send(wire::ChunkAck{std::move(acks)})) return failed_send();
    if (!naks.empty()) {
      core_.counters.chunks_naked += naks.size();
      if (!Send(wire::ChunkNak{std::move(naks), "chunk hash mismatch"})) return failed_send();
      // After a round with naks, the ended-streams check is skipped until a later round.
      continue;
    }
    // Example: with streams = 2, two kStreamDone events and missing = 1, the upload is refused.
    if (missing > 0 && streams_done >= streams) {
      return Refuse("bad_request", "the data streams ended with " + std::to_string(missing) +
                                       " chunks still missing");
    }
  }

  auto digest = m->Hash();
  if (!digest) return Refuse("internal", "manifest hash: " + digest.error().message());
  StoredTransfer t;
  t.transfer_id = m->TransferID;
  t.title = offer->Title;
  t.created_at = static_cast<std::int64_t>(std::time(nullptr));
  // ExpiryHours 24 gives expires_at = created_at + 86400; 0 leaves expires_at unset.
  if (offer->ExpiryHours > 0) {
    t.expires_at = t.created_at + static_cast<std::int64_t>(offer->ExpiryHours) * 3600;
  }
  if (!offer->Password.empty()) {
    // The slot is held only for the hash itself and is released before the result is checked.
    core_.password_slots.acquire();
    auto h = HashPassword(offer->Password);
    core_.password_slots.release();
    if (!h) return Refuse("internal", "could not store the password");
    t.password_hash = std::move(*h);
  }
  // The manifest is stored as the bytes the client offered, not re-encoded from m.
  t.manifest = offer->Manifest;
  auto stored = core_.transfers.Create(std::move(t));
  if (!stored) return Refuse("internal", "could not store the transfer");

  wire::Receipt r;
  r.TransferID = m->TransferID;
  r.ManifestHash = std::move(*digest);
  r.OK = true;
  r.Files.emplace();
  for (std::size_t i = 0; i < files; ++i) {
    r.Files->push_back(engine::FileResult{static_cast<std::uint32_t>(i), true, ""});
  }
  r.VerifiedAt = static_cast<std::int64_t>(std::time(nullptr));
  r.Link = core_.link_for(stored->token);
  // Counted first, so a client that holds the receipt sees the count.
  core_.counters.uploads_completed++;
  if (!Send(r)) return failed_send();
  (void)ctrl_->CloseWrite();
  Linger(kFinishLinger);
}

}  // namespace pb::server

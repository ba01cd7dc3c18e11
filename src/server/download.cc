// The download conversation: Hello (link token, password), HelloOK,
// TransferInfo, HaveBitmaps, then rounds of BeginData and server-opened data
// streams until the client reports; a partial VerifyReport gets no answer,
// the final one a Receipt.
#include <algorithm>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "engine/bitmap.h"
#include "server/secrets.h"
#include "server/session.h"

namespace pb::server {

void Session::RunDownload(const wire::Hello& hello) {
  // Load fails when the record cannot be read and gives an empty optional for an unknown token,
  // hence the two different refusals.
  auto loaded = core_.transfers.Load(hello.LinkToken);
  if (!loaded) return Refuse("internal", "the transfer could not be read");
  if (!loaded->has_value()) return Refuse("not_found", "unknown link");
  const StoredTransfer& t = **loaded;
  // An expires_at of 0 means no expiry, and a time equal to it already counts as expired.
  if (t.expires_at != 0 && static_cast<std::int64_t>(std::time(nullptr)) >= t.expires_at) {
    return Refuse("expired", "this transfer has expired");
  }
  if (!t.password_hash.empty()) {
    // acquire blocks until one of the four slots is free, so a slow check delays other password
    // sessions rather than failing them.
    core_.password_slots.acquire();
    bool ok = VerifyPassword(t.password_hash, hello.Password);
    core_.password_slots.release();
    if (!ok) return Refuse("bad_password", "wrong password");
  }
  // RecipientTicket is accepted whatever it holds: this server issues none.
  auto m = engine::DecodeManifest(t.manifest);
  if (!m) return Refuse("internal", "the stored manifest is damaged");
  const std::size_t files = m->Files.size();

  // failed_send half-closes the control stream and lingers before closing the connection with the
  // protocol code.
  auto failed_send = [&] {
    (void)ctrl_->CloseWrite();
    Linger(kErrorLinger);
    conn_->Close(kCloseProtocol, "");
  };
  if (!Send(wire::HelloOK{kServerVersion})) return failed_send();
  // An empty stored transfer_id falls back to the manifest's own TransferID.
  if (!Send(wire::TransferInfo{t.transfer_id.empty() ? m->TransferID : t.transfer_id, t.title,
                               t.manifest})) {
    return failed_send();
  }

  auto have_or = ReadRecord<wire::HaveBitmaps>();
  if (!have_or) return;
  const wire::HaveBitmaps& have = *have_or;
  // Fewer bitmaps than files is allowed. A file without one uses a default Bitmap, and its missing
  // chunks come from Missing over the file's chunk count.
  if (have.Bitmaps && have.Bitmaps->size() > files) {
    return Refuse("bad_request", "more bitmaps than files");
  }
  std::vector<wire::ChunkRef> missing;
  for (std::size_t i = 0; i < files; ++i) {
    engine::Bitmap b;
    if (have.Bitmaps && i < have.Bitmaps->size()) b = engine::Bitmap((*have.Bitmaps)[i]);
    for (std::size_t k : b.Missing(engine::NumChunks(m->Files[i].Size))) {
      missing.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k)});
    }
  }

  for (;;) {
    if (!missing.empty()) {
      // Normally the count is the smaller of kDefaultRoundStreams and the missing count. A forced
      // count replaces it and may be 0 or larger than the streams actually opened.
      std::uint32_t announced =
          static_cast<std::uint32_t>(std::min<std::size_t>(kDefaultRoundStreams, missing.size()));
      if (auto forced = core_.faults.StreamsForRound()) announced = *forced;
      {
        std::lock_guard lock(core_.counters.mu);
        core_.counters.round_streams.push_back(announced);
      }
      core_.counters.rounds++;
      if (!Send(wire::BeginData{announced})) return failed_send();

      // With announced at 0, opened is 0, no stream is opened or planned, and the loop goes
      // straight to reading the client's answer.
      const std::uint32_t opened = std::min(announced, kMaxStreamsPerRound);
      std::vector<std::vector<wire::ChunkRef>> plan(opened);
      const int cap = core_.faults.MaxChunksPerStream();
      // Chunks are dealt round-robin: with 3 streams, missing entries 0, 3, 6 go to stream 0. With
      // a cap, a full stream's share is left out of this round.
      for (std::size_t j = 0; j < missing.size() && opened > 0; ++j) {
        auto& list = plan[j % opened];
        if (cap > 0 && list.size() >= static_cast<std::size_t>(cap)) continue;
        list.push_back(missing[j]);
      }
      std::vector<std::jthread> writers;
      std::atomic<bool> internal_error{false};
      bool open_failed = false;
      // When an open fails, the writers already started keep running and are joined below before
      // the connection closes.
      for (std::uint32_t s = 0; s < opened; ++s) {
        auto stream = conn_->OpenStream(core_.stop.get_token());
        if (!stream) {
          open_failed = true;
          break;
        }
        core_.counters.data_streams_opened++;
        writers.emplace_back(
            [this, &m, &internal_error, list = std::move(plan[s]), st = std::move(*stream)] {
              std::vector<std::uint8_t> buf;
              for (const wire::ChunkRef& ref : list) {
                // The end-stream fault closes this stream just before the chosen chunk, leaving it
                // and the stream's later chunks unsent.
                if (core_.faults.TakeEndStreamBefore(ref)) break;
                const engine::FileEntry& f = m->Files[ref.File];
                const std::int64_t len = engine::ChunkLen(f.Size, ref.Chunk);
                // One buffer of kChunkSize is made per writer and reused, and each span is cut to
                // this chunk's length.
                if (buf.empty()) buf.resize(static_cast<std::size_t>(engine::kChunkSize));
                std::span<std::uint8_t> data(buf.data(), static_cast<std::size_t>(len));
                if (!core_.chunks.Read((*f.ChunkHashes)[ref.Chunk], data)) {
                  internal_error = true;
                  break;
                }
                // The byte is flipped only in the outgoing copy, so the stored chunk keeps its
                // content.
                if (core_.faults.TakeCorrupt(ref)) data[0] ^= 0xff;
                wire::ChunkHeader h{ref.File, ref.Chunk, static_cast<std::uint32_t>(len)};
                // A failed write returns without CloseWrite, as does a true result from
                // CountChunkBytes below.
                if (!wire::WriteMsg(*st, h) || !st->Write(data)) return;
                core_.counters.chunks_sent++;
                if (CountChunkBytes(len)) return;
              }
              (void)st->CloseWrite();
            });
      }
      for (auto& w : writers) w.join();
      // This check runs after every writer has finished.
      if (open_failed || conn_->CloseState().closed) return conn_->Close(kCloseProtocol, "");
      if (internal_error)
        return Refuse("internal", "a chunk of this transfer is missing on the server");
    }

    // The client's answer to a round (or to HaveBitmaps that lacked nothing).
    auto raw = ReadControl();
    if (!raw) return;
    // A ChunkNak replaces the missing list with checked, de-duplicated refs. An empty NAK starts
    // no round, and the loop reads the client's next message.
    if (raw->type == static_cast<std::uint8_t>(wire::MsgType::kChunkNak)) {
      wire::ChunkNak nak;
      if (auto st = wire::Decode(raw->body, nak); !st) {
        return Refuse("bad_request", "bad ChunkNak: " + st.error().message());
      }
      missing.clear();
      std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
      for (const wire::ChunkRef& r : nak.Refs.value_or(std::vector<wire::ChunkRef>{})) {
        // Any ref outside the manifest refuses the whole NAK, before Read could index beyond the
        // file's chunk hashes.
        if (r.File >= files || r.Chunk >= engine::NumChunks(m->Files[r.File].Size)) {
          return Refuse("bad_request",
                        "bad chunk ref " + std::to_string(r.File) + "/" + std::to_string(r.Chunk));
        }
        // Duplicates are dropped and first-seen order is kept.
        if (seen.insert({r.File, r.Chunk}).second) missing.push_back(r);
      }
      continue;
    }
    if (raw->type != static_cast<std::uint8_t>(wire::MsgType::kVerifyReport)) {
      return Refuse("bad_request", "unexpected message type " + std::to_string(raw->type));
    }
    wire::VerifyReport report;
    if (auto st = wire::Decode(raw->body, report); !st) {
      return Refuse("bad_request", "bad VerifyReport: " + st.error().message());
    }
    if (report.Partial) {
      // One connection of a parallel download is done; the client closes it later.
      core_.counters.partial_reports++;
      // Ending our direction tells the client the report arrived.
      (void)ctrl_->CloseWrite();
      Linger(kFinishLinger);
      return conn_->Close(kCloseOK, "");
    }
    core_.counters.final_reports++;
    auto digest = m->Hash();
    if (!digest) return Refuse("internal", "manifest hash: " + digest.error().message());
    wire::Receipt r;
    r.TransferID = report.TransferID;
    r.ManifestHash = std::move(*digest);
    // The receipt repeats the client's TransferID, OK and file results, while ManifestHash comes
    // from the server's own manifest.
    r.OK = report.OK;
    r.Files = report.Files.value_or(std::vector<engine::FileResult>{});
    r.VerifiedAt = static_cast<std::int64_t>(std::time(nullptr));
    if (!Send(r)) return failed_send();
    (void)ctrl_->CloseWrite();
    // The linger follows the half-close so the client can read the receipt before the connection
    // closes.
    Linger(kFinishLinger);
    return conn_->Close(kCloseOK, "");
  }
}

}  // namespace pb::server

/*
 * Downloads over several QUIC connections at once. dialHandshake opens each connection and runs
 * its handshake; the primary's TransferInfo supplies the manifest, title and transfer ID.
 * getParallel deals every chunk round-robin into one share per connection and runs one worker
 * thread per connection. Each worker claims through HaveBitmaps to hold all but its share, then
 * loops over rounds and NAKs on its own, writing into the same assemblers as the others. Once
 * every worker has ended, the primary alone sends the full VerifyReport and awaits the Receipt.
 */
#include "client/get_parallel.h"

#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "client/get_internal.h"
#include "client/get_round.h"
#include "client/link.h"
#include "engine/assembler.h"
#include "wire/frame.h"

namespace pb::client {

Result<Handshake> dialHandshake(std::stop_token st, const std::string& addr,
                                const std::string& link_token, const std::string& password,
                                const quic::ClientTLS& tls, const std::string& ticket) {
  auto dialed = quic::Dial(addr, tls, quic::QUICConfig(), st);
  if (!dialed) return Wrapped("dial " + addr, std::move(dialed.error()));
  // control stays null until the control stream is opened.
  Handshake h{*dialed, nullptr, {}};
  // On failure no Handshake is returned, so nothing else would close this connection.
  auto fail = [&](Error e) {
    h.conn->Close(0, "");
    return Fail(std::move(e));
  };
  auto ctrl = h.conn->OpenStream(st);
  if (!ctrl) return fail(std::move(ctrl.error()));
  h.control = *ctrl;
  wire::Hello hello;
  hello.LinkToken = link_token;
  hello.Password = password;
  hello.RecipientTicket = ticket;
  if (auto s = wire::WriteMsg(*h.control, hello); !s) return fail(std::move(s.error()));
  wire::HelloOK ok;
  if (auto s = wire::Expect(*h.control, ok); !s) return fail(std::move(s.error()));
  if (auto s = wire::Expect(*h.control, h.info); !s) return fail(std::move(s.error()));
  return h;
}

namespace {

inline constexpr char kNakReason[] = "chunk hash mismatch";

// Connections holds every connection of the download so that the cancel hook
// and every way out close all of them, also those still being set up.
class Connections {
 public:
  void Add(std::shared_ptr<quic::Connection> c) {
    std::lock_guard lock(mu_);
    // A connection added after a cancel is closed at once, so its worker ends instead of
    // transferring.
    if (canceled_) c->Close(0, "canceled");
    conns_.push_back(std::move(c));
  }
  void CloseAll(const char* reason) {
    std::lock_guard lock(mu_);
    // Only the reason "canceled" sets the flag; the exit guard closes with an empty reason.
    if (std::string_view(reason) == "canceled") canceled_ = true;
    for (auto& c : conns_) c->Close(0, reason);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<quic::Connection>> conns_;
  bool canceled_ = false;
};

struct ConnectionsCloser {
  Connections& conns;
  ~ConnectionsCloser() { conns.CloseAll(""); }
};

struct FilesCloser {
  std::vector<getFile>& files;
  ~FilesCloser() { closeAssemblers(files); }
};

// connectionWorker fetches one connection's share with rounds of its own.
Status connectionWorker(std::stop_token st, std::size_t index, Handshake& hs,
                        const std::vector<wire::ChunkRef>& share,
                        const std::vector<getFile>& shared, const std::string& transfer_id,
                        const ChunkFn& on_chunk) {
  // Each worker has its own files view: the same entries, destinations and assemblers, but bitmaps
  // of its own and noPersist set. All bits start set, as if every chunk were held.
  std::vector<getFile> files(shared.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    f.entry = shared[i].entry;
    f.dest = shared[i].dest;
    f.assembler = shared[i].assembler;
    f.noPersist = true;
    const std::size_t n = f.entry->NumChunks();
    f.bitmap = engine::NewBitmap(n);
    for (std::size_t c = 0; c < n; ++c) f.bitmap.Set(c);
  }
  for (const auto& r : share) {
    auto& bytes = files[r.File].bitmap.bytes();
    // Clears this share's bits. Chunk 10 lies in byte 10/8 = 1, bit 10%8 = 2, so byte 1 is ANDed
    // with ~0x04.
    bytes[r.Chunk / 8] &= static_cast<std::uint8_t>(~(1u << (r.Chunk % 8)));
  }
  wire::HaveBitmaps have;
  have.Bitmaps.emplace();
  for (const auto& f : files) have.Bitmaps->push_back(f.bitmap.bytes());
  // The server thus sees only this share as missing on this connection.
  if (auto s = wire::WriteMsg(*hs.control, have); !s) return s;

  // An empty share, as when 2 chunks are dealt over 3 connections, skips the rounds and goes
  // straight to the report.
  std::size_t missing = share.size();
  while (missing > 0) {
    wire::BeginData begin;
    if (auto s = wire::Expect(*hs.control, begin); !s) {
      return Wrapped("begin data", std::move(s.error()));
    }
    if (auto s = runRound(*hs.conn, begin.Streams, files, on_chunk, st); !s) return s;
    auto refs = missingRefs(files);
    missing = refs.size();
    if (!refs.empty()) {
      wire::ChunkNak nak;
      nak.Refs = std::move(refs);
      nak.Reason = kNakReason;
      if (auto s = wire::WriteMsg(*hs.control, nak); !s) return s;
    }
  }
  // The primary sends no partial report; its full report follows verification in getParallel.
  if (index == 0) return {};
  wire::VerifyReport partial;
  partial.TransferID = transfer_id;
  partial.OK = true;
  partial.Partial = true;  // Files stays absent
  return wire::WriteMsg(*hs.control, partial);
}

}  // namespace

Result<GetResult> getParallel(std::stop_token st, GetOptions opts, const GetHooks& hooks) {
  // getWithHooks sends only Connections above 1 here, so n is at least 2.
  const std::size_t n = static_cast<std::size_t>(opts.Connections);
  auto link = ParseLink(opts.Link);
  if (!link) return Fail(std::move(link.error()));
  const std::string dest_dir = opts.DestDir.empty() ? std::string(".") : opts.DestDir;
  auto tls = quic::clientTLS(opts.PinSHA256);
  if (!tls) return Fail(std::move(tls.error()));

  // Declared first so that they go last: assemblers are closed only after
  // every connection is closed and every worker has ended.
  std::vector<getFile> files;
  FilesCloser files_closer{files};
  Connections conns;
  ConnectionsCloser closer{conns};
  // Registered before dialling so that a cancel also cuts a slow handshake short.
  std::stop_callback on_cancel(st, [&conns] { conns.CloseAll("canceled"); });

  std::vector<Handshake> hs;
  hs.reserve(n);
  // The primary is dialled alone first, so a download refused for space opens only one connection.
  auto primary =
      dialHandshake(st, link->Addr, link->Token, opts.Password, *tls, opts.RecipientTicket);
  if (!primary) return Fail(std::move(primary.error()));
  conns.Add(primary->conn);
  hs.push_back(std::move(*primary));

  auto manifest = engine::DecodeManifest(hs[0].info.Manifest);
  if (!manifest) return Wrapped("server sent bad manifest", std::move(manifest.error()));
  const std::int64_t total =
      std::accumulate(manifest->Files.begin(), manifest->Files.end(), std::int64_t{0},
                      [](std::int64_t sum, const engine::FileEntry& e) { return sum + e.Size; });
  if (auto s = ensureSpace(dest_dir, total, hooks.free_bytes); !s)
    return Fail(std::move(s.error()));

  for (std::size_t i = 1; i < n; ++i) {
    auto h = dialHandshake(st, link->Addr, link->Token, opts.Password, *tls, opts.RecipientTicket);
    // For the second connection a failure reads "dial connection 2: …".
    if (!h) return Wrapped("dial connection " + std::to_string(i + 1), std::move(h.error()));
    conns.Add(h->conn);
    hs.push_back(std::move(*h));
  }

  files = std::vector<getFile>(manifest->Files.size());
  std::int64_t total_chunks = 0;
  std::vector<std::vector<wire::ChunkRef>> shares(n);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    f.entry = &manifest->Files[i];
    // No resume state is loaded, so every chunk is dealt out.
    f.noPersist = true;
    auto dest = prepareDest(dest_dir, f.entry->Path);
    if (!dest) return Fail(std::move(dest.error()));
    f.dest = std::move(*dest);
    auto a = engine::NewAssembler(f.dest, f.entry->Size);
    if (!a) return Fail(std::move(a.error()));
    f.assembler = std::move(*a);
    const std::size_t chunks = f.entry->NumChunks();
    // The counter runs across files. With 3 connections, a 2-chunk file followed by a 3-chunk file
    // gives global indices 0–4 and shares 0, 1, 2, 0, 1.
    for (std::size_t c = 0; c < chunks; ++c, ++total_chunks) {
      shares[static_cast<std::size_t>(total_chunks) % n].push_back(
          {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(c)});
    }
  }

  const int shown = static_cast<int>(n);
  // Stats are reported only here and before verifying, both with 0 chunks done.
  if (opts.Stats) opts.Stats(TransferStats{"downloading", shown, 0, 0, total_chunks, 0});

  ByteProgress progress(opts, total);
  const ChunkFn on_chunk = [&progress](std::int64_t len) { progress.Add(len); };
  std::vector<std::optional<Error>> errors(n);
  {
    // The jthreads join at the end of this block, so errors is read only after every worker has
    // ended.
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      workers.emplace_back([&, i] {
        // Every worker takes the primary's transfer ID for its partial report.
        auto s = connectionWorker(st, i, hs[i], shares[i], files, hs[0].info.TransferID, on_chunk);
        if (!s) errors[i] = std::move(s.error());
      });
    }
  }
  // The first error in connection order is returned; after a cancel it becomes a cancel error
  // instead.
  for (std::size_t i = 0; i < n; ++i) {
    if (!errors[i]) continue;
    if (st.stop_requested()) return Fail(CanceledError());
    return Wrapped("connection " + std::to_string(i + 1), std::move(*errors[i]));
  }

  if (opts.Stats) opts.Stats(TransferStats{"verifying", shown, 0, 0, total_chunks, 0});
  bool all_ok = true;
  auto results = verifyFiles(files, all_ok);
  if (!results) return Fail(std::move(results.error()));
  wire::VerifyReport report;
  report.TransferID = hs[0].info.TransferID;
  report.OK = all_ok;
  report.Files = std::move(*results);
  // Only the primary's control stream carries the full report and the Receipt.
  if (auto s = wire::WriteMsg(*hs[0].control, report); !s) return Fail(std::move(s.error()));
  wire::Receipt receipt;
  if (auto s = wire::Expect(*hs[0].control, receipt); !s) {
    return Wrapped("receipt", std::move(s.error()));
  }
  // The verification failure is returned only after the Receipt, so the server gets the report
  // either way.
  if (!all_ok) return Fail("verification failed after download");
  return GetResult{hs[0].info.TransferID, hs[0].info.Title, static_cast<int>(files.size()), total,
                   true};
}

}  // namespace pb::client

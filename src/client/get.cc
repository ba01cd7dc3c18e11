/*
 * Runs a download over one QUIC connection. A control stream carries the Hello / HelloOK /
 * TransferInfo handshake and the HaveBitmaps of what is already on disk. Then come rounds of
 * BeginData, data streams read by runRound, and ChunkNak until no chunk is missing. Files are then
 * closed and verified, a VerifyReport is sent and a Receipt awaited. The files vector, whose
 * bitmaps and assemblers the round workers fill, and the ByteProgress counter are shared with
 * those workers.
 */
#include "client/get.h"

#include <cstdint>
#include <mutex>
#include <numeric>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/get_internal.h"
#include "client/get_round.h"
#include "client/link.h"
#include "engine/assembler.h"
#include "wire/frame.h"

namespace pb::client {

namespace {

inline constexpr char kNakReason[] = "chunk hash mismatch";

// ConnCloser closes the connection with code 0 and no reason on every way out.
struct ConnCloser {
  std::shared_ptr<quic::Connection> conn;
  ~ConnCloser() {
    if (conn) conn->Close(0, "");
  }
};

// FilesCloser closes the assemblers still open on every way out.
struct FilesCloser {
  std::vector<getFile>& files;
  ~FilesCloser() { closeAssemblers(files); }
};

// Sums the clear bits over every file; two files missing 3 and 0 chunks give 3.
std::int64_t countMissing(const std::vector<getFile>& files) {
  std::int64_t n = 0;
  for (const auto& f : files) {
    n += static_cast<std::int64_t>(f.bitmap.Missing(f.entry->NumChunks()).size());
  }
  return n;
}

Result<GetResult> getSingle(std::stop_token st, const GetOptions& opts, const GetHooks& hooks) {
  auto link = ParseLink(opts.Link);
  if (!link) return Fail(std::move(link.error()));
  const std::string dest_dir = opts.DestDir.empty() ? std::string(".") : opts.DestDir;
  auto tls = quic::clientTLS(opts.PinSHA256);
  if (!tls) return Fail(std::move(tls.error()));

  auto dialed = quic::Dial(link->Addr, *tls, quic::QUICConfig(), st);
  if (!dialed) return Wrapped("dial " + link->Addr, std::move(dialed.error()));
  std::shared_ptr<quic::Connection> conn = *dialed;

  // Declared before the connection guard: the connection is closed first, and
  // only then the assemblers the data-stream workers wrote to.
  std::vector<getFile> files;
  FilesCloser files_closer{files};
  ConnCloser closer{conn};
  // Closing the connection on cancel makes blocked stream reads and accepts return. Being
  // destroyed before the guards, the callback cannot fire while they run.
  std::stop_callback on_cancel(st, [conn] { conn->Close(0, "canceled"); });

  auto ctrl = conn->OpenStream(st);
  if (!ctrl) return Fail(std::move(ctrl.error()));
  quic::Stream& cs = **ctrl;
  wire::Hello hello;
  hello.LinkToken = link->Token;
  hello.Password = opts.Password;
  hello.RecipientTicket = opts.RecipientTicket;
  if (auto s = wire::WriteMsg(cs, hello); !s) return Fail(std::move(s.error()));
  wire::HelloOK ok;
  if (auto s = wire::Expect(cs, ok); !s) return Fail(std::move(s.error()));
  wire::TransferInfo info;
  if (auto s = wire::Expect(cs, info); !s) return Fail(std::move(s.error()));

  auto manifest = engine::DecodeManifest(info.Manifest);
  if (!manifest) return Wrapped("server sent bad manifest", std::move(manifest.error()));
  // The sum of all file sizes; files of 3 and 5 bytes give 8. This whole total is checked, even
  // when resume state later shows part of it on disk, and the check comes before any destination
  // folder or file is created.
  const std::int64_t total =
      std::accumulate(manifest->Files.begin(), manifest->Files.end(), std::int64_t{0},
                      [](std::int64_t sum, const engine::FileEntry& e) { return sum + e.Size; });
  if (auto s = ensureSpace(dest_dir, total, hooks.free_bytes); !s)
    return Fail(std::move(s.error()));

  ByteProgress progress(opts, total);
  std::int64_t received = 0;
  std::int64_t total_chunks = 0;
  files = std::vector<getFile>(manifest->Files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    f.entry = &manifest->Files[i];
    auto dest = prepareDest(dest_dir, f.entry->Path);
    if (!dest) return Fail(std::move(dest.error()));
    f.dest = std::move(*dest);
    // Resume state is loaded before counting, so received and the bitmaps sent below include
    // chunks already on disk.
    loadResumeState(f);
    auto a = engine::NewAssembler(f.dest, f.entry->Size);
    if (!a) return Fail(std::move(a.error()));
    f.assembler = std::move(*a);
    received += completedBytes(*f.entry, f.bitmap);
    total_chunks += static_cast<std::int64_t>(f.entry->NumChunks());
  }
  // Progress starts at the bytes already done: 100 bytes with 40 on disk first report 40 of 100.
  progress.Add(received);

  wire::HaveBitmaps have;
  have.Bitmaps.emplace();
  for (const auto& f : files) have.Bitmaps->push_back(f.bitmap.bytes());
  if (auto s = wire::WriteMsg(cs, have); !s) return Fail(std::move(s.error()));

  // When nothing is missing the loop is skipped and verification starts at once.
  std::int64_t missing = countMissing(files);
  std::int64_t rerequested = 0;
  int round = 0;
  // Done chunks are total_chunks − missing, so 10 chunks with 3 missing report 7.
  auto emit = [&](const char* phase, int streams) {
    if (opts.Stats) {
      opts.Stats(
          TransferStats{phase, streams, round, total_chunks - missing, total_chunks, rerequested});
    }
  };
  emit("downloading", 0);

  const ChunkFn on_chunk = [&progress](std::int64_t n) { progress.Add(n); };
  while (missing > 0) {
    wire::BeginData begin;
    if (auto s = wire::Expect(cs, begin); !s) {
      // persistAll runs before every failure return inside the loop, so what arrived so far is
      // recorded.
      persistAll(files);
      return Wrapped("begin data", std::move(s.error()));
    }
    ++round;
    // Statistics carry an int; a count beyond it is no honest round anyway.
    const int shown = static_cast<int>(std::min<std::uint32_t>(begin.Streams, INT32_MAX));
    emit("downloading", shown);
    if (auto s = runRound(*conn, begin.Streams, files, on_chunk, st); !s) {
      persistAll(files);
      return Fail(std::move(s.error()));
    }
    // Missing is recomputed from the bitmaps after each round. rerequested adds each round's
    // count, so rounds leaving 4 and then 1 give 5.
    auto refs = missingRefs(files);
    missing = static_cast<std::int64_t>(refs.size());
    rerequested += missing;
    emit("downloading", shown);
    // A NAK goes out only when chunks remain; the next BeginData then announces the retry round.
    if (!refs.empty()) {
      wire::ChunkNak nak;
      nak.Refs = std::move(refs);
      nak.Reason = kNakReason;
      if (auto s = wire::WriteMsg(cs, nak); !s) {
        persistAll(files);
        return Fail(std::move(s.error()));
      }
    }
  }

  emit("verifying", 0);
  bool all_ok = true;
  // verifyFiles moves every assembler out and closes it, so FilesCloser later finds nothing open.
  auto results = verifyFiles(files, all_ok);
  if (!results) return Fail(std::move(results.error()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if ((*results)[i].OK) {
      removeSidecar(files[i]);
    } else {
      distrustBadChunks(files[i]);
    }
  }
  wire::VerifyReport report;
  report.TransferID = info.TransferID;
  report.OK = all_ok;
  report.Files = std::move(*results);
  // The report goes out even when a file failed, and the Receipt is awaited before that failure is
  // returned.
  if (auto s = wire::WriteMsg(cs, report); !s) return Fail(std::move(s.error()));
  wire::Receipt receipt;
  if (auto s = wire::Expect(cs, receipt); !s) return Wrapped("receipt", std::move(s.error()));
  if (!all_ok) return Fail("verification failed after download");
  return GetResult{info.TransferID, info.Title, static_cast<int>(files.size()), total, true};
}

}  // namespace

Result<GetResult> getWithHooks(std::stop_token st, GetOptions opts, const GetHooks& hooks) {
  // A Connections value of 1 or less, zero and negative included, takes the single-connection
  // path.
  auto r = opts.Connections > 1 ? getParallel(st, opts, hooks) : getSingle(st, opts, hooks);
  // Whatever surfaced first after a cancel (a closed stream, a failed accept)
  // was caused by the cancel.
  if (!r && st.stop_requested()) return Fail(CanceledError());
  return r;
}

Result<GetResult> Get(std::stop_token st, GetOptions opts) {
  // Default hooks measure free space with the real freeBytes.
  return getWithHooks(std::move(st), std::move(opts), GetHooks{});
}

}  // namespace pb::client

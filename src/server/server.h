// The reference transfer server: QUIC transfers and the HTTPS key check on one
// port, durable storage in a data folder, and fault injection for client tests.
//
// Threading: Start spawns an accept thread for QUIC and libmicrohttpd's own
// threads for HTTPS; every QUIC connection gets its own conversation thread,
// plus one thread per data stream. All public methods are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/manifest.h"
#include "wire/messages.h"

namespace pb::server {

inline constexpr std::uint16_t kDefaultPort = 8443;
inline constexpr std::uint32_t kServerVersion = 1;

// Faults provoke the failure paths of a client. All are off by default. A
// "once" fault fires the first time it applies anywhere on the server and is
// re-armed by SetFaults.
struct Faults {
  // Download: flip one byte of this chunk on the wire (once).
  std::optional<wire::ChunkRef> corrupt_chunk;
  // Download: end the data stream that was about to carry this chunk, just
  // before its ChunkHeader (once).
  std::optional<wire::ChunkRef> end_stream_before;
  // Send an Error (Code "injected", Message "injected fault") in place of the
  // next server control message of this type (once). Types: HelloOK,
  // OfferAccepted, ChunkAck, ChunkNak (upload), Receipt, TransferInfo, BeginData.
  std::optional<wire::MsgType> error_instead_of;
  // Close the connection (code 2, "injected close") once this many chunk bytes
  // were sent or received on one connection (once; -1 = off).
  std::int64_t close_after_bytes = -1;
  // Sleep this long before sending the next control message of type
  // stall_before (once); with stall_before unset, before the first BeginData
  // of a download / the Receipt of an upload.
  std::chrono::milliseconds stall{0};
  std::optional<wire::MsgType> stall_before;
  // Download: the Streams announced in every BeginData, and exactly that many
  // streams are opened (those without chunks are ended at once), capped at
  // kMaxStreamsPerRound opened. A 0 applies to the first round only, so that a
  // download still finishes.
  std::optional<std::uint32_t> streams_per_round;
  // Upload: answer each of these chunks with a ChunkNak (once per ref) when it
  // first arrives intact, and store it only when it is sent again.
  std::vector<wire::ChunkRef> nak_chunks;
  // Download: >0 puts at most this many chunks on one data stream; the rest
  // stay unsent in that round, so the client must ask again (more rounds).
  int max_chunks_per_stream = 0;
};

inline constexpr std::uint32_t kMaxStreamsPerRound = 1024;

struct Options {
  std::string listen_addr = "127.0.0.1:0";  // "host:port"; port 0 picks a free one
  std::string data_dir;                     // required; created when missing
  // An existing certificate and key (PEM); empty: use or create
  // data_dir/cert.pem and data_dir/key.pem.
  std::string cert_file;
  std::string key_file;
  // Host put in share links; empty: the listen host ("127.0.0.1" for a wildcard).
  std::string public_host;
  Faults faults;
};

// Counters for tests; a snapshot.
struct Stats {
  std::uint64_t connections = 0;             // QUIC connections accepted
  std::uint64_t uploads_completed = 0;       // Receipts sent for uploads
  std::uint64_t chunks_received = 0;         // upload chunks that matched their digest
  std::uint64_t chunks_rejected = 0;         // upload chunks with a wrong digest
  std::uint64_t chunks_naked = 0;            // refs in ChunkNak sent by the server
  std::uint64_t data_streams_accepted = 0;   // upload data streams
  std::uint64_t chunks_sent = 0;             // download chunks written on data streams
  std::uint64_t data_streams_opened = 0;     // download data streams
  std::uint64_t rounds = 0;                  // download BeginData sent
  std::vector<std::uint32_t> round_streams;  // Streams of each download BeginData, in order
  std::uint64_t partial_reports = 0;         // partial VerifyReports received
  std::uint64_t final_reports = 0;           // full VerifyReports received
  std::uint64_t errors_sent = 0;             // Error messages sent
};

// What Publish stores with a transfer.
struct PublishOptions {
  std::string title;
  std::string password;
  std::uint32_t expiry_hours = 0;
};

class Server {
 public:
  // Start creates the data folder and certificate when needed, listens on
  // QUIC/UDP and HTTPS/TCP on the same port and serves until Stop.
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "host:port" to dial: the listen host (127.0.0.1 for a wildcard) and Port().
  std::string Addr() const;
  // SHA-256 of the certificate's DER, 64 lower-case hex digits.
  std::string Fingerprint() const;
  std::string CertFile() const;
  std::string DataDir() const;
  // https://<public host>:<port>/t/<token>
  std::string LinkFor(const std::string& token) const;

  // CreateAPIKey makes and stores a new key (only its hash is kept) and gives
  // it once. A forbidden key is known but answered 403 by the HTTPS check and
  // refused for uploads.
  Result<std::string> CreateAPIKey(bool forbidden = false);

  // CreateUploadLink makes a link that lets its holder upload without an API
  // key (only the token's hash is kept) and gives it once.
  Result<std::string> CreateUploadLink();

  // Publish stores a transfer directly, reading each chunk of manifest file i
  // from source_paths[i] (checked against the manifest), and gives its link.
  Result<std::string> Publish(const engine::Manifest& manifest,
                              const std::vector<std::string>& source_paths,
                              const PublishOptions& opts = {});

  void SetFaults(Faults f);
  Stats stats() const;

  // Stop closes every connection and the listeners; the data stays on disk.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pb::server

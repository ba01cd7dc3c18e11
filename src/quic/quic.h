// QUIC connections for the transfer protocol, on ngtcp2 + GnuTLS.
//
// Threading contract: each Connection (and each Listener) has one I/O thread
// that owns the UDP socket, the ngtcp2 state and the timers. Every other
// thread uses the blocking calls below; they wake with an error when the
// connection closes (from either side, or by idle time-out) or when the
// caller's stop token fires. Close may be called from any thread.
// A stream has at most one reading thread and one writing thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/error.h"

namespace pb::quic {

inline constexpr char kALPN[] = "pbc/1";

// The one set of QUIC settings every connection uses.
struct Config {
  std::uint64_t initial_stream_window = 8388608;     // 8 MiB
  std::uint64_t max_stream_window = 268435456;       // 256 MiB
  std::uint64_t max_connection_window = 1073741824;  // 1 GiB
  std::uint64_t max_bidi_streams = 64;
  std::chrono::milliseconds idle_timeout{90'000};
  std::chrono::milliseconds keep_alive{15'000};
};
Config QUICConfig();

// TLS client settings: ALPN "pbc/1", TLS 1.3 at least, and either the pin
// check on the leaf certificate (pin set) or the system's trust store plus the
// host name (pin empty). insecure_skip_verify is for ServerFingerprint only.
struct ClientTLS {
  std::optional<std::array<std::uint8_t, 32>> pin;
  bool insecure_skip_verify = false;
  // Extra trust anchors (PEM file) for tests of the unpinned path; empty in production.
  std::string extra_ca_file;
  // The protocol offered; only tests change it ("" offers none).
  std::string alpn = kALPN;
};
// clientTLS validates pin ("" or 64 hex digits in either case).
Result<ClientTLS> clientTLS(std::string_view pin_sha256);

class Stream : public ByteSource, public ByteSink {
 public:
  ~Stream() override = default;
  virtual std::int64_t id() const = 0;
  // Read: 0 means the peer ended its sending direction (clean end of stream).
  // A reset by the peer or a closed connection is an error.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override = 0;
  // Write blocks on flow control; the buffer may be reused once it returns.
  Status Write(std::span<const std::uint8_t> data) override = 0;
  // CloseWrite ends the sending direction (FIN) once written data is out.
  // A side that never writes on a stream must call it as soon as it has the
  // stream: the peer's stream credit comes back only when both directions
  // have ended. Dropping a Stream resets whatever direction is still open
  // (data written but not yet sent is lost: end with CloseWrite to deliver
  // a last message).
  virtual Status CloseWrite() = 0;
  // Reset abandons both directions (RESET_STREAM + STOP_SENDING) with code.
  virtual void Reset(std::uint64_t app_code) = 0;
};

struct CloseInfo {
  bool closed = false;
  bool by_peer = false;
  bool application = false;  // application close (vs transport error)
  std::uint64_t code = 0;
  std::string reason;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // OpenStream waits while the peer's stream limit is reached.
  virtual Result<std::shared_ptr<Stream>> OpenStream(std::stop_token st = {}) = 0;
  // AcceptStream waits for the next stream the peer opens.
  virtual Result<std::shared_ptr<Stream>> AcceptStream(std::stop_token st = {}) = 0;
  // Close closes the connection with an application error code and reason;
  // every blocked call fails at once. Safe from any thread, more than once.
  virtual void Close(std::uint64_t app_code, std::string_view reason) = 0;
  // The server's DER certificates as presented, leaf first (client side).
  virtual std::vector<std::vector<std::uint8_t>> PeerCertificates() const = 0;
  virtual CloseInfo CloseState() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Dial resolves addr ("host:port", "[v6]:port"), opens its own UDP socket and
// completes the handshake, or fails; gives up at once when st fires.
Result<std::shared_ptr<Connection>> Dial(std::string_view addr, const ClientTLS& tls,
                                         const Config& cfg, std::stop_token st);

struct ServerOptions {
  std::string listen_addr;  // "host:port"; port 0 picks a free one
  std::string cert_file;    // PEM
  std::string key_file;     // PEM
  Config config = QUICConfig();
  // The protocol required of clients; only tests change it ("" accepts any).
  std::string alpn = kALPN;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Accept waits for the next connection whose handshake has completed.
  virtual Result<std::shared_ptr<Connection>> Accept(std::stop_token st = {}) = 0;
  virtual std::uint16_t Port() const = 0;
  // Close stops listening and closes every connection.
  virtual void Close() = 0;
};
Result<std::unique_ptr<Listener>> Listen(const ServerOptions& opts);

// ServerFingerprint dials without any certificate check and gives the SHA-256
// of the server's leaf certificate as 64 lower-case hex digits.
Result<std::string> ServerFingerprint(std::stop_token st, std::string_view addr);

}  // namespace pb::quic

// ConnCore: one QUIC connection's ngtcp2 state, its streams and the blocking
// calls of the threads that use them.
//
// Threading: every ngtcp2 call runs on the owning endpoint's I/O thread (the
// "I/O side" methods below). User threads only touch the state guarded by
// mu_, queue operations for the I/O thread and wake it through the Waker.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/quic.h"
#include "quic/tls.h"
#include "quic/udp.h"

namespace pb::quic {

// Waker wakes an endpoint's I/O thread through its eventfd.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake();
  // Drain is called by the I/O thread when the eventfd is readable.
  void Drain();

 private:
  int fd_ = -1;
  std::atomic<bool> signaled_{false};
};

class ConnCore;

// EndpointHooks is what a connection needs from the endpoint that owns it;
// called on the I/O thread only.
class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  virtual void AddCID(const ngtcp2_cid& cid, ConnCore* core) = 0;
  virtual void RemoveCID(const ngtcp2_cid& cid) = 0;
  virtual void HandshakeDone(ConnCore* core) = 0;
  // Send queues one batch of equal-sized datagrams; false when the socket is
  // full (the endpoint keeps the batch and sends it once writable).
  virtual bool Send(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const ngtcp2_path& path) = 0;
};

// Stream data is buffered in blocks of this size; small enough that dozens of
// streams each holding a little data don't pin a megabyte apiece.
inline constexpr std::size_t kBlockSize = 256 << 10;

struct Block {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t len = 0;  // bytes committed
};

// StreamState is shared by the I/O thread and the stream's user threads; all
// fields are guarded by the connection's mu_, except where noted. Block
// contents are copied outside the lock: the writer only fills bytes past the
// committed length, the I/O thread only reads committed bytes (and vice versa
// on the receive side), and a block is freed only by the side that consumed it.
struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  const std::int64_t id;
  std::condition_variable read_cv, write_cv;

  // Send side: bytes [front_off, written) are held; [acked, ...) unacked.
  std::deque<Block> sbuf;
  std::uint64_t s_front_off = 0, s_acked = 0, s_written = 0;
  std::uint64_t s_sent = 0;  // I/O thread only
  bool fin_requested = false, fin_sent = false;
  bool queued = false;  // in the I/O thread's send rotation
  bool writer_waiting = false;
  bool stopped_by_peer = false;
  std::uint64_t stop_code = 0;

  // Receive side: unread bytes are [r_pos in front block, received).
  std::deque<Block> rbuf;
  std::size_t r_pos = 0;
  std::uint64_t received = 0, consumed = 0, credited = 0;
  bool recv_fin = false, reset_by_peer = false, reader_waiting = false;
  std::uint64_t reset_code = 0;
  bool fc_queued = false;
  bool wake_reader = false, wake_writer = false;  // queued in wakes_
  bool discard = false;  // nobody reads any more: credit data as it arrives

  bool reset_locally = false;
  bool opened_by_peer_seen = false;  // stream_open ran (for stream credit)
  bool closed = false;               // ngtcp2 closed it (both directions done)
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ~ConnCore();

  // I/O side: creation (before the first packet).
  static Result<std::shared_ptr<ConnCore>> NewClient(EndpointHooks* ep,
                                                     std::shared_ptr<Waker> waker,
                                                     const SockAddr& local, const SockAddr& remote,
                                                     const ClientTLS& tls, const std::string& host,
                                                     const Config& cfg);
  static Result<std::shared_ptr<ConnCore>> NewServer(EndpointHooks* ep,
                                                     std::shared_ptr<Waker> waker,
                                                     const SockAddr& local, const SockAddr& remote,
                                                     const ngtcp2_pkt_hd& hd,
                                                     gnutls_certificate_credentials_t cred,
                                                     const std::string& alpn, const Config& cfg);

  // I/O side: driving.
  void ReadPacket(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                  ngtcp2_tstamp ts);
  // Service runs operations queued by user threads.
  void Service(ngtcp2_tstamp ts);
  // WriteOut sends what ngtcp2 will send now; true when it stopped early
  // (budget used or the socket is full) and should be called again soon.
  bool WriteOut(ngtcp2_tstamp ts, std::uint8_t* buf, std::size_t bufsize);
  ngtcp2_tstamp Expiry() const;
  void HandleExpiry(ngtcp2_tstamp ts);
  // CloseNow closes from the I/O thread (endpoint shutting down).
  void CloseNow(std::uint64_t code, std::string_view reason, ngtcp2_tstamp ts);
  bool Dead() const { return phase_ == Phase::kDead; }
  // FlushWakes wakes the readers and writers that a batch of packets served.
  void FlushWakes();
  const std::vector<ngtcp2_cid>& cids() const { return cids_; }

  // User side.
  Status WaitHandshake(std::stop_token st);
  Result<std::shared_ptr<Stream>> OpenStream(std::stop_token st);
  Result<std::shared_ptr<Stream>> AcceptStream(std::stop_token st);
  void Close(std::uint64_t code, std::string_view reason);
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;
  CloseInfo CloseState() const;
  std::string RemoteAddress() const { return remote_text_; }

  // Stream operations, called by the stream handles.
  Result<std::size_t> StreamRead(StreamState& s, std::span<std::uint8_t> buf);
  Status StreamWrite(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data);
  Status StreamCloseWrite(const std::shared_ptr<StreamState>& s);
  void StreamReset(StreamState& s, std::uint64_t code);
  void StreamReleased(const std::shared_ptr<StreamState>& s);

 private:
  enum class Phase { kOpen, kClosing, kDraining, kDead };
  struct OpenRequest {
    bool done = false, canceled = false;
    std::shared_ptr<StreamState> stream;
  };
  struct Op {
    enum Kind { kShutdownWrite, kShutdownRead, kShutdownBoth } kind;
    std::int64_t id;
    std::uint64_t code;
  };

  ConnCore(EndpointHooks* ep, std::shared_ptr<Waker> waker, const Config& cfg);
  static void FillCallbacks(ngtcp2_callbacks& cb, bool server);
  void InitSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);

  // Callbacks (I/O thread).
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t off,
                              const std::uint8_t* data, std::size_t len, void* ud, void*);
  static int OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len, void* ud,
                     void*);
  static int OnStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud);
  static int OnStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                           void* ud, void*);
  static int OnStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t size, std::uint64_t code,
                           void* ud, void*);
  static int OnStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*);
  static int OnExtendMaxLocalBidi(ngtcp2_conn*, std::uint64_t max, void* ud);
  static int OnExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* ud,
                                   void*);
  static void OnRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                      void* ud);
  static int OnRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

  // StreamLocked finds or creates a stream's state (empty when gone); mu_ held.
  const std::shared_ptr<StreamState>& StreamLocked(std::int64_t id);
  void ServeOpens();
  void MarkClosedLocked(std::string message, CloseInfo info);  // mu_ held; wakes everyone
  void MarkClosed(std::string message, CloseInfo info);
  void CloseWithError(const ngtcp2_connection_close_error& cc, ngtcp2_tstamp ts);
  void SendPacket(const std::uint8_t* data, std::size_t len);
  void LeaveRotation();  // drops rotation_[rr_]; the next stream's turn begins
  std::string HandshakeFailure(int rv);
  Error ClosedError() const;         // mu_ held
  void QueueCredit(StreamState& s);  // mu_ held
  void RecycleLocked(Block&& b);
  Block NewBlockLocked();

  EndpointHooks* ep_;
  std::shared_ptr<Waker> waker_;
  Config cfg_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  SessionRef ref_;
  TLSSession tls_;
  ngtcp2_path_storage ps_{};
  std::string remote_text_;

  // I/O thread only.
  Phase phase_ = Phase::kOpen;
  ngtcp2_tstamp phase_deadline_ = 0;
  std::vector<std::uint8_t> close_pkt_;
  std::vector<ngtcp2_cid> cids_;
  std::vector<std::shared_ptr<StreamState>> rotation_;
  std::vector<std::shared_ptr<StreamState>> blocked_;
  std::vector<std::shared_ptr<StreamState>> unopened_;  // peer streams ngtcp2 has no state for yet
  std::size_t rr_ = 0;
  std::uint64_t rr_sent_ = 0;  // sent from rotation_[rr_] in its current turn
  bool handshake_reported_ = false;
  int last_socket_error_ = 0;
  std::int64_t next_remote_bidi_ = -1;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // handshake, open, accept
  bool handshake_done_ = false;
  bool closed_ = false;
  std::string close_message_;
  bool close_is_dial_failure_ = false;
  CloseInfo close_info_;
  bool close_requested_ = false;
  std::uint64_t close_code_ = 0;
  std::string close_reason_;
  std::vector<std::vector<std::uint8_t>> peer_certs_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_q_;
  std::deque<std::shared_ptr<OpenRequest>> open_q_;
  std::vector<std::shared_ptr<StreamState>> credit_q_;
  std::vector<std::shared_ptr<StreamState>> new_sendable_;
  std::vector<Op> ops_;
  std::vector<Op> deferred_ops_;                     // I/O thread: wait for stream_open
  std::vector<std::shared_ptr<StreamState>> wakes_;  // guarded by mu_
  bool ops_pending_ = false;
  std::uint64_t uncredited_total_ = 0;
  std::vector<Block> spare_blocks_;

  friend class StreamHandle;
  friend void SetLastSocketError(ConnCore& c, int err);
};

void SetLastSocketError(ConnCore& c, int err);

}  // namespace pb::quic

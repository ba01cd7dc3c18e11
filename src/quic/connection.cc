/*
 * Runs one QUIC connection over ngtcp2 with GnuTLS, with state shared between the thread driving
 * the endpoint and user threads under mu_. The I/O side feeds datagrams to ReadPacket, runs
 * Service and WriteOut, and handles timers through Expiry and HandleExpiry. ngtcp2 callbacks fill
 * per-stream receive blocks, free acknowledged send blocks and queue reader or writer wakeups,
 * which FlushWakes delivers. User calls through StreamHandle, OpenStream, AcceptStream and Close
 * never call ngtcp2 themselves: they queue ops, credit, open requests or sendable streams, set
 * ops_pending_, and Wake the eventfd so Service applies them. MarkClosed ends the connection for
 * every waiter.
 */
#include "quic/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pb::quic {

namespace {
// Length of the random source ID, and of a client's initial destination ID, created here.
constexpr std::size_t kCIDLen = 18;
// Send buffer per stream: Write returns while the last half of an 8 MiB chunk
// is still on its way, so the writer reads the next chunk meanwhile. Larger
// buffers bought no speed on loopback and cost memory (eight streams of an
// upload hold 32 MiB here).
constexpr std::uint64_t kSendBufferLimit = 4 << 20;
// Consumed bytes are handed back as flow-control credit in steps of this size
// (or at once when a reader is about to wait).
constexpr std::uint64_t kCreditStep = 256 << 10;
// The connection's initial receive window: enough to keep loopback and LAN
// transfers at full speed, and it bounds what a slow reader (hashing and
// writing to disk) lets pile up per connection. Auto-tuning grows it up to
// max_connection_window when the round trip needs more.
constexpr std::uint64_t kInitialConnectionWindow = 8 << 20;
// Reasons sent in CONNECTION_CLOSE are cut to this many bytes.
constexpr std::size_t kMaxReasonLen = 512;
// At most this many freed blocks are kept for reuse; any beyond that are released.
constexpr std::size_t kSpareBlocks = 512;
// WriteOut returns true after this many batches and leaves the remaining data for the next call.
constexpr int kWriteBatchesPerCall = 4;
// Each stream in the send rotation gets this much data before the next one
// goes: whole batches of one stream let the peer wake one reader per batch
// instead of every reader for every batch.
constexpr std::uint64_t kStreamQuantum = 64 << 10;

// Codes 0x100 to 0x1ff carry a TLS alert in the low byte, e.g. 0x178 gives alert 120, named
// through GnuTLS when it knows the alert. All other codes print in hex.
std::string TransportErrorText(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) {
    auto alert = static_cast<gnutls_alert_description_t>(code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    return std::string("TLS alert ") + std::to_string(code - 0x100) +
           (name ? std::string(" (") + name + ")" : "");
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "transport error 0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

// Reason text takes precedence over the code, and a zero code without a reason gives the bare
// text.
std::string LocalCloseText(std::uint64_t code, std::string_view reason) {
  if (!reason.empty()) return "connection closed: " + std::string(reason);
  if (code != 0) return "connection closed: application error " + std::to_string(code);
  return "connection closed";
}

// Monotonic time in nanoseconds, the timestamp unit passed to every ngtcp2 call here.
ngtcp2_tstamp Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS +
         static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

// Converts configured milliseconds into ngtcp2's nanosecond durations.
ngtcp2_duration Nanos(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}
}  // namespace

// ---------------------------------------------------------------- Waker

Waker::Waker() { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
// signaled_ folds repeated Wake calls into a single eventfd write until Drain clears it.
void Waker::Wake() {
  if (signaled_.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}
// Resets the eventfd counter and the flag so the next Wake writes again; the read is nonblocking
// and returns at once when nothing was written.
void Waker::Drain() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  signaled_.store(false);
}

// ---------------------------------------------------------------- stream handle

class StreamHandle final : public Stream {
 public:
  // The object user code holds for a stream. Every call forwards to the shared ConnCore together
  // with the stream's StreamState, and core_ keeps the connection alive while any handle exists.
  // Destruction calls StreamReleased, which shuts down whatever direction is still open.
  StreamHandle(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  ~StreamHandle() override { core_->StreamReleased(st_); }
  std::int64_t id() const override { return st_->id; }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    return core_->StreamRead(*st_, buf);
  }
  Status Write(std::span<const std::uint8_t> data) override {
    return core_->StreamWrite(st_, data);
  }
  Status CloseWrite() override { return core_->StreamCloseWrite(st_); }
  void Reset(std::uint64_t app_code) override { core_->StreamReset(*st_, app_code); }

 private:
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<StreamState> st_;
};

// ---------------------------------------------------------------- creation

ConnCore::ConnCore(EndpointHooks* ep, std::shared_ptr<Waker> waker, const Config& cfg)
    : ep_(ep), waker_(std::move(waker)), cfg_(cfg) {
  // ngtcp2's crypto helpers reach the connection through this ref; GetConn turns user_data back
  // into conn_.
  ref_.ref.get_conn = GetConn;
  ref_.ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

ngtcp2_conn* ConnCore::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn_;
}

// Server and client differ only in the initial-packet callbacks. Crypto work goes to ngtcp2's
// crypto helpers, and the rest goes to the static On* handlers, which receive this ConnCore as
// user data.
void ConnCore::FillCallbacks(ngtcp2_callbacks& cb, bool server) {
  cb = {};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCID;
  cb.remove_connection_id = OnRemoveCID;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.extend_max_local_streams_bidi = OnExtendMaxLocalBidi;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
}

// Window limits come from cfg_, and zero limits disable unidirectional streams and datagrams. The
// initial connection window is kInitialConnectionWindow unless the configured maximum is smaller,
// e.g. a 4 MiB maximum gives 4 MiB.
void ConnCore::InitSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.max_window = cfg_.max_connection_window;
  s.max_stream_window = cfg_.max_stream_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg_.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = cfg_.initial_stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data =
      std::min<std::uint64_t>(kInitialConnectionWindow, cfg_.max_connection_window);
  p.initial_max_streams_bidi = cfg_.max_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = Nanos(cfg_.idle_timeout);
  p.max_datagram_frame_size = 0;
}

Result<std::shared_ptr<ConnCore>> ConnCore::NewClient(EndpointHooks* ep,
                                                      std::shared_ptr<Waker> waker,
                                                      const SockAddr& local, const SockAddr& remote,
                                                      const ClientTLS& tls, const std::string& host,
                                                      const Config& cfg) {
  // Private constructor plus shared_ptr, so later code can call shared_from_this.
  std::shared_ptr<ConnCore> c(new ConnCore(ep, std::move(waker), cfg));
  c->remote_text_ = remote.ToString();
  ngtcp2_path_storage_init(&c->ps_, local.get(), local.len, remote.get(), remote.len, nullptr);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCIDLen;
  scid.datalen = kCIDLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCIDLen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCIDLen);
  ngtcp2_callbacks cb;
  FillCallbacks(cb, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->InitSettings(settings, params);
  // TLS is set up before the ngtcp2 connection is created, because the client's first Initial
  // packet needs it.
  if (auto st = c->tls_.InitClient(tls, host, &c->ref_); !st) return Fail(st.error());
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->ps_.path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, Nanos(cfg.keep_alive));
  // A client receives server-opened bidirectional streams, whose ids run 1, 5, 9 and so on.
  c->next_remote_bidi_ = 1;
  return c;
}

Result<std::shared_ptr<ConnCore>> ConnCore::NewServer(EndpointHooks* ep,
                                                      std::shared_ptr<Waker> waker,
                                                      const SockAddr& local, const SockAddr& remote,
                                                      const ngtcp2_pkt_hd& hd,
                                                      gnutls_certificate_credentials_t cred,
                                                      const std::string& alpn, const Config& cfg) {
  std::shared_ptr<ConnCore> c(new ConnCore(ep, std::move(waker), cfg));
  c->server_ = true;
  c->remote_text_ = remote.ToString();
  ngtcp2_path_storage_init(&c->ps_, local.get(), local.len, remote.get(), remote.len, nullptr);
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCIDLen);
  ngtcp2_callbacks cb;
  FillCallbacks(cb, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->InitSettings(settings, params);
  // original_dcid echoes the destination ID the client chose for its first packet.
  params.original_dcid = hd.dcid;
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->ps_.path, hd.version, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
  c->ref_.alpn = alpn;
  if (auto st = c->tls_.InitServer(cred, &c->ref_); !st) return Fail(st.error());
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, Nanos(cfg.keep_alive));
  // Both IDs are kept in cids_ and registered with the endpoint, so packets addressed to either
  // reach this connection.
  c->cids_.push_back(scid);
  c->cids_.push_back(hd.dcid);  // the client's first packets still use it
  ep->AddCID(scid, c.get());
  ep->AddCID(hd.dcid, c.get());
  // A server receives client-opened bidirectional streams, whose ids run 0, 4, 8 and so on.
  c->next_remote_bidi_ = 0;
  return c;
}

// ---------------------------------------------------------------- callbacks

void ConnCore::OnRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Fills each new ID and its stateless reset token with random bytes, then registers the ID with
// the endpoint. A failure of the random source is reported to ngtcp2 as a callback failure.
int ConnCore::OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                       void* ud) {
  auto* c = static_cast<ConnCore*>(ud);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->cids_.push_back(*cid);
  c->ep_->AddCID(*cid, c);
  return 0;
}

// Unregisters the ID and drops every stored copy equal to it.
int ConnCore::OnRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<ConnCore*>(ud);
  c->ep_->RemoveCID(*cid);
  std::erase_if(c->cids_, [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
  return 0;
}

// When an ALPN is expected, any other selection fails the handshake and leaves the text in
// ref_.failure for ReadPacket to report. On success, the certificates and handshake_done_ are set
// under mu_ before WaitHandshake is woken, and a server also tells the endpoint.
int ConnCore::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<ConnCore*>(ud);
  if (!c->ref_.alpn.empty() && c->tls_.SelectedALPN() != c->ref_.alpn) {
    // GnuTLS lets a client finish when the server picked no protocol.
    c->ref_.failure = "server did not accept protocol " + Quote(c->ref_.alpn);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto certs = c->tls_.PeerCertificates();
  {
    std::lock_guard lock(c->mu_);
    c->peer_certs_ = std::move(certs);
    c->handshake_done_ = true;
  }
  c->cv_.notify_all();
  if (c->server_) c->ep_->HandshakeDone(c);
  return 0;
}

// Caller holds mu_. Returns the stream, or a static empty pointer when the id is local and
// unknown, unidirectional, or below next_remote_bidi_. Example on a server with next_remote_bidi_
// 0: data on id 8 creates streams 0, 4 and 8, queues all three for AcceptStream, and sets
// next_remote_bidi_ to 12.
const std::shared_ptr<StreamState>& ConnCore::StreamLocked(std::int64_t id) {
  static const std::shared_ptr<StreamState> kNone;
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  if (ngtcp2_conn_is_local_stream(conn_, id)) return kNone;  // already gone
  if (!ngtcp2_is_bidi_stream(id)) return kNone;
  if (id < next_remote_bidi_) return kNone;  // closed earlier
  // Peer-opened: create every lower id too, so they are accepted in order
  // even when packets arrive out of order.
  for (std::int64_t sid = next_remote_bidi_; sid <= id; sid += 4) {
    auto st = std::make_shared<StreamState>(sid);
    accept_q_.push_back(st);
    streams_.emplace(sid, std::move(st));
  }
  next_remote_bidi_ = id + 4;
  cv_.notify_all();
  return streams_.find(id)->second;
}

int ConnCore::OnStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = static_cast<ConnCore*>(ud);
  std::lock_guard lock(c->mu_);
  const auto& s = c->StreamLocked(id);
  // opened_by_peer_seen records that ngtcp2 now knows the stream. OnStreamClose returns stream
  // credit only for such streams, and Service and WriteOut park work for streams without it.
  if (s) s->opened_by_peer_seen = true;
  // A stream that WriteOut parked after STREAM_NOT_FOUND goes back into the send rotation.
  auto it = std::find(c->unopened_.begin(), c->unopened_.end(), s);
  if (s && it != c->unopened_.end()) {
    c->rotation_.push_back(std::move(*it));
    c->unopened_.erase(it);
  }
  // Shutdowns asked for before ngtcp2 knew the stream run now.
  for (auto op = c->deferred_ops_.begin(); op != c->deferred_ops_.end();) {
    if (op->id == id) {
      c->ops_.push_back(*op);
      c->ops_pending_ = true;
      op = c->deferred_ops_.erase(op);
    } else {
      ++op;
    }
  }
  return 0;
}

// ngtcp2 delivers stream data in order, so appending keeps byte order. The last block is filled
// before a new one is taken: e.g. 3000 bytes arriving when the last block has 1000 bytes free fill
// that block and put 2000 in a new one.
int ConnCore::OnRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                               std::uint64_t, const std::uint8_t* data, std::size_t len, void* ud,
                               void*) {
  auto* c = static_cast<ConnCore*>(ud);
  std::unique_lock lock(c->mu_);
  const auto& s = c->StreamLocked(id);
  // Covers unknown streams, streams whose handle was released (discard), and streams this side
  // reset.
  if (!s || s->discard || s->reset_locally) {
    lock.unlock();
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  std::size_t off = 0;
  while (off < len) {
    if (s->rbuf.empty() || s->rbuf.back().len == kBlockSize) s->rbuf.push_back(c->NewBlockLocked());
    Block& b = s->rbuf.back();
    std::size_t n = std::min(len - off, kBlockSize - b.len);
    std::memcpy(b.data.get() + b.len, data + off, n);
    b.len += n;
    off += n;
  }
  // StreamRead compares received with consumed to tell whether unread data is waiting.
  s->received += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  // Wake the reader once per batch of packets (FlushWakes), not per packet.
  if (s->reader_waiting && !s->wake_reader) {
    s->wake_reader = true;
    c->wakes_.push_back(s);
  }
  return 0;
}

// Caller context is the I/O side; mu_ guards the send buffer shared with StreamWrite. A block is
// freed only once it is full and its end lies at or below s_acked: e.g. with s_front_off 0 and
// acknowledgements up to one and a half blocks, only the front block goes.
int ConnCore::OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len, void* ud,
                      void*) {
  auto* c = static_cast<ConnCore*>(ud);
  std::lock_guard lock(c->mu_);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  StreamState& s = *it->second;
  s.s_acked = std::max(s.s_acked, off + len);
  // Free whole blocks only: the writer may still be filling the last one.
  bool freed = false;
  while (!s.sbuf.empty() && s.sbuf.front().len == kBlockSize &&
         s.s_front_off + kBlockSize <= s.s_acked) {
    c->RecycleLocked(std::move(s.sbuf.front()));
    s.sbuf.pop_front();
    s.s_front_off += kBlockSize;
    freed = true;
  }
  // A writer waiting on kSendBufferLimit is queued for FlushWakes only when space was actually
  // freed.
  if (freed && s.writer_waiting && !s.wake_writer) {
    s.wake_writer = true;
    c->wakes_.push_back(it->second);
  }
  return 0;
}

// Final close of a stream. A close with an application code, before FIN and without a prior reset,
// is recorded as a reset by the peer. Waiters on both sides are woken and the stream leaves
// streams_; its StreamState lives on while handles or queues still hold it.
int ConnCore::OnStreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                            std::uint64_t code, void* ud, void*) {
  auto* c = static_cast<ConnCore*>(ud);
  bool credit = false;
  {
    std::lock_guard lock(c->mu_);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      StreamState& s = *it->second;
      s.closed = true;
      if (!s.recv_fin && !s.reset_by_peer &&
          (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        s.reset_by_peer = true;
        s.reset_code = code;
      }
      // Only streams ngtcp2 reported as opened earn back a stream slot for the peer.
      credit = s.opened_by_peer_seen;
      s.read_cv.notify_all();
      s.write_cv.notify_all();
      c->streams_.erase(it);
    }
  }
  // The peer may open another stream once both directions of one of its
  // streams have ended; ngtcp2 leaves raising the limit to us.
  if (credit && !ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

// The reset code is kept only if no FIN or earlier reset was recorded. Bytes received but never
// credited go back on the connection window alone, because the stream itself is finished.
int ConnCore::OnStreamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* ud, void*) {
  auto* c = static_cast<ConnCore*>(ud);
  std::uint64_t give_back = 0;
  {
    std::lock_guard lock(c->mu_);
    const auto& s = c->StreamLocked(id);
    if (!s) return 0;
    if (!s->reset_by_peer && !s->recv_fin) {
      s->reset_by_peer = true;
      s->reset_code = code;
    }
    // Data still unread will never be read: hand its credit back now.
    give_back = s->received - s->credited;
    s->credited = s->received;
    s->read_cv.notify_all();
  }
  if (give_back > 0) ngtcp2_conn_extend_max_offset(conn, give_back);
  return 0;
}

// Later StreamWrite calls fail with this code; a waiting writer is woken so it sees it.
int ConnCore::OnStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = static_cast<ConnCore*>(ud);
  std::lock_guard lock(c->mu_);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->stopped_by_peer = true;
  it->second->stop_code = code;
  it->second->write_cv.notify_all();
  return 0;
}

// More local stream IDs are allowed now, so pending opens are retried in Service.
int ConnCore::OnExtendMaxLocalBidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  auto* c = static_cast<ConnCore*>(ud);
  std::lock_guard lock(c->mu_);
  if (!c->open_q_.empty()) c->ops_pending_ = true;  // Service opens them
  return 0;
}

// Stream flow-control credit arrived: a stream parked in blocked_ by WriteOut rejoins the send
// rotation.
int ConnCore::OnExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<ConnCore*>(ud);
  auto it =
      std::find_if(c->blocked_.begin(), c->blocked_.end(), [&](auto& s) { return s->id == id; });
  if (it != c->blocked_.end()) {
    c->rotation_.push_back(std::move(*it));
    c->blocked_.erase(it);
  }
  return 0;
}

// ---------------------------------------------------------------- I/O side

void ConnCore::FlushWakes() {
  // Flags are read and cleared under mu_, bit 1 for the reader and bit 2 for the writer. Because a
  // stream is queued only while its flag is clear, it is notified at most once per flush.
  if (wakes_.empty()) return;
  std::vector<std::pair<std::shared_ptr<StreamState>, int>> wakes;
  {
    std::lock_guard lock(mu_);
    for (auto& s : wakes_) {
      wakes.emplace_back(s, (s->wake_reader ? 1 : 0) | (s->wake_writer ? 2 : 0));
      s->wake_reader = s->wake_writer = false;
    }
    wakes_.clear();
  }
  // Notify after unlocking, so the woken thread doesn't block on mu_ at once.
  for (auto& [s, what] : wakes) {
    if (what & 1) s->read_cv.notify_one();
    if (what & 2) s->write_cv.notify_one();
  }
}

// Caller holds mu_. Reuses a spare block with its length reset, or allocates kBlockSize bytes.
Block ConnCore::NewBlockLocked() {
  if (!spare_blocks_.empty()) {
    Block b = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
    b.len = 0;
    return b;
  }
  Block b;
  b.data.reset(new std::uint8_t[kBlockSize]);
  return b;
}

// Without room among the spares, b is freed when it goes out of scope.
void ConnCore::RecycleLocked(Block&& b) {
  if (spare_blocks_.size() < kSpareBlocks) spare_blocks_.push_back(std::move(b));
}

// Only the first call takes effect, so its message and info stay. Every stream's reader and writer
// and every connection waiter is woken so blocked calls see closed_.
void ConnCore::MarkClosedLocked(std::string message, CloseInfo info) {
  if (closed_) return;
  closed_ = true;
  close_message_ = std::move(message);
  info.closed = true;
  close_info_ = std::move(info);
  for (auto& [id, s] : streams_) {
    s->read_cv.notify_all();
    s->write_cv.notify_all();
  }
  cv_.notify_all();
}

void ConnCore::MarkClosed(std::string message, CloseInfo info) {
  std::lock_guard lock(mu_);
  MarkClosedLocked(std::move(message), std::move(info));
}

// The segment size equals the length, so the endpoint sends a single datagram.
void ConnCore::SendPacket(const std::uint8_t* data, std::size_t len) {
  ep_->Send(data, len, len, ps_.path);
}

// Builds CONNECTION_CLOSE only once and keeps it in close_pkt_, so ReadPacket can repeat it while
// closing. The closing phase ends three PTOs after the call.
void ConnCore::CloseWithError(const ngtcp2_connection_close_error& cc, ngtcp2_tstamp ts) {
  if (phase_ != Phase::kOpen) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps_.path, &pi, buf, sizeof buf, &cc, ts);
  if (n > 0) {
    close_pkt_.assign(buf, buf + n);
    SendPacket(close_pkt_.data(), close_pkt_.size());
  }
  phase_ = Phase::kClosing;
  phase_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
}

// Marks the connection closed and sends the close directly, instead of leaving it to Service as
// Close does.
void ConnCore::CloseNow(std::uint64_t code, std::string_view reason, ngtcp2_tstamp ts) {
  MarkClosed(LocalCloseText(code, reason), CloseInfo{true, false, true, code, std::string(reason)});
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string r(reason.substr(0, kMaxReasonLen));
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
  CloseWithError(cc, ts);
}

// Picks the most specific handshake error: the ALPN refusal text, then a certificate verification
// failure, then the TLS alert for crypto errors, else ngtcp2's error string.
std::string ConnCore::HandshakeFailure(int rv) {
  if (!ref_.failure.empty()) return ref_.failure;
  if (std::string v = tls_.VerifyFailure(); !v.empty()) return v;
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    return "TLS handshake failed: " + TransportErrorText(0x100u + alert);
  }
  return std::string("connection error: ") + ngtcp2_strerror(rv);
}

void ConnCore::ReadPacket(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                          ngtcp2_tstamp ts) {
  // While closing, each incoming packet gets the stored close again and is otherwise ignored;
  // draining and dead connections drop packets.
  if (phase_ == Phase::kClosing) {
    // Peers that missed our CONNECTION_CLOSE get it again.
    if (!close_pkt_.empty()) SendPacket(close_pkt_.data(), close_pkt_.size());
    return;
  }
  if (phase_ != Phase::kOpen) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv == 0) return;
  // Read after the failed packet, so it tells whether the failure struck during the handshake.
  bool in_handshake = !ngtcp2_conn_get_handshake_completed(conn_);
  switch (rv) {
    // The peer closed the connection. The message names the application code or reason, or the
    // transport error, and during a handshake an ALPN failure of ours replaces it. The draining
    // phase sends nothing and lasts three PTOs.
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_connection_close_error* cc = nullptr;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      cc = &ccerr;
      std::string reason(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
      bool app = cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      std::string msg = "connection closed by peer";
      if (app) {
        if (!reason.empty()) {
          msg += ": " + reason;
        } else if (cc->error_code != 0) {
          msg += ": application error " + std::to_string(cc->error_code);
        }
      } else {
        msg += ": " + TransportErrorText(cc->error_code) + (reason.empty() ? "" : ": " + reason);
      }
      if (in_handshake && !ref_.failure.empty()) msg = ref_.failure;
      MarkClosed(msg, CloseInfo{true, true, app, cc->error_code, reason});
      phase_ = Phase::kDraining;
      phase_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
      return;
    }
    // ngtcp2 wants the connection gone without sending anything, so it becomes dead at once.
    case NGTCP2_ERR_DROP_CONN:
      MarkClosed("connection dropped", CloseInfo{true, false, false, 0, ""});
      phase_ = Phase::kDead;
      return;
    case NGTCP2_ERR_RETRY:
      return;
    // A local failure: the close carries a TLS alert for crypto errors, alert 120 for the ALPN
    // refusal, or ngtcp2's library error. The message is recorded before the CONNECTION_CLOSE is
    // sent.
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      std::string msg;
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        msg = HandshakeFailure(rv);
      } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !ref_.failure.empty()) {
        // Our ALPN check refused the handshake: no_application_protocol.
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 120, nullptr, 0);
        msg = ref_.failure;
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        msg = in_handshake ? HandshakeFailure(rv)
                           : std::string("connection error: ") + ngtcp2_strerror(rv);
      }
      MarkClosed(msg, CloseInfo{true, false, false, cc.error_code, ""});
      CloseWithError(cc, ts);
      return;
    }
  }
}

// Only read by HandleExpiry, to enrich the handshake-timeout message.
void SetLastSocketError(ConnCore& c, int err) { c.last_socket_error_ = err; }

// Open connections follow ngtcp2's timer, closing and draining end at phase_deadline_, and a dead
// connection never expires.
ngtcp2_tstamp ConnCore::Expiry() const {
  if (phase_ == Phase::kOpen) return ngtcp2_conn_get_expiry(conn_);
  if (phase_ == Phase::kDead) return UINT64_MAX;
  return phase_deadline_;
}

// Closing and draining only wait out their deadline. For an open connection, ngtcp2's timer runs
// only once it is due.
void ConnCore::HandleExpiry(ngtcp2_tstamp ts) {
  if (phase_ == Phase::kClosing || phase_ == Phase::kDraining) {
    if (ts >= phase_deadline_) phase_ = Phase::kDead;
    return;
  }
  if (phase_ != Phase::kOpen || ts < ngtcp2_conn_get_expiry(conn_)) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    MarkClosed("connection closed: idle timeout (the peer stopped answering)",
               CloseInfo{true, false, false, 0, "idle timeout"});
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    std::string msg = "handshake timed out";
    if (last_socket_error_ != 0)
      msg += " (last socket error: " + std::string(std::strerror(last_socket_error_)) + ")";
    MarkClosed(msg, CloseInfo{true, false, false, 0, ""});
  } else {
    MarkClosed(std::string("connection error: ") + ngtcp2_strerror(rv),
               CloseInfo{true, false, false, 0, ""});
  }
  // Nothing is sent on these: the peer is gone or never answered.
  phase_ = Phase::kDead;
}

// Takes all queued user work under mu_ in one go, then calls ngtcp2 without holding the lock. A
// requested close wins and skips the rest of the queued work. Otherwise the order is credit, then
// stream shutdowns, then stream opens.
void ConnCore::Service(ngtcp2_tstamp ts) {
  std::vector<Op> ops;
  std::vector<std::pair<std::int64_t, std::uint64_t>> credits;
  bool close = false;
  std::uint64_t close_code = 0;
  std::string close_reason;
  {
    std::lock_guard lock(mu_);
    // Nothing was queued since the last run, so there is nothing to do.
    if (!ops_pending_) return;
    ops_pending_ = false;
    ops.swap(ops_);
    for (auto& s : credit_q_) {
      s->fc_queued = false;
      // Credit owed is consumed minus credited, never negative: e.g. consumed 600 KiB and credited
      // 256 KiB give 344 KiB for both the stream window and the connection window.
      std::uint64_t n = s->consumed > s->credited ? s->consumed - s->credited : 0;
      if (n > 0) credits.emplace_back(s->id, n);
      s->credited = std::max(s->credited, s->consumed);
    }
    credit_q_.clear();
    // All queued credit is handed out here, so the connection-wide counter starts over.
    uncredited_total_ = 0;
    for (auto& s : new_sendable_) rotation_.push_back(std::move(s));
    new_sendable_.clear();
    if (close_requested_) {
      close = true;
      close_requested_ = false;
      close_code = close_code_;
      close_reason = close_reason_;
    }
  }
  // Queues were already emptied above; a closed connection applies none of them.
  if (phase_ != Phase::kOpen) return;
  if (close) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, close_code, reinterpret_cast<const std::uint8_t*>(close_reason.data()),
        close_reason.size());
    CloseWithError(cc, ts);
    return;
  }
  for (auto& [id, n] : credits) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  for (const Op& op : ops) {
    int rv = 0;
    switch (op.kind) {
      case Op::kShutdownWrite:
        rv = ngtcp2_conn_shutdown_stream_write(conn_, op.id, op.code);
        break;
      case Op::kShutdownRead:
        rv = ngtcp2_conn_shutdown_stream_read(conn_, op.id, op.code);
        break;
      case Op::kShutdownBoth:
        rv = ngtcp2_conn_shutdown_stream(conn_, op.id, op.code);
        break;
    }
    // A shutdown on a peer stream that ngtcp2 does not know yet waits in deferred_ops_ until
    // OnStreamOpen replays it. For a stream ngtcp2 already knew, the op is dropped.
    if (rv == NGTCP2_ERR_STREAM_NOT_FOUND && !ngtcp2_conn_is_local_stream(conn_, op.id)) {
      std::lock_guard lock(mu_);
      auto it = streams_.find(op.id);
      if (it != streams_.end() && !it->second->opened_by_peer_seen) deferred_ops_.push_back(op);
    }
  }
  ServeOpens();
}

// Opens one stream per pending request in FIFO order, first dropping canceled requests at the
// front. It stops when ngtcp2 has no stream IDs left, and OnExtendMaxLocalBidi brings it back.
void ConnCore::ServeOpens() {
  for (;;) {
    std::shared_ptr<OpenRequest> req;
    {
      std::lock_guard lock(mu_);
      while (!open_q_.empty() && open_q_.front()->canceled) open_q_.pop_front();
      if (open_q_.empty()) return;
      req = open_q_.front();
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when credit arrives
    std::lock_guard lock(mu_);
    open_q_.pop_front();
    if (rv != 0) {
      // Any failure other than running out of IDs closes the whole connection.
      MarkClosedLocked(std::string("open stream: ") + ngtcp2_strerror(rv),
                       CloseInfo{true, false, false, 0, ""});
      return;
    }
    auto s = std::make_shared<StreamState>(id);
    streams_.emplace(id, s);
    // The request was canceled between the pop and this lock, so the new stream is shut down in
    // both directions on the next Service.
    if (req->canceled) {
      // The caller gave up meanwhile: end the stream at once.
      s->reset_locally = true;
      ops_.push_back(Op{Op::kShutdownBoth, id, 0});
      ops_pending_ = true;
      continue;
    }
    req->stream = std::move(s);
    req->done = true;
    cv_.notify_all();
  }
}

// Coalesces equal-size packets into batches handed to the endpoint with one segment size. Stream
// data is taken round-robin from rotation_, each stream getting kStreamQuantum bytes before rr_
// moves on. Returns true when the socket filled or kWriteBatchesPerCall batches went out;
// otherwise returns socket_full once ngtcp2 has nothing more, or false after a fatal error.
bool ConnCore::WriteOut(ngtcp2_tstamp ts, std::uint8_t* buf, std::size_t bufsize) {
  if (phase_ != Phase::kOpen) return false;
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // The quantum leaves room in buf for one more full packet. A batch is capped at 64000 bytes:
  // e.g. 1452-byte packets allow 44 per batch.
  std::size_t quantum =
      std::min<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), bufsize - max_udp);
  const std::size_t max_pkts =
      std::max<std::size_t>(1, std::min<std::size_t>(quantum, 64000) / max_udp);
  std::size_t off = 0, seg = 0, npkts = 0;
  int batches = 0;
  bool socket_full = false;

  auto flush = [&] {
    if (off > 0) {
      if (!ep_->Send(buf, off, seg, ps_.path)) socket_full = true;
      off = 0;
      npkts = 0;
      ++batches;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    }
  };

  for (;;) {
    std::int64_t sid = -1;
    ngtcp2_vec vec[4];
    std::size_t nvec = 0;
    std::uint64_t vec_bytes = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    StreamState* cur = nullptr;
    // Stream data is offered only while the connection window has room; otherwise sid stays -1 and
    // only control and ack frames are written.
    if (!rotation_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      std::lock_guard lock(mu_);
      while (!rotation_.empty()) {
        // rr_ wraps to the front after the last stream, or after removals.
        if (rr_ >= rotation_.size()) rr_ = 0;
        StreamState& s = *rotation_[rr_];
        if (s.reset_locally || s.closed) {
          LeaveRotation();
          continue;
        }
        if (s.s_sent < s.s_written) {
          // sbuf's front block starts at s_front_off, so rel divided by kBlockSize picks the block
          // and the remainder the position in it. At most four blocks are offered per packet.
          std::uint64_t rel = s.s_sent - s.s_front_off;
          std::size_t idx = static_cast<std::size_t>(rel / kBlockSize);
          std::size_t pos = static_cast<std::size_t>(rel % kBlockSize);
          for (; idx < s.sbuf.size() && nvec < 4; ++idx, pos = 0) {
            const Block& b = s.sbuf[idx];
            if (b.len <= pos) break;
            vec[nvec].base = b.data.get() + pos;
            vec[nvec].len = b.len - pos;
            vec_bytes += vec[nvec].len;
            ++nvec;
          }
          // FIN rides with the data only when the offered vectors reach s_written.
          if (s.fin_requested && s.s_sent + vec_bytes == s.s_written)
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          sid = s.id;
          cur = &s;
          break;
        }
        // All data is sent but FIN is still owed, so an empty write carries it.
        if (s.fin_requested && !s.fin_sent) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          sid = s.id;
          cur = &s;
          break;
        }
        // Nothing to send: leave the rotation until the writer adds more.
        s.queued = false;
        LeaveRotation();
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, buf + off, max_udp,
                                                    &ndatalen, flags, sid, vec, nvec, ts);
    // ndatalen counts the stream bytes accepted, even when the packet is left open for more. FIN
    // counts as sent only if every offered byte went.
    if (cur != nullptr && ndatalen >= 0) {
      cur->s_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
          static_cast<std::uint64_t>(ndatalen) == vec_bytes) {
        cur->fin_sent = true;
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        ++rr_;  // fill the rest of the packet from the next stream
        rr_sent_ = 0;
        continue;
      }
      // Stream flow control is exhausted: the stream waits in blocked_ until
      // OnExtendMaxStreamData.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked_.push_back(rotation_[rr_]);
        LeaveRotation();
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_NOT_FOUND && !rotation_[rr_]->opened_by_peer_seen &&
          !ngtcp2_conn_is_local_stream(conn_, rotation_[rr_]->id)) {
        // A peer stream we know of only through a higher id: ngtcp2 creates
        // it on its first frame; send then.
        unopened_.push_back(rotation_[rr_]);
        LeaveRotation();
        continue;
      }
      // The stream has ended on ngtcp2's side and leaves the rotation.
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        LeaveRotation();
        continue;
      }
      // Packets already in buf go out before the close.
      flush();
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite),
                                                               nullptr, 0);
      MarkClosed(std::string("connection error: ") + ngtcp2_strerror(static_cast<int>(nwrite)),
                 CloseInfo{true, false, false, cc.error_code, ""});
      CloseWithError(cc, ts);
      return false;
    }
    if (cur != nullptr && ndatalen >= 0) {
      rr_sent_ += static_cast<std::uint64_t>(ndatalen);
      if (rr_sent_ >= kStreamQuantum || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) {
        ++rr_;
        rr_sent_ = 0;
      }
    }
    // ngtcp2 has nothing more to write.
    if (nwrite == 0) {
      flush();
      return socket_full;
    }
    std::size_t n = static_cast<std::size_t>(nwrite);
    // The first packet of a batch sets its segment size.
    if (off == 0) {
      seg = n;
    } else if (n > seg) {
      // A larger packet (a path MTU probe) can't join this batch.
      std::vector<std::uint8_t> tmp(buf + off, buf + off + n);
      flush();
      if (socket_full) return true;  // the probe is lost; PMTUD tries again
      std::memcpy(buf, tmp.data(), n);
      seg = n;
    }
    off += n;
    ++npkts;
    // A shorter packet can only be a batch's last segment, so the batch ends there; a batch also
    // ends when it reaches max_pkts.
    if (n < seg || npkts >= max_pkts) {
      flush();
      if (socket_full || batches >= kWriteBatchesPerCall) return true;
    }
  }
}

// Caller holds mu_ when other threads can touch rotation_. Removing at rr_ without advancing
// leaves rr_ on the next stream, and that stream's quantum starts fresh.
void ConnCore::LeaveRotation() {
  rotation_.erase(rotation_.begin() + static_cast<std::ptrdiff_t>(rr_));
  rr_sent_ = 0;
}

// ---------------------------------------------------------------- user side

Error ConnCore::ClosedError() const { return Error(close_message_, ErrorKind::kClosed); }

// Returns once the handshake completes or the connection closes; a stop request gives
// CanceledError.
Status ConnCore::WaitHandshake(std::stop_token st) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, st, [&] { return handshake_done_ || closed_; });
  if (closed_) return Fail(close_message_);
  if (!handshake_done_) return Fail(CanceledError());
  return {};
}

// Queues a request for ServeOpens and waits. On stop or close the request is marked canceled, so
// ServeOpens skips it, or shuts its stream down if the stream was already created.
Result<std::shared_ptr<Stream>> ConnCore::OpenStream(std::stop_token st) {
  auto req = std::make_shared<OpenRequest>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ClosedError());
    open_q_.push_back(req);
    ops_pending_ = true;
  }
  waker_->Wake();
  std::unique_lock lock(mu_);
  cv_.wait(lock, st, [&] { return req->done || closed_; });
  if (req->done)
    return std::shared_ptr<Stream>(std::make_shared<StreamHandle>(shared_from_this(), req->stream));
  req->canceled = true;
  if (closed_) return Fail(ClosedError());
  return Fail(CanceledError());
}

// Hands out peer streams in id order, as StreamLocked queued them; streams already queued are
// still handed out after a close.
Result<std::shared_ptr<Stream>> ConnCore::AcceptStream(std::stop_token st) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, st, [&] { return !accept_q_.empty() || closed_; });
  if (!accept_q_.empty()) {
    auto s = std::move(accept_q_.front());
    accept_q_.pop_front();
    return std::shared_ptr<Stream>(
        std::make_shared<StreamHandle>(shared_from_this(), std::move(s)));
  }
  if (closed_) return Fail(ClosedError());
  return Fail(CanceledError());
}

// Marks the connection closed at once so every blocked call fails, and leaves the CONNECTION_CLOSE
// to Service. The reason sent is cut to kMaxReasonLen while the local message keeps it whole.
void ConnCore::Close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    MarkClosedLocked(LocalCloseText(code, reason),
                     CloseInfo{true, false, true, code, std::string(reason)});
    close_requested_ = true;
    close_code_ = code;
    close_reason_ = std::string(reason.substr(0, kMaxReasonLen));
    ops_pending_ = true;
  }
  waker_->Wake();
}

std::vector<std::vector<std::uint8_t>> ConnCore::PeerCertificates() const {
  std::lock_guard lock(mu_);
  return peer_certs_;
}

CloseInfo ConnCore::CloseState() const {
  std::lock_guard lock(mu_);
  return close_info_;
}

// Caller holds mu_. Queues a stream on credit_q_ at most once per Service run. For a stream ngtcp2
// already closed, the owed amount moves into a fresh StreamState with the same id, and the
// caller's state is marked fully credited.
void ConnCore::QueueCredit(StreamState& s) {
  if (s.fc_queued) return;
  auto it = streams_.find(s.id);
  if (it == streams_.end()) {
    // ngtcp2 closed the stream: only the connection window still counts.
    std::uint64_t n = s.consumed > s.credited ? s.consumed - s.credited : 0;
    s.credited = std::max(s.credited, s.consumed);
    if (n == 0) return;
    auto tmp = std::make_shared<StreamState>(s.id);
    tmp->consumed = n;
    tmp->fc_queued = true;
    credit_q_.push_back(std::move(tmp));
    ops_pending_ = true;
    return;
  }
  s.fc_queued = true;
  credit_q_.push_back(it->second);
  ops_pending_ = true;
}

// Blocks until data, FIN, a reset or a close. Up to eight block pieces are copied per call without
// holding mu_, then r_pos advances and fully read blocks are recycled. Credit returns in
// kCreditStep steps, or all at once before waiting.
Result<std::size_t> ConnCore::StreamRead(StreamState& s, std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (s.reset_locally)
      return Fail("stream " + std::to_string(s.id) + " was reset", ErrorKind::kClosed);
    if (s.reset_by_peer) {
      return Fail("stream " + std::to_string(s.id) + " reset by peer (code " +
                      std::to_string(s.reset_code) + ")",
                  ErrorKind::kClosed);
    }
    // After our own Close nothing more is delivered; after the peer's, what
    // already arrived can still be read.
    if (closed_ && !close_info_.by_peer) return Fail(ClosedError());
    // Buffered data is returned before a FIN or a peer close is reported.
    if (s.received > s.consumed) break;
    if (s.recv_fin) return 0;
    if (closed_) return Fail(ClosedError());
    if (s.consumed > s.credited && !s.fc_queued) {
      // About to wait: hand back all credit so the peer can't stall on us.
      QueueCredit(s);
      waker_->Wake();
    }
    s.reader_waiting = true;
    s.read_cv.wait(lock);
    s.reader_waiting = false;
  }
  // Copy committed bytes outside the lock; only this reader pops blocks.
  struct Piece {
    const std::uint8_t* p;
    std::size_t n;
  };
  Piece pieces[8];
  std::size_t npieces = 0, total = 0;
  // r_pos is the read position inside the front block, so only the first piece starts past offset
  // 0.
  std::size_t pos = s.r_pos;
  for (std::size_t i = 0; i < s.rbuf.size() && npieces < 8 && total < buf.size(); ++i, pos = 0) {
    const Block& b = s.rbuf[i];
    if (b.len <= pos) break;
    std::size_t n = std::min(b.len - pos, buf.size() - total);
    pieces[npieces++] = {b.data.get() + pos, n};
    total += n;
  }
  lock.unlock();
  std::size_t off = 0;
  for (std::size_t i = 0; i < npieces; ++i) {
    std::memcpy(buf.data() + off, pieces[i].p, pieces[i].n);
    off += pieces[i].n;
  }
  lock.lock();
  s.consumed += total;
  std::size_t left = total;
  while (left > 0) {
    Block& front = s.rbuf.front();
    std::size_t n = std::min(left, front.len - s.r_pos);
    s.r_pos += n;
    left -= n;
    // A block is freed only once read to kBlockSize; a partly filled last block stays for more
    // data.
    if (s.r_pos == kBlockSize) {
      RecycleLocked(std::move(front));
      s.rbuf.pop_front();
      s.r_pos = 0;
    }
  }
  if (s.reset_by_peer || s.reset_locally) return total;  // credit was already given back
  uncredited_total_ += total;
  // e.g. with a 256 KiB step and nothing credited, three reads of 100 KiB queue credit on the
  // third, at 300 KiB.
  if (s.consumed - s.credited >= kCreditStep || uncredited_total_ >= kCreditStep) {
    bool was_pending = ops_pending_;
    QueueCredit(s);
    if (uncredited_total_ >= kCreditStep) {
      // Other streams' small remainders add up on the connection window.
      for (auto& [id, other] : streams_) {
        if (other->consumed > other->credited) QueueCredit(*other);
      }
    }
    lock.unlock();
    // Service is already due when ops_pending_ was set, so no extra Wake is needed.
    if (!was_pending) waker_->Wake();
  }
  return total;
}

// Appends into send blocks while fewer than kSendBufferLimit bytes from s_front_off are held, and
// waits for OnAcked to free blocks when full. The copy runs without mu_: OnAcked frees only full
// blocks, and tail.len is raised only after the copy, so the tail stays in place.
Status ConnCore::StreamWrite(const std::shared_ptr<StreamState>& sp,
                             std::span<const std::uint8_t> data) {
  StreamState& s = *sp;
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    if (closed_) return Fail(ClosedError());
    if (s.reset_locally)
      return Fail("stream " + std::to_string(s.id) + " was reset", ErrorKind::kClosed);
    if (s.stopped_by_peer) {
      return Fail("stream " + std::to_string(s.id) + " stopped by peer (code " +
                      std::to_string(s.stop_code) + ")",
                  ErrorKind::kClosed);
    }
    if (s.fin_requested)
      return Fail("write on stream " + std::to_string(s.id) + " after CloseWrite");
    std::uint64_t used = s.s_written - s.s_front_off;
    if (used >= kSendBufferLimit) {
      s.writer_waiting = true;
      s.write_cv.wait(lock);
      s.writer_waiting = false;
      continue;
    }
    if (s.sbuf.empty() || s.sbuf.back().len == kBlockSize) s.sbuf.push_back(NewBlockLocked());
    Block& tail = s.sbuf.back();
    std::size_t n = std::min<std::size_t>(
        {data.size(), kBlockSize - tail.len, static_cast<std::size_t>(kSendBufferLimit - used)});
    std::uint8_t* dst = tail.data.get() + tail.len;
    lock.unlock();
    std::memcpy(dst, data.data(), n);
    lock.lock();
    tail.len += n;
    s.s_written += n;
    data = data.subspan(n);
    // The first data since the stream left the rotation queues it through new_sendable_, which
    // Service merges into rotation_.
    if (!s.queued && !closed_) {
      s.queued = true;
      new_sendable_.push_back(sp);
      ops_pending_ = true;
      lock.unlock();
      waker_->Wake();
      lock.lock();
    } else if (data.empty() || tail.len == kBlockSize) {
      // The I/O thread may be idle with everything sent so far.
      lock.unlock();
      waker_->Wake();
      lock.lock();
    }
  }
  return {};
}

// A repeated call succeeds without effect. Queues the stream so WriteOut sends FIN once the
// buffered data is out.
Status ConnCore::StreamCloseWrite(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  {
    std::lock_guard lock(mu_);
    if (s.fin_requested) return {};
    if (closed_) return Fail(ClosedError());
    if (s.reset_locally)
      return Fail("stream " + std::to_string(s.id) + " was reset", ErrorKind::kClosed);
    s.fin_requested = true;
    if (!s.queued) {
      s.queued = true;
      new_sendable_.push_back(sp);
    }
    ops_pending_ = true;
  }
  waker_->Wake();
  return {};
}

// Wakes both directions and queues a shutdown of both. Unread data counts as consumed so its
// credit goes back.
void ConnCore::StreamReset(StreamState& s, std::uint64_t code) {
  {
    std::lock_guard lock(mu_);
    if (s.reset_locally || closed_) return;
    s.reset_locally = true;
    s.read_cv.notify_all();
    s.write_cv.notify_all();
    ops_.push_back(Op{Op::kShutdownBoth, s.id, code});
    // Unread data will never be read.
    s.consumed = s.received;
    QueueCredit(s);
    ops_pending_ = true;
  }
  waker_->Wake();
}

// Does nothing when the connection or stream has already ended or this side reset it.
void ConnCore::StreamReleased(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  {
    std::lock_guard lock(mu_);
    if (closed_ || s.closed || s.reset_locally) return;
    // A stream dropped half-way must not hold the peer's stream credit:
    // reset what is still open. Data written but not yet sent is dropped,
    // so a writer ends with CloseWrite to deliver its last message.
    if (!s.fin_requested) ops_.push_back(Op{Op::kShutdownWrite, s.id, 0});
    if (!s.recv_fin && !s.reset_by_peer) ops_.push_back(Op{Op::kShutdownRead, s.id, 0});
    s.discard = true;
    s.consumed = s.received;
    QueueCredit(s);
    ops_pending_ = true;
  }
  waker_->Wake();
}

}  // namespace pb::quic

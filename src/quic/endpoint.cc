/*
 * Runs one I/O thread that owns a UDP socket and every ConnCore on it. Each round fires timers,
 * runs user-queued operations, flushes a held-back send batch, lets connections write in rotating
 * order, reaps dead ones, then blocks in ppoll on the socket and the waker until input,
 * writability or the earliest expiry. As a server it routes datagrams by destination CID through
 * by_cid_, which connections maintain via AddCID and RemoveCID, creates connections for acceptable
 * first packets, and hands finished handshakes to Accept through acc_q_ under acc_mu_. As a client
 * it feeds every datagram to its one connection.
 */
#include "quic/endpoint.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pb::quic {

namespace {
constexpr std::size_t kRxBufSize = 65536 + 2048;
constexpr std::size_t kTxBufSize = 65536 + 2048;
// Bounds one ReadSocket call so timers and writes get a turn during a burst; when all reads yield
// data, ReadSocket returns true and Run polls without waiting.
constexpr int kReadsPerRound = 8;
constexpr std::size_t kMaxServerConns = 4096;
// Short-header packets carry no DCID length, so the decoder is told to take this many bytes.
constexpr std::size_t kServerCIDLen = 18;
constexpr std::size_t kMaxAcceptBacklog = 256;

// Monotonic nanoseconds, the unit ngtcp2 timestamps use.
ngtcp2_tstamp Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS +
         static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

// Copies CID bytes into a string so they can key the unordered_map.
std::string Key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
}  // namespace

Endpoint::Endpoint(std::unique_ptr<UDPSocket> sock)
    : sock_(std::move(sock)),
      waker_(std::make_shared<Waker>()),
      rxbuf_(new std::uint8_t[kRxBufSize]),
      txbuf_(new std::uint8_t[kTxBufSize]) {}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::SetClient(std::shared_ptr<ConnCore> core) { conns_.push_back(std::move(core)); }

void Endpoint::SetServer(std::unique_ptr<ServerCredentials> cred, std::string alpn,
                         const Config& cfg) {
  server_ = true;
  cred_ = std::move(cred);
  alpn_ = std::move(alpn);
  cfg_ = cfg;
}

void Endpoint::Start() {
  thread_ = std::thread([this] { Run(); });
}

// stop_mu_ serializes concurrent Stop calls, including the destructor's; joinable keeps the join
// to one. Only after the thread exits is the accept queue closed, so blocked Accept callers get
// "listener closed".
void Endpoint::Stop() {
  std::lock_guard lock(stop_mu_);
  stop_.store(true);
  waker_->Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard acc(acc_mu_);
  acc_closed_ = true;
  acc_q_.clear();
  acc_cv_.notify_all();
}

// The queue is checked first, so a ready connection wins over both close and cancellation.
Result<std::shared_ptr<ConnCore>> Endpoint::Accept(std::stop_token st) {
  std::unique_lock lock(acc_mu_);
  acc_cv_.wait(lock, st, [&] { return !acc_q_.empty() || acc_closed_; });
  if (!acc_q_.empty()) {
    auto c = std::move(acc_q_.front());
    acc_q_.pop_front();
    return c;
  }
  if (acc_closed_) return Fail("listener closed", ErrorKind::kClosed);
  return Fail(CanceledError());
}

void Endpoint::AddCID(const ngtcp2_cid& cid, ConnCore* core) {
  if (server_) by_cid_[Key(cid.data, cid.datalen)] = core;
}

void Endpoint::RemoveCID(const ngtcp2_cid& cid) {
  if (server_) by_cid_.erase(Key(cid.data, cid.datalen));
}

// Runs on the I/O thread; past the backlog or after Stop the connection is closed with "server
// busy" instead of queued.
void Endpoint::HandshakeDone(ConnCore* core) {
  for (auto& c : conns_) {
    if (c.get() != core) continue;
    std::lock_guard lock(acc_mu_);
    if (acc_closed_ || acc_q_.size() >= kMaxAcceptBacklog) {
      c->Close(0x2, "server busy");
      return;
    }
    acc_q_.push_back(c);
    acc_cv_.notify_one();
    return;
  }
}

bool Endpoint::Send(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const ngtcp2_path& path) {
  // With one batch held, refusing more keeps datagrams in order and the single pending_ buffer
  // intact.
  if (!pending_.empty()) return false;
  SockAddr to;
  std::memcpy(&to.storage, path.remote.addr, path.remote.addrlen);
  to.len = path.remote.addrlen;
  int rc = sock_->Send(data, len, seg, to);
  if (rc == 0) return true;
  if (rc == EAGAIN || rc == EWOULDBLOCK || rc == ENOBUFS) {
    // Copied because the caller's buffer is reused for the next WriteOut.
    pending_.assign(data, data + len);
    pending_seg_ = seg;
    pending_to_ = to;
    return false;
  }
  // Anything else (an ICMP error reported here, say) loses the datagrams;
  // QUIC's loss recovery sends them again.
  last_error_ = rc;
  if (!server_ && !conns_.empty()) SetLastSocketError(*conns_.front(), rc);
  return true;
}

// Returns true when nothing is held afterwards; errors other than a full socket drop the batch, as
// in Send.
bool Endpoint::FlushPending() {
  if (pending_.empty()) return true;
  int rc = sock_->Send(pending_.data(), pending_.size(), pending_seg_, pending_to_);
  if (rc == EAGAIN || rc == EWOULDBLOCK || rc == ENOBUFS) return false;
  pending_.clear();
  return true;
}

void Endpoint::Dispatch(const SockAddr& from, const std::uint8_t* data, std::size_t len,
                        ngtcp2_tstamp ts) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(sock_->local().get());
  path.local.addrlen = sock_->local().len;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.len;
  if (!server_) {
    if (!conns_.empty()) conns_.front()->ReadPacket(path, data, len, ts);
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kServerCIDLen);
  if (rv != 0) return;  // version negotiation is not offered: QUIC v1 only
  auto it = by_cid_.find(Key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    it->second->ReadPacket(path, data, len, ts);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Only packets ngtcp2 accepts as a connection start create a connection, and none past
  // kMaxServerConns or while stopping.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (conns_.size() >= kMaxServerConns || stop_.load()) return;
  auto core =
      ConnCore::NewServer(this, waker_, sock_->local(), from, hd, cred_->get(), alpn_, cfg_);
  if (!core) return;
  // Added before ReadPacket, because HandshakeDone searches conns_ for the core.
  conns_.push_back(*core);
  (*core)->ReadPacket(path, data, len, ts);
}

bool Endpoint::ReadSocket(ngtcp2_tstamp ts) {
  for (int i = 0; i < kReadsPerRound; ++i) {
    SockAddr from;
    std::size_t seg = 0;
    long n = sock_->Receive(std::span<std::uint8_t>(rxbuf_.get(), kRxBufSize), &from, &seg);
    if (n < 0) {
      if (n == -EAGAIN || n == -EWOULDBLOCK) return false;
      // ICMP errors on a connected socket surface here: note and go on.
      last_error_ = static_cast<int>(-n);
      if (!server_ && !conns_.empty()) SetLastSocketError(*conns_.front(), last_error_);
      continue;
    }
    auto len = static_cast<std::size_t>(n);
    // seg 0 means one plain datagram; with len 3000 and seg 1200 the loop dispatches 1200, 1200
    // and 600 bytes.
    if (seg == 0) seg = len;
    for (std::size_t off = 0; off < len; off += seg) {
      Dispatch(from, rxbuf_.get() + off, std::min(seg, len - off), ts);
    }
  }
  return true;
}

// CIDs leave by_cid_ before the core is freed, since by_cid_ holds raw pointers.
void Endpoint::Reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->Dead()) {
      for (const ngtcp2_cid& cid : (*it)->cids()) RemoveCID(cid);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Endpoint::Run() {
  bool more = false;
  for (;;) {
    ngtcp2_tstamp ts = Now();
    for (auto& c : conns_) c->HandleExpiry(ts);
    for (auto& c : conns_) c->Service(ts);
    // Checked after Service, so operations queued before Stop are still run.
    if (stop_.load()) break;
    if (FlushPending()) {
      more = false;
      // Start with another connection each round so one busy connection
      // can't keep the socket to itself.
      const std::size_t n = conns_.size();
      for (std::size_t i = 0; i < n; ++i) {
        // A full socket stops everyone: packets built now would be lost.
        if (!pending_.empty()) {
          more = true;
          break;
        }
        if (conns_[(first_writer_ + i) % n]->WriteOut(ts, txbuf_.get(), kTxBufSize)) more = true;
      }
      // With three connections, successive rounds start writing at 0, 1, 2, 0.
      if (n > 0) first_writer_ = (first_writer_ + 1) % n;
    }
    Reap();
    if (!server_ && conns_.empty()) {
      // The client's connection is over; wait only for Stop.
      pollfd pf{waker_->fd(), POLLIN, 0};
      poll(&pf, 1, -1);
      waker_->Drain();
      continue;
    }

    int timeout_ms = -1;
    timespec tmo{};
    timespec* tmop = nullptr;
    // tmo is zero, so ppoll returns at once; while a batch is held the loop instead waits for
    // POLLOUT or the next expiry.
    if (more && pending_.empty()) {
      tmop = &tmo;
    } else {
      ngtcp2_tstamp expiry = UINT64_MAX;
      for (auto& c : conns_) expiry = std::min(expiry, c->Expiry());
      if (expiry != UINT64_MAX) {
        ngtcp2_tstamp now = Now();
        // An expiry already past gives a zero wait.
        ngtcp2_tstamp d = expiry > now ? expiry - now : 0;
        tmo.tv_sec = static_cast<time_t>(d / NGTCP2_SECONDS);
        tmo.tv_nsec = static_cast<long>(d % NGTCP2_SECONDS);
        tmop = &tmo;
      }
    }
    (void)timeout_ms;
    pollfd fds[2];
    // POLLOUT only while a batch is held; otherwise a writable socket would wake ppoll
    // continually.
    fds[0] = {sock_->fd(), static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
    fds[1] = {waker_->fd(), POLLIN, 0};
    int n = ppoll(fds, 2, tmop, nullptr);
    // EINTR retries; any other failure leaves the loop into shutdown.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) waker_->Drain();
    if (fds[0].revents & POLLERR) {
      // Clear the pending ICMP error, or poll reports it forever.
      int err = sock_->TakeError();
      if (err != 0) {
        last_error_ = err;
        if (!server_ && !conns_.empty()) SetLastSocketError(*conns_.front(), err);
      }
    }
    if (fds[0].revents & POLLIN) {
      if (ReadSocket(Now())) more = true;
      // Wakes are flushed once per batch of reads rather than per packet.
      for (auto& c : conns_) c->FlushWakes();
    }
  }
  // Shutting down: close what is still open so the peers learn at once.
  ngtcp2_tstamp ts = Now();
  for (auto& c : conns_) c->CloseNow(0, "", ts);
  // Best effort: a close packet that still doesn't fit is lost.
  FlushPending();
  conns_.clear();
  by_cid_.clear();
}

}  // namespace pb::quic

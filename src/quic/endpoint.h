// Endpoint: the I/O thread that owns one UDP socket and the connections on
// it. A client endpoint carries the one connection it dialled; a server
// endpoint (a Listener) carries every connection its clients opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quic/connection.h"
#include "quic/tls.h"
#include "quic/udp.h"

namespace pb::quic {

class Endpoint final : public EndpointHooks {
 public:
  explicit Endpoint(std::unique_ptr<UDPSocket> sock);
  ~Endpoint() override;

  const std::shared_ptr<Waker>& waker() const { return waker_; }
  const UDPSocket& socket() const { return *sock_; }

  // Before Start: a client endpoint gets its connection, a server endpoint
  // its certificate.
  void SetClient(std::shared_ptr<ConnCore> core);
  void SetServer(std::unique_ptr<ServerCredentials> cred, std::string alpn, const Config& cfg);
  void Start();
  // Stop closes every connection still open (code 0, no reason) and joins
  // the I/O thread. Idempotent; never call it from the I/O thread.
  void Stop();

  // Accept waits for the next server connection whose handshake completed.
  Result<std::shared_ptr<ConnCore>> Accept(std::stop_token st);

  // EndpointHooks (I/O thread).
  void AddCID(const ngtcp2_cid& cid, ConnCore* core) override;
  void RemoveCID(const ngtcp2_cid& cid) override;
  void HandshakeDone(ConnCore* core) override;
  bool Send(const std::uint8_t* data, std::size_t len, std::size_t seg,
            const ngtcp2_path& path) override;

 private:
  void Run();
  bool ReadSocket(ngtcp2_tstamp ts);  // true when the read budget ran out
  void Dispatch(const SockAddr& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  bool FlushPending();
  void Reap();

  std::unique_ptr<UDPSocket> sock_;
  std::shared_ptr<Waker> waker_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mu_;
  bool server_ = false;

  // I/O thread only.
  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::unordered_map<std::string, ConnCore*> by_cid_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_seg_ = 0;
  SockAddr pending_to_;
  std::unique_ptr<std::uint8_t[]> rxbuf_, txbuf_;
  int last_error_ = 0;
  std::size_t first_writer_ = 0;

  // Server only.
  std::unique_ptr<ServerCredentials> cred_;
  std::string alpn_;
  Config cfg_;
  std::mutex acc_mu_;
  std::condition_variable_any acc_cv_;
  std::deque<std::shared_ptr<ConnCore>> acc_q_;
  bool acc_closed_ = false;
};

}  // namespace pb::quic

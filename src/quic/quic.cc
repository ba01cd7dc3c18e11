// Public entry points: settings, Dial, Listen and ServerFingerprint.
#include "quic/quic.h"

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quic/tls.h"
#include "quic/udp.h"

namespace pb::quic {

// Every caller gets a default-constructed Config, so the member initializers in quic.h are the one
// place these settings are set.
Config QUICConfig() { return Config{}; }

namespace {

// Thin handle over a shared ConnCore: each call is forwarded, and destroying the handle closes the
// connection with code 0. On the client side it also holds the Endpoint that runs the connection's
// I/O thread.
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<Endpoint> ep, std::shared_ptr<ConnCore> core)
      : ep_(std::move(ep)), core_(std::move(core)) {}
  ~ConnectionImpl() override {
    // The close is issued before the endpoint is stopped. ep_ is null for connections handed out
    // by a Listener, because their endpoint is shared and only the Listener stops it.
    core_->Close(0, "");
    if (ep_) ep_->Stop();
  }
  Result<std::shared_ptr<Stream>> OpenStream(std::stop_token st) override {
    return core_->OpenStream(st);
  }
  Result<std::shared_ptr<Stream>> AcceptStream(std::stop_token st) override {
    return core_->AcceptStream(st);
  }
  void Close(std::uint64_t app_code, std::string_view reason) override {
    core_->Close(app_code, reason);
  }
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const override {
    return core_->PeerCertificates();
  }
  CloseInfo CloseState() const override { return core_->CloseState(); }
  std::string RemoteAddress() const override { return core_->RemoteAddress(); }

 private:
  std::shared_ptr<Endpoint> ep_;  // client side: the connection's own I/O thread
  std::shared_ptr<ConnCore> core_;
};

class ListenerImpl final : public Listener {
 public:
  explicit ListenerImpl(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  // Stopping the endpoint closes every connection it still carries, so server connections end when
  // the Listener is closed or destroyed, even while their ConnectionImpl handles are still alive.
  ~ListenerImpl() override { ep_->Stop(); }
  Result<std::shared_ptr<Connection>> Accept(std::stop_token st) override {
    auto core = ep_->Accept(st);
    if (!core) return Fail(core.error());
    // No endpoint is passed: the connection runs on the Listener's I/O thread and must not stop it
    // when dropped.
    return std::shared_ptr<Connection>(std::make_shared<ConnectionImpl>(nullptr, std::move(*core)));
  }
  // Reads the port back from the bound socket, so a listen address with port 0 reports the port
  // the system chose.
  std::uint16_t Port() const override { return ep_->socket().local().port(); }
  void Close() override { ep_->Stop(); }

 private:
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace

Result<std::shared_ptr<Connection>> Dial(std::string_view addr, const ClientTLS& tls,
                                         const Config& cfg, std::stop_token st) {
  // Checked before resolution, so a token that has already fired fails at once without touching
  // the network.
  if (st.stop_requested()) return Fail(CanceledError());
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto remote = ResolveAddress(*hp, st);
  if (!remote) return Fail(remote.error());
  auto sock = UDPSocket::OpenConnected(*remote);
  if (!sock) return Fail(sock.error());
  std::unique_ptr<UDPSocket> owned(*sock);
  // The local address is read before ownership of the socket moves into the Endpoint.
  SockAddr local = owned->local();
  auto ep = std::make_shared<Endpoint>(std::move(owned));
  // The core keeps a raw pointer to the endpoint; the endpoint stays alive because it is stored
  // with the core in the returned ConnectionImpl.
  auto core = ConnCore::NewClient(ep.get(), ep->waker(), local, *remote, tls, hp->host, cfg);
  if (!core) return Fail(core.error());
  ep->SetClient(*core);
  ep->Start();
  // On any handshake failure the endpoint is stopped and its thread joined. Only a cancellation
  // closes with the reason "canceled"; other failures get Stop's code-0 close.
  if (auto ok = (*core)->WaitHandshake(st); !ok) {
    if (ok.error().kind() == ErrorKind::kCanceled) (*core)->Close(0, "canceled");
    ep->Stop();
    return Fail(ok.error());
  }
  return std::shared_ptr<Connection>(
      std::make_shared<ConnectionImpl>(std::move(ep), std::move(*core)));
}

Result<std::unique_ptr<Listener>> Listen(const ServerOptions& opts) {
  auto hp = SplitHostPort(opts.listen_addr);
  if (!hp) return Fail(hp.error());
  auto local = ResolveAddress(*hp, {});
  if (!local) return Fail(local.error());
  auto cred = ServerCredentials::Load(opts.cert_file, opts.key_file);
  if (!cred) return Fail(cred.error());
  auto sock = UDPSocket::OpenBound(*local);
  if (!sock) return Fail(sock.error());
  auto ep = std::make_shared<Endpoint>(std::unique_ptr<UDPSocket>(*sock));
  ep->SetServer(std::move(*cred), opts.alpn, opts.config);
  ep->Start();
  return std::unique_ptr<Listener>(std::make_unique<ListenerImpl>(std::move(ep)));
}

Result<std::string> ServerFingerprint(std::stop_token st, std::string_view addr) {
  ClientTLS tls;
  tls.insecure_skip_verify = true;
  // With verification skipped, any certificate completes the handshake, so the fingerprint can be
  // read before the caller has a pin.
  auto conn = Dial(addr, tls, QUICConfig(), st);
  if (!conn) return Fail(conn.error());
  auto certs = (*conn)->PeerCertificates();
  (*conn)->Close(0, "");
  if (certs.empty()) return Fail("server presented no certificate");
  // The chain is leaf first, so front() is the certificate a pin is checked against.
  return HexLower(Sha256(certs.front()));
}

}  // namespace pb::quic

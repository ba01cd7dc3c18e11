/*
 * Runs the transfer server: Start checks options, opens the stores in the data folder, picks or
 * creates the certificate, binds QUIC on UDP and HTTPS on TCP at one port, and then starts an
 * accept thread. Each QUIC connection gets its own thread running a Session over the shared
 * ServerCore, and finished threads are joined when the next connection arrives. Stop runs once, in
 * a fixed order: stop core and accepting, close connections, join threads, then release HTTPS and
 * the listener. Publish checks local files against a manifest, copies their chunks into the chunk
 * store and returns a link to the new transfer.
 */
#include "server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <list>
#include <thread>

#include "engine/hasher.h"
#include "quic/quic.h"
#include "server/address.h"
#include "server/cert.h"
#include "server/core.h"
#include "server/files.h"
#include "server/https.h"
#include "server/secrets.h"
#include "server/session.h"

namespace pb::server {

// Most conversations served at once; more connections are closed at once.
inline constexpr std::size_t kMaxConnections = 512;

// Both the destructor and Server::Stop lead to Stop, which runs only once.
struct Server::Impl {
  explicit Impl(const Options& o) : opts(o), core(o.data_dir) {}
  ~Impl() { Stop(); }

  Options opts;
  ServerCore core;
  std::string cert_file, key_file, fingerprint, dial_host, public_host;
  std::uint16_t port = 0;
  std::unique_ptr<quic::Listener> listener;
  std::unique_ptr<HTTPSServer> https;
  std::jthread accept_thread;

  // A session thread sets done only as its last step, after closing its connection, so Reap joins
  // only threads that are about to return.
  struct Conn {
    std::shared_ptr<quic::Connection> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu;
  // A list keeps each Conn at a fixed address, so the slot reference held by its thread stays
  // valid while other entries are added or erased.
  std::list<Conn> conns;
  std::atomic<bool> stopped{false};

  // Finished sessions stay in the list until the next accepted connection or Stop, since this runs
  // only from AcceptLoop.
  void Reap() {
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      auto c = listener->Accept(st);
      if (!c) {
        if (st.stop_requested()) return;
        // A listener that fails for good ends the loop; a passing error does not.
        if (c.error().Is(ErrorKind::kClosed) || c.error().Is(ErrorKind::kCanceled)) return;
        // A brief pause keeps a repeating transient error from spinning the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Called before taking conns_mu because Reap locks it too, and std::mutex cannot be locked
      // twice by one thread.
      Reap();
      std::lock_guard lock(conns_mu);
      // The limit counts live sessions and any finished ones not yet reaped; connection 513 is
      // closed with kCloseProtocol.
      if (conns.size() >= kMaxConnections) {
        (*c)->Close(kCloseProtocol, "server busy");
        continue;
      }
      Conn& slot = conns.emplace_back();
      slot.conn = std::move(*c);
      // The thread is started while conns_mu is held, so Stop cannot splice the list between
      // emplace and thread start.
      slot.thread = std::thread([this, &slot] {
        Session(core, slot.conn).Run();
        slot.conn->Close(kCloseOK, "");
        slot.done = true;
      });
    }
  }

  void Stop() {
    // exchange returns the old flag, so a second call, such as the destructor after an explicit
    // Stop, returns at once.
    if (stopped.exchange(true)) return;
    // The core's stop is requested before connections are closed, so running sessions can see that
    // the server is stopping.
    core.stop.request_stop();
    if (accept_thread.joinable()) {
      accept_thread.request_stop();
    }
    // Both the stop request and closing the listener come before the join, so a pending Accept
    // returns, by its token or with kClosed.
    if (listener) listener->Close();
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(conns_mu);
      // Closing each connection makes its session end, so the joins below can finish.
      for (auto& c : conns) c.conn->Close(kCloseOK, "server stopping");
    }
    // Every entry is moved out under the lock and joined after it is released.
    std::list<Conn> left;
    {
      std::lock_guard lock(conns_mu);
      left.splice(left.end(), conns);
    }
    for (auto& c : left) c.thread.join();
    // HTTPS and the listener go last, once no session is left.
    https.reset();
    listener.reset();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  if (auto st = InitCrypto(); !st) return Fail(st.error());
  // Checked before any path is built from it, so an empty folder is refused rather than taken as
  // relative.
  if (opts.data_dir.empty()) return Fail("a data folder is required");
  auto hp = SplitHostPort(opts.listen_addr);
  if (!hp) return Fail(std::move(hp.error()));
  if (auto st = MakeDirs(opts.data_dir); !st) return Fail(st.error());

  auto impl = std::make_unique<Impl>(opts);
  // Both stores are ready before any listener exists, so no request can reach them uninitialised.
  if (auto st = impl->core.chunks.Init(); !st) return Fail(st.error());
  if (auto st = impl->core.transfers.Init(); !st) return Fail(st.error());
  impl->dial_host = DialHost(hp->host);
  impl->public_host = opts.public_host.empty() ? impl->dial_host : opts.public_host;

  // Both files or neither: one without the other is refused.
  if (!opts.cert_file.empty() || !opts.key_file.empty()) {
    if (opts.cert_file.empty() || opts.key_file.empty()) {
      return Fail("give both a certificate and a key file, or neither");
    }
    impl->cert_file = opts.cert_file;
    impl->key_file = opts.key_file;
  } else {
    // The generated certificate names the loopback addresses plus the listen host and public host
    // when given, so clients dialling any of them can match it.
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    if (!hp->host.empty()) hosts.push_back(hp->host);
    if (!opts.public_host.empty()) hosts.push_back(opts.public_host);
    auto paths = EnsureCertificate(opts.data_dir, hosts);
    if (!paths) return Fail(std::move(paths.error()));
    impl->cert_file = paths->cert_file;
    impl->key_file = paths->key_file;
  }
  auto fp = CertFingerprint(impl->cert_file);
  if (!fp) return Fail(std::move(fp.error()));
  impl->fingerprint = *fp;

  // One port for both: UDP for QUIC, TCP for HTTPS. With port 0 the QUIC
  // listener picks a free UDP port; the same TCP port may be taken, so try again.
  Error last("could not listen");
  // With a fixed port, an HTTPS failure ends Start at once; with port 0, QUIC picks a free UDP
  // port, and if that TCP port is taken, the QUIC listener is closed and the loop tries again, at
  // most 20 times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    quic::ServerOptions so;
    so.listen_addr = JoinHostPort(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port);
    so.cert_file = impl->cert_file;
    so.key_file = impl->key_file;
    auto l = quic::Listen(so);
    // A QUIC failure is returned at once rather than retried.
    if (!l) return Wrapped("listen " + so.listen_addr, std::move(l.error()));
    std::uint16_t port = (*l)->Port();
    Impl* raw = impl.get();
    // The checker holds a raw Impl pointer; Stop resets https before Impl is destroyed, so the
    // pointer stays valid while requests can arrive.
    auto https = HTTPSServer::Start(hp->host, port, impl->cert_file, impl->key_file,
                                    [raw](std::string_view k) { return raw->core.keys.Check(k); });
    if (https) {
      impl->listener = std::move(*l);
      impl->https = std::move(*https);
      impl->port = port;
      break;
    }
    last = https.error();
    (*l)->Close();
    if (hp->port != 0) return Fail(std::move(last));
  }
  // After 20 failed tries the last HTTPS error is returned.
  if (!impl->listener) return Fail(std::move(last));

  Impl* raw = impl.get();
  impl->core.link_for = [raw](const std::string& token) {
    return "https://" + JoinHostPort(raw->public_host, raw->port) + "/t/" + token;
  };
  impl->core.faults.Set(opts.faults);
  // The accept thread starts only after the listener, HTTPS server, link builder and faults are
  // all set.
  impl->accept_thread = std::jthread([raw](std::stop_token st) { raw->AcceptLoop(st); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return JoinHostPort(impl_->dial_host, impl_->port); }
std::string Server::Fingerprint() const { return impl_->fingerprint; }
std::string Server::CertFile() const { return impl_->cert_file; }
std::string Server::DataDir() const { return impl_->opts.data_dir; }
std::string Server::LinkFor(const std::string& token) const { return impl_->core.link_for(token); }
// The key goes into the same store that the HTTPS checker reads.
Result<std::string> Server::CreateAPIKey(bool forbidden) {
  return impl_->core.keys.Create(forbidden);
}
Result<std::string> Server::CreateUploadLink() {
  // The bare token is stored; the caller receives the full link built from it.
  auto token = impl_->core.upload_links.Create();
  if (!token) return Fail(std::move(token.error()));
  return LinkFor(*token);
}
void Server::SetFaults(Faults f) { impl_->core.faults.Set(std::move(f)); }
Stats Server::stats() const { return impl_->core.counters.Snapshot(); }
void Server::Stop() {
  if (impl_) impl_->Stop();
}

Result<std::string> Server::Publish(const engine::Manifest& manifest,
                                    const std::vector<std::string>& source_paths,
                                    const PublishOptions& opts) {
  // Source paths pair with manifest files by index, so the counts have to match.
  if (source_paths.size() != manifest.Files.size()) {
    return Fail("publish: one source path per manifest file is needed");
  }
  auto bytes = manifest.Encode();
  if (!bytes) return Fail(std::move(bytes.error()));
  // The encoded bytes are decoded again, so a manifest that cannot be read back is refused before
  // any chunk is stored.
  auto decoded = engine::DecodeManifest(*bytes);
  if (!decoded) return Wrapped("publish", std::move(decoded.error()));
  // A single chunk-sized buffer is reused for every chunk of every file.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(engine::kChunkSize));
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    const engine::FileEntry& f = manifest.Files[i];
    std::size_t n = engine::NumChunks(f.Size);
    // A file with zero chunks needs no hash list; any other file needs exactly one hash per chunk.
    if (n > 0 && (!f.ChunkHashes || f.ChunkHashes->size() != n)) {
      return Fail("publish: file " + std::to_string(i) + " lacks chunk hashes");
    }
    int fd = ::open(source_paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", source_paths[i], errno));
    for (std::size_t k = 0; k < n; ++k) {
      auto len = static_cast<std::size_t>(engine::ChunkLen(f.Size, k));
      std::size_t off = 0;
      // pread may return fewer bytes than asked, so this loops; a result of 0 (end of file) or an
      // error means the file is shorter than the manifest says. Chunk k starts at byte k *
      // kChunkSize.
      while (off < len) {
        ssize_t got = ::pread(fd, buf.data() + off, len - off,
                              static_cast<off_t>(k) * engine::kChunkSize + static_cast<off_t>(off));
        if (got <= 0) {
          ::close(fd);
          return Fail("publish: " + source_paths[i] + " is shorter than its manifest entry");
        }
        off += static_cast<std::size_t>(got);
      }
      std::span<const std::uint8_t> data(buf.data(), len);
      // Each chunk is checked against its manifest hash before it is stored.
      if (engine::HashChunk(data) != (*f.ChunkHashes)[k]) {
        ::close(fd);
        return Fail("publish: " + source_paths[i] + " chunk " + std::to_string(k) +
                    " does not match its hash");
      }
      // Chunks are stored under their manifest hash, so a failure midway leaves the chunks already
      // written in the store.
      if (auto st = impl_->core.chunks.Put((*f.ChunkHashes)[k], data); !st) {
        ::close(fd);
        return Fail(st.error());
      }
    }
    ::close(fd);
  }
  StoredTransfer t;
  t.transfer_id = manifest.TransferID;
  t.title = opts.title;
  t.created_at = static_cast<std::int64_t>(std::time(nullptr));
  // Expiry is counted from creation: 24 hours add 86400 seconds; 0 or less sets no expiry.
  if (opts.expiry_hours > 0) {
    t.expires_at = t.created_at + static_cast<std::int64_t>(opts.expiry_hours) * 3600;
  }
  // An empty password means no password hash is stored.
  if (!opts.password.empty()) {
    auto h = HashPassword(opts.password);
    if (!h) return Fail(std::move(h.error()));
    t.password_hash = std::move(*h);
  }
  t.manifest = std::move(*bytes);
  auto stored = impl_->core.transfers.Create(std::move(t));
  if (!stored) return Fail(std::move(stored.error()));
  // The returned link is built from the token the transfer store assigned.
  return LinkFor(stored->token);
}

}  // namespace pb::server

/*
 * Builds fixtures for the QUIC tests: MakeCert runs certtool to write an ECDSA key and a
 * self-signed certificate into a fresh temporary directory, then decodes the PEM to DER and
 * records its SHA-256 as lower-case hex. Relay binds a front UDP socket on a kernel-chosen
 * loopback port for the client and uses a second socket to reach the server port. The constructor
 * starts a background thread that forwards datagrams both ways, dropping or holding back a share
 * of them as decided by a seeded generator. The destructor sets stop_ and joins that thread before
 * closing the sockets it reads.
 */
#include "quic/test_support.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pb::quic::testing {

namespace {
// Reads the whole file as bytes; if the file cannot be opened the result is empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// std::system returns the shell's status, so any nonzero exit from the command throws with the
// command text.
void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}
}  // namespace

TestCert MakeCert() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/pbquic-XXXXXX";
  TestCert c;
  c.dir = mkdtemp(tmpl);
  c.cert_file = c.dir + "/cert.pem";
  c.key_file = c.dir + "/key.pem";
  // certtool template: names the certificate for localhost and both loopback addresses, valid for
  // 30 days, usable as a TLS server certificate.
  std::ofstream(c.dir + "/tmpl")
      << "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
         "ip_address = \"::1\"\nexpiration_days = 30\ntls_www_server\nsigning_key\n";
  // Output is discarded, but a failure still throws through the exit status that Run checks.
  Run("certtool --generate-privkey --key-type=ecdsa --outfile " + c.key_file + " >/dev/null 2>&1");
  Run("certtool --generate-self-signed --load-privkey " + c.key_file + " --template " + c.dir +
      "/tmpl --outfile " + c.cert_file + " >/dev/null 2>&1");
  std::string pem = ReadFile(c.cert_file);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(pem.data()),
                    static_cast<unsigned>(pem.size())};
  gnutls_datum_t out{};
  // Strips the PEM armour to get DER; gnutls allocates out.data, which is freed right after the
  // copy.
  if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &out) != 0) throw std::runtime_error("bad PEM");
  c.der.assign(out.data, out.data + out.size);
  gnutls_free(out.data);
  unsigned char digest[32];
  // The digest is taken over the DER bytes, the same bytes PinCheck hashes from the certificate
  // the server presents.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, c.der.data(), c.der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first: 0x3a gives "3a", so 32 bytes give the 64
  // characters clientTLS expects.
  for (unsigned char b : digest) {
    c.pin.push_back(kHex[b >> 4]);
    c.pin.push_back(kHex[b & 15]);
  }
  return c;
}

Relay::Relay(std::uint16_t server_port, double drop, double reorder)
    : server_port_(server_port), drop_(drop), reorder_(reorder) {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  front_ = socket(AF_INET, SOCK_DGRAM, 0);
  // back_ is never bound: the kernel gives it a port on its first sendto, so the server sees all
  // relayed client traffic from that one address.
  back_ = socket(AF_INET, SOCK_DGRAM, 0);
  bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // 4 MiB buffers; the FORCE variants can exceed the system's normal cap.
  int big = 4 << 20;
  for (int fd : {front_, back_}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  // Started last, once both sockets exist, because Run uses them straight away.
  thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
  // Run polls with a 20 ms timeout, so it sees stop_ within one poll and join returns soon after.
  stop_ = true;
  thread_.join();
  close(front_);
  close(back_);
}

void Relay::Run() {
  // A fixed seed makes the drop and reorder decisions repeat for the same sequence of datagrams.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> dist(0, 1);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(server_port_);
  sockaddr_in client{};
  // Until the client has sent something the relay has no address for replies, so send discards
  // server datagrams until then.
  bool have_client = false;
  struct Held {
    std::vector<char> data;
    bool to_server;
  };
  std::vector<Held> held;
  std::vector<char> buf(65536);
  auto send = [&](const char* p, std::size_t n, bool to_server) {
    if (to_server) {
      sendto(back_, p, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    } else if (have_client) {
      sendto(front_, p, n, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
  };
  while (!stop_) {
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    // On a quiet interval (or a poll error) held datagrams are flushed, so a held one is not stuck
    // when traffic stops.
    if (poll(fds, 2, 20) <= 0) {
      for (auto& h : held) send(h.data.data(), h.data.size(), h.to_server);
      held.clear();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n =
          recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      // Index 0 is the front socket, so its datagrams came from the client and go to the server.
      bool to_server = i == 0;
      if (to_server) {
        // Updated on every client datagram: the latest sender becomes the reply address.
        client = from;
        have_client = true;
      }
      // Blackholed datagrams are still read, and the client address still learned, but nothing is
      // forwarded in either direction.
      if (blackhole_) continue;
      // One draw picks the fate: with drop 0.1 and reorder 0.2, r = 0.05 drops, r = 0.25 holds, r
      // = 0.5 forwards.
      double r = dist(rng);
      if (r < drop_) continue;
      if (r < drop_ + reorder_) {
        // Hold it back: it goes out after the next datagram.
        held.push_back({std::vector<char>(buf.data(), buf.data() + n), to_server});
        continue;
      }
      // The fresh datagram goes first and held ones after it, so each held datagram arrives behind
      // a later one.
      send(buf.data(), static_cast<std::size_t>(n), to_server);
      for (auto& h : held) send(h.data.data(), h.data.size(), h.to_server);
      held.clear();
    }
  }
}

}  // namespace pb::quic::testing

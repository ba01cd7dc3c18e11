// quic_bench: moves a number of bytes over one QUIC connection on loopback
// with N parallel streams, client to server and server to client, and prints
// throughput and the process's CPU seconds per GiB.
//
//   quic_bench --cert C --key K [--bytes N] [--streams S] [--direction up|down|both]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quic/quic.h"

namespace {

using pb::quic::Connection;
using pb::quic::Stream;

// User plus system CPU of the whole process, all threads included. The microsecond parts are
// summed before dividing, so a total above one million still converts correctly.
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes in pieces no larger than chunk: 20 MiB with the 8 MiB chunk goes out as 8, 8 and 4 MiB.
// CloseWrite then marks the end of the stream for the peer's Drain.
void SendAll(Stream& s, std::uint64_t bytes, const std::vector<std::uint8_t>& chunk) {
  for (std::uint64_t off = 0; off < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - off));
    if (auto st = s.Write(std::span(chunk.data(), n)); !st) Die("write: " + st.error().message());
    off += n;
  }
  if (auto st = s.CloseWrite(); !st) Die("close write: " + st.error().message());
}

// Reads until Read returns 0, which is the peer's end of writes, and returns the byte count. Any
// read error ends the process.
std::uint64_t Drain(Stream& s) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto r = s.Read(buf);
    if (!r) Die("read: " + r.error().message());
    if (*r == 0) return total;
    total += *r;
  }
}

// Run moves bytes split over streams from `from` to `to`; the sender opens.
double Run(Connection& from, Connection& to, std::uint64_t bytes, int streams) {
  // One 8 MiB buffer is shared read-only by every sender thread.
  std::vector<std::uint8_t> chunk(8 << 20, 0x5a);
  std::atomic<std::uint64_t> received{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Each stream gets two threads, a receiver on `to` and a sender on `from`. Accepting and opening
  // pair up by count, not by index.
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      auto s = to.AcceptStream();
      if (!s) Die("accept: " + s.error().message());
      (void)(*s)->CloseWrite();
      received += Drain(**s);
    });
    threads.emplace_back([&, i] {
      auto s = from.OpenStream();
      if (!s) Die("open: " + s.error().message());
      // Stream 0 also takes the remainder: 10 bytes over 3 streams gives 4, 3 and 3.
      std::uint64_t share = bytes / static_cast<std::uint64_t>(streams) +
                            (i == 0 ? bytes % static_cast<std::uint64_t>(streams) : 0);
      SendAll(**s, share, chunk);
      std::uint8_t b[1];
      (void)(*s)->Read(b);  // wait for the receiver's end
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Receivers add into one atomic, so the sum is only compared after every thread has joined.
  if (received.load() != bytes) Die("short transfer");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, direction = "both";
  std::uint64_t bytes = 1ull << 30;
  int streams = 8;
  // Flags are read in flag/value pairs; a final flag with no value after it is silently ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cert")
      cert = argv[i + 1];
    else if (a == "--key")
      key = argv[i + 1];
    else if (a == "--bytes")
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--streams")
      streams = std::atoi(argv[i + 1]);
    else if (a == "--direction")
      direction = argv[i + 1];
    else
      Die("unknown flag " + a);
  }
  if (cert.empty() || key.empty())
    Die("usage: quic_bench --cert C --key K [--bytes N] [--streams S]");
  pb::quic::ServerOptions opts;
  opts.listen_addr = "127.0.0.1:0";
  opts.cert_file = cert;
  opts.key_file = key;
  auto listener = pb::quic::Listen(opts);
  if (!listener) Die(listener.error().message());
  std::shared_ptr<Connection> server;
  // Accept runs on its own thread because Dial needs the listener to answer. Joining after Dial
  // makes sure `server` is set before any Run uses it.
  std::thread acceptor([&] {
    auto c = (*listener)->Accept();
    if (!c) Die("accept: " + c.error().message());
    server = *c;
  });
  pb::quic::ClientTLS tls;
  // The certificate is not checked; the client dials this process's own listener on loopback.
  tls.insecure_skip_verify = true;
  auto client = pb::quic::Dial("127.0.0.1:" + std::to_string((*listener)->Port()), tls,
                               pb::quic::QUICConfig(), {});
  if (!client) Die("dial: " + client.error().message());
  acceptor.join();
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  for (std::string dir : {"up", "down"}) {
    if (direction != "both" && direction != dir) continue;
    double cpu0 = CPUSeconds();
    // "up" means the client sends and the server receives; "down" is the reverse, on the same
    // connection.
    double secs = dir == "up" ? Run(**client, *server, bytes, streams)
                              : Run(*server, **client, bytes, streams);
    double cpu = CPUSeconds() - cpu0;
    // Throughput uses decimal MB (1e6) while CPU cost is per binary GiB: 1 GiB in 2 s prints 536.9
    // MB/s.
    std::printf("%s %s: %.1f MB/s, %.2f s, CPU %.2f s/GiB\n",
                dir == "up" ? "client->server" : "server->client", dir.c_str(),
                static_cast<double>(bytes) / secs / 1e6, secs, cpu / gib);
    std::fflush(stdout);
  }
  (*client)->Close(0, "");
  return 0;
}

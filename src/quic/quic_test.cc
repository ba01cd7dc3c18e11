/*
 * End-to-end tests of the public QUIC API over loopback: pin parsing, certificate and ALPN checks,
 * cancellation, stream data integrity, stream credit, resets, and closes from either side. Every
 * test shares one generated certificate through Cert(), starts a Listener on a free port, and
 * obtains a client/server Pair through Connect. Connect runs the server's Accept on a second
 * thread while Dial blocks on the handshake. Payloads come from Pattern, a deterministic byte for
 * each seed and offset, so a reader can check every byte without the writer sending a copy. Tests
 * that need loss or a dead path put a Relay between client and listener.
 */
#include "quic/quic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "quic/test_support.h"

namespace pb::quic {
namespace {

using namespace std::chrono_literals;
using testing::MakeCert;
using testing::Relay;
using testing::TestCert;

const TestCert& Cert() {
  // A function-local static is built once on first use, and its initialization is thread-safe, so
  // every test and thread shares the same certificate files and pin.
  static const TestCert cert = MakeCert();
  return cert;
}

std::uint8_t Pattern(std::uint64_t seed, std::uint64_t off) {
  // The byte is the top 8 bits of a 64-bit multiplicative hash of offset plus a scaled seed, so it
  // depends on both. Streams with different seeds therefore carry different bytes.
  return static_cast<std::uint8_t>(((off + seed * 1000003) * 0x9E3779B97F4A7C15ull) >> 56);
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for chars with the high bit set.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::unique_ptr<Listener> StartListener(const std::string& addr = "127.0.0.1:0",
                                        Config cfg = QUICConfig(), std::string alpn = kALPN) {
  ServerOptions o;
  o.listen_addr = addr;
  o.cert_file = Cert().cert_file;
  o.key_file = Cert().key_file;
  o.config = cfg;
  o.alpn = std::move(alpn);
  auto l = Listen(o);
  // A failed Listen is reported as a test failure, and the caller gets nullptr.
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l ? std::move(*l) : nullptr;
}

// Cert().pin is the valid lower-case hex fingerprint, so dereferencing the result is expected to
// succeed.
ClientTLS PinnedTLS() { return *clientTLS(Cert().pin); }

std::string Local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// WritePattern writes n bytes of the seed's pattern in pieces of `piece`.
void WritePattern(Stream& s, std::uint64_t seed, std::uint64_t n, std::size_t piece = 1 << 20) {
  std::vector<std::uint8_t> buf(piece);
  for (std::uint64_t off = 0; off < n;) {
    // The last piece is shortened to what remains; with n = 1000 and the default 1 MiB piece, a
    // single 1000-byte write is made.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(piece, n - off));
    for (std::size_t i = 0; i < k; ++i) buf[i] = Pattern(seed, off + i);
    ASSERT_TRUE(s.Write(std::span(buf.data(), k)).has_value());
    off += k;
  }
}

// ReadPattern reads to the end of the stream and checks length and bytes.
void ReadPattern(Stream& s, std::uint64_t seed, std::uint64_t n) {
  std::vector<std::uint8_t> buf(300000);
  std::uint64_t off = 0;
  for (;;) {
    // off carries across reads, so every byte is checked at its stream offset however the
    // transport splits the data. A read of 0 ends the loop, and the total must then equal n.
    auto r = s.Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (*r == 0) break;
    for (std::size_t i = 0; i < *r; ++i) {
      ASSERT_EQ(buf[i], Pattern(seed, off + i)) << "stream " << s.id() << " offset " << off + i;
    }
    off += *r;
  }
  EXPECT_EQ(off, n);
}

// Only the empty string and exactly 64 hex digits in either case are accepted. The rejected cases
// are 62, 63 and 66 digits, a non-hex 'g', and a leading space in place of a digit.
TEST(ClientTLS, PinFormats) {
  const std::string good = Cert().pin;
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {"", true},
      {good, true},
      {Upper(good), true},
      {good.substr(0, 62), false},
      {good + "00", false},
      {good.substr(0, 63) + "g", false},
      {" " + good.substr(1), false},
      {good.substr(0, 63), false},
  };
  for (const auto& c : cases) {
    auto r = clientTLS(c.pin);
    EXPECT_EQ(r.has_value(), c.ok) << c.pin;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "pin must be 64 hex chars (sha256 of the server cert)");
    }
  }
  // An empty pin means no pin at all (the trust-store path), and upper- and lower-case spellings
  // decode to the same 32 bytes.
  EXPECT_FALSE(clientTLS("").value().pin.has_value());
  EXPECT_EQ(clientTLS(Upper(good)).value().pin, clientTLS(good).value().pin);
}

TEST(Dial, CertificateChecks) {
  auto l = StartListener();
  const std::string addr = Local(l->Port());
  std::string wrong = Cert().pin;
  // Changes only the first hex digit, so the wrong pin differs from the real one in a single
  // digit.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ClientTLS with_ca;
  // Adding the test certificate itself as a trust anchor lets the unpinned, verifying path succeed
  // both by host name and by IP address.
  with_ca.extra_ca_file = Cert().cert_file;
  struct Case {
    const char* name;
    ClientTLS tls;
    std::string addr;
    std::string error;  // "" = must connect
  } cases[] = {
      {"pin lower", *clientTLS(Cert().pin), addr, ""},
      {"pin upper", *clientTLS(Upper(Cert().pin)), addr, ""},
      {"pin mismatch", *clientTLS(wrong), addr,
       "server cert fingerprint does not match the pin (possible interception)"},
      {"self-signed without pin", ClientTLS{}, addr, "certificate verification failed"},
      {"trusted anchor", with_ca, "localhost:" + std::to_string(l->Port()), ""},
      {"trusted anchor, ip", with_ca, addr, ""},
  };
  for (const auto& c : cases) {
    // Each case either must connect or must fail with a message containing the expected text.
    auto conn = Dial(c.addr, c.tls, QUICConfig(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(conn.has_value()) << c.name << ": " << conn.error().message();
    } else {
      ASSERT_FALSE(conn.has_value()) << c.name;
      EXPECT_NE(conn.error().message().find(c.error), std::string::npos)
          << c.name << ": " << conn.error().message();
    }
  }
}

TEST(ServerFingerprint, MatchesDERAndPins) {
  auto l = StartListener();
  // The fingerprint from an unverified dial must equal the certificate's pin, and feeding it back
  // as a pin must allow a verified dial.
  auto fp = ServerFingerprint({}, Local(l->Port()));
  ASSERT_TRUE(fp.has_value()) << fp.error().message();
  EXPECT_EQ(*fp, Cert().pin);
  auto conn = Dial(Local(l->Port()), *clientTLS(*fp), QUICConfig(), {});
  EXPECT_TRUE(conn.has_value());
}

TEST(Dial, ALPNMustBePbc1) {
  struct Case {
    const char* name;
    std::string client_alpn, server_alpn;
  } cases[] = {
      {"client offers none", "", kALPN},
      {"client offers h3", "h3", kALPN},
      {"server selects none", kALPN, ""},
      {"server speaks another", kALPN, "other/1"},
  };
  for (const auto& c : cases) {
    // A fresh listener per case. Every mismatch, whether nothing offered, a different protocol
    // offered, nothing selected, or another protocol spoken, must make Dial fail.
    auto l = StartListener("127.0.0.1:0", QUICConfig(), c.server_alpn);
    ClientTLS tls = PinnedTLS();
    tls.alpn = c.client_alpn;
    auto conn = Dial(Local(l->Port()), tls, QUICConfig(), {});
    EXPECT_FALSE(conn.has_value()) << c.name;
  }
}

TEST(Dial, IPv6AndHostName) {
  // The IPv6 loopback listener is dialled with the bracketed form; the host name "localhost" is
  // then dialled against the IPv4 listener.
  auto l6 = StartListener("[::1]:0");
  auto c6 = Dial("[::1]:" + std::to_string(l6->Port()), PinnedTLS(), QUICConfig(), {});
  EXPECT_TRUE(c6.has_value()) << c6.error().message();
  auto l4 = StartListener();
  auto cn = Dial("localhost:" + std::to_string(l4->Port()), PinnedTLS(), QUICConfig(), {});
  EXPECT_TRUE(cn.has_value()) << cn.error().message();
}

// BindLoopbackUDP binds a UDP socket to a free loopback port, written to a.
int BindLoopbackUDP(sockaddr_in& a) {
  // With sin_port left 0, bind picks a free port, and getsockname writes that port back into a.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

TEST(Dial, CancelEndsAtOnce) {
  // A socket that never answers.
  sockaddr_in a{};
  int fd = BindLoopbackUDP(a);
  std::stop_source src;
  auto start = std::chrono::steady_clock::now();
  // The token fires 200 ms into Dial, while the handshake is still waiting on a socket that never
  // answers.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  // The failure must be a cancellation, not a time-out or network error.
  auto conn = Dial(Local(ntohs(a.sin_port)), PinnedTLS(), QUICConfig(), src.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  close(fd);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(ErrorKind::kCanceled));
  EXPECT_LT(took, 5s);  // well before the 10 s handshake time-out
  std::stop_source done;
  // A token that has already fired must fail Dial too; this exercises the check made before
  // resolution.
  done.request_stop();
  EXPECT_FALSE(Dial("localhost:1", PinnedTLS(), QUICConfig(), done.get_token()).has_value());
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time of the whole process, with the microsecond fields added before
  // scaling.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(Dial, PortUnreachableDoesNotSpin) {
  // ICMP port-unreachable leaves an error on the socket that poll reports
  // over and over unless it is read.
  sockaddr_in a{};
  int fd = BindLoopbackUDP(a);
  // Closing the socket leaves a port with nothing bound, so the client's datagrams get ICMP
  // port-unreachable.
  close(fd);
  std::stop_source src;
  std::thread canceller([&] {
    std::this_thread::sleep_for(1500ms);
    src.request_stop();
  });
  double cpu0 = ProcessCPUSeconds();
  auto conn = Dial(Local(ntohs(a.sin_port)), PinnedTLS(), QUICConfig(), src.get_token());
  double cpu = ProcessCPUSeconds() - cpu0;
  canceller.join();
  EXPECT_FALSE(conn.has_value());
  // Dial blocks for about 1.5 s until cancelled; under 0.5 s of CPU over that span means the I/O
  // thread did not busy-loop on the socket error.
  EXPECT_LT(cpu, 0.5);
}

// Pair is one connected client and the server's side of it.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> client, server;
};

Pair Connect(Config cfg = QUICConfig(), Relay* relay = nullptr,
             std::unique_ptr<Listener> l = nullptr) {
  Pair p;
  p.listener = l ? std::move(l) : StartListener("127.0.0.1:0", cfg);
  // Accept runs on another thread because Dial returns only after the handshake, which the
  // listener has to complete.
  auto fut = std::async(std::launch::async, [&] { return p.listener->Accept({}); });
  // When a relay is given, the client dials the relay's port, and the relay forwards to the
  // listener. The listener is passed in so the relay can be built on its port first.
  auto c = Dial(Local(relay ? relay->port() : p.listener->Port()), PinnedTLS(), cfg, {});
  EXPECT_TRUE(c.has_value()) << c.error().message();
  auto s = fut.get();
  EXPECT_TRUE(s.has_value());
  if (c) p.client = *c;
  if (s) p.server = *s;
  return p;
}

TEST(Streams, EightStreamsCarry64MiBIntact) {
  Pair p = Connect();
  constexpr int kStreams = 8;
  // 8 streams of 8 MiB each, 64 MiB in total. Each stream alone equals the default initial stream
  // window.
  constexpr std::uint64_t kPerStream = 8ull << 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto s = p.client->OpenStream();
      ASSERT_TRUE(s.has_value());
      WritePattern(**s, static_cast<std::uint64_t>(i), kPerStream);
      ASSERT_TRUE((*s)->CloseWrite().has_value());
      // The server answers with a short echo of the stream's seed after FIN.
      std::uint8_t b[1];
      // Blocks until the server's one-byte echo arrives after it has read to this stream's FIN.
      auto r = ReadFull(**s, b);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(b[0], static_cast<std::uint8_t>(i));
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&] {
      auto s = p.server->AcceptStream();
      ASSERT_TRUE(s.has_value());
      std::uint8_t first[1];
      ASSERT_TRUE(ReadFull(**s, first).has_value());
      std::uint64_t seed = 0;
      while (Pattern(seed, 0) != first[0]) ++seed;  // seeds 0..7 differ at offset 0
      std::vector<std::uint8_t> buf(1 << 20);
      // Counting starts at 1 because the first byte was already consumed to find the seed; the
      // final count must be the full 8 MiB.
      std::uint64_t off = 1;
      for (;;) {
        auto r = (*s)->Read(buf);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        if (*r == 0) break;
        for (std::size_t k = 0; k < *r; ++k) ASSERT_EQ(buf[k], Pattern(seed, off + k));
        off += *r;
      }
      EXPECT_EQ(off, kPerStream);
      std::uint8_t echo = static_cast<std::uint8_t>(seed);
      ASSERT_TRUE((*s)->Write(std::span(&echo, 1)).has_value());
      ASSERT_TRUE((*s)->CloseWrite().has_value());
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Streams, MoreThan64InSequenceBothWays) {
  Pair p = Connect();
  // 150 streams in turn, more than the peer's limit of 64 open streams, so each side's credit must
  // come back as streams finish.
  constexpr int kRounds = 150;
  // Client-opened: the server ends its own direction as soon as it has the stream.
  std::thread server([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto s = p.server->AcceptStream();
      ASSERT_TRUE(s.has_value());
      // The server never writes, so it ends its direction at once; otherwise, per the Stream
      // contract, the stream's credit would not return and OpenStream would block after 64.
      ASSERT_TRUE((*s)->CloseWrite().has_value());
      ReadPattern(**s, static_cast<std::uint64_t>(i), 1000);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto s = p.client->OpenStream();
    ASSERT_TRUE(s.has_value()) << i;
    WritePattern(**s, static_cast<std::uint64_t>(i), 1000);
    ASSERT_TRUE((*s)->CloseWrite().has_value());
    std::uint8_t b[1];
    // The server's early FIN makes this first read return 0, a clean end.
    auto r = (*s)->Read(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
  }
  server.join();
  // Server-opened: the client ends its direction at once.
  std::thread client([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto s = p.client->AcceptStream();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE((*s)->CloseWrite().has_value());
      ReadPattern(**s, static_cast<std::uint64_t>(i), 1000);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto s = p.server->OpenStream();
    ASSERT_TRUE(s.has_value()) << i;
    WritePattern(**s, static_cast<std::uint64_t>(i), 1000);
    ASSERT_TRUE((*s)->CloseWrite().has_value());
  }
  client.join();
}

TEST(Streams, PeerStreamKnownOnlyThroughAHigherIdCanBeEnded) {
  // The client learns of server stream 1 only because stream 13 carried data;
  // ending stream 1 at once must still reach the server once stream 1 has
  // carried anything.
  Pair p = Connect();
  std::vector<std::shared_ptr<Stream>> opened;
  // Server-opened streams appear to the client only when data arrives, and only the fourth stream
  // carries any.
  for (int i = 0; i < 4; ++i) opened.push_back(*p.server->OpenStream());
  WritePattern(*opened.back(), 3, 100);
  ASSERT_TRUE(opened.back()->CloseWrite().has_value());
  auto first = p.client->AcceptStream();
  ASSERT_TRUE(first.has_value());
  // Accepting still yields the lowest-numbered stream first, implied by the higher id that carried
  // data.
  EXPECT_EQ((*first)->id(), opened.front()->id());
  ASSERT_TRUE((*first)->CloseWrite().has_value());
  // ngtcp2 can send on it only once a frame of it arrived.
  WritePattern(*opened.front(), 0, 10);
  ASSERT_TRUE(opened.front()->CloseWrite().has_value());
  ReadPattern(**first, 0, 10);
  auto eof = std::async(std::launch::async, [&] {
    std::uint8_t b[1];
    return opened.front()->Read(b);
  });
  // The server's read must see the client's FIN within 10 s instead of hanging.
  ASSERT_EQ(eof.wait_for(10s), std::future_status::ready);
  auto r = eof.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

TEST(Streams, LossyRelayDeliversIntact) {
  auto l = StartListener();
  // The relay impairs traffic between client and listener; the listener is created first so the
  // relay knows its port.
  Relay relay(l->Port(), 0.03, 0.05);
  Pair p = Connect(QUICConfig(), &relay, std::move(l));
  ASSERT_TRUE(p.client && p.server);
  constexpr std::uint64_t kBytes = 2 << 20;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto s = p.server->AcceptStream();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE((*s)->CloseWrite().has_value());
      // The seed is the stream id, which both sides know, so no seed needs to be sent.
      ReadPattern(**s, static_cast<std::uint64_t>((*s)->id()), kBytes);
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      auto s = p.client->OpenStream();
      ASSERT_TRUE(s.has_value());
      // Pieces of 100000 bytes, so about 21 writes per 2 MiB stream.
      WritePattern(**s, static_cast<std::uint64_t>((*s)->id()), kBytes, 100000);
      ASSERT_TRUE((*s)->CloseWrite().has_value());
      std::uint8_t b[1];
      // value_or(99) turns a read error into a mismatch, so only a clean 0 passes.
      EXPECT_EQ((*s)->Read(b).value_or(99), 0u);
    });
  }
  for (auto& t : writers) t.join();
  server.join();
}

TEST(Listener, SurvivesGarbageDatagrams) {
  auto l = StartListener();
  Pair p = Connect(QUICConfig(), nullptr, std::move(l));
  ASSERT_TRUE(p.client && p.server);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(p.listener->Port());
  std::mt19937 rng(7);
  std::vector<std::uint8_t> junk(1500);
  // 2000 datagrams of 1 to 1500 random bytes from a fixed seed, so every run sends the same junk.
  for (int i = 0; i < 2000; ++i) {
    std::size_t n = 1 + rng() % junk.size();
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (i % 2 == 0) junk[0] = 0xc0;  // looks like a long-header packet
    if (i % 4 == 1) junk[0] = 0x40;  // looks like a short-header packet
    sendto(fd, junk.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  // The established connection and new ones still work.
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s.has_value());
  WritePattern(**s, 5, 50000);
  ASSERT_TRUE((*s)->CloseWrite().has_value());
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  ReadPattern(**ss, 5, 50000);
  // Beyond the established connection, the listener must still complete a handshake for a
  // brand-new client.
  EXPECT_TRUE(Dial(Local(p.listener->Port()), PinnedTLS(), QUICConfig(), {}).has_value());
}

// A read with a large buffer returns a small message whether it was there
// before the read began or arrived while the reader was already waiting.
TEST(Streams, SmallMessageWakesReaderWithLargeBuffer) {
  Pair p = Connect();
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s.has_value());
  // Ten bytes without a FIN, so the server's read can finish only by returning a partial buffer.
  WritePattern(**s, 9, 10);  // no FIN: the writer waits for an answer
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  auto read_large = [&] {
    return std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(1 << 20);
      return (*ss)->Read(buf);
    });
  };
  auto got = read_large();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto r = got.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 10u);

  got = read_large();
  // The second read starts with nothing buffered; it must still be waiting after 100 ms and wake
  // when the next ten bytes arrive.
  EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);  // nothing yet: it waits
  WritePattern(**s, 10, 10);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  r = got.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 10u);
}

TEST(Streams, PeerResetFailsReader) {
  Pair p = Connect();
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s.has_value());
  WritePattern(**s, 1, 1000);
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  (*s)->Reset(7);
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // Data that arrived before the reset may still be read first. Every successful read must carry
    // bytes, and the loop ends only on the reset error carrying code 7.
    auto r = (*ss)->Read(buf);
    if (!r) {
      EXPECT_NE(r.error().message().find("reset by peer (code 7)"), std::string::npos)
          << r.error().message();
      break;
    }
    ASSERT_GT(*r, 0u) << "a reset stream must not read as a clean end";
  }
}

TEST(Connection, CloseFromAnotherThreadWakesEveryBlockedCall) {
  Pair p = Connect();
  // Streams the server never reads nor ends: reads and writes block.
  auto reader = p.client->OpenStream();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE((*reader)->Write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));
  auto writer = p.client->OpenStream();
  ASSERT_TRUE(writer.has_value());
  std::vector<std::shared_ptr<Stream>> filler;
  // The reader and writer streams plus 62 fillers make 64, the default max_bidi_streams, so the
  // OpenStream below has no credit left.
  for (int i = 0; i < 62; ++i) filler.push_back(*p.client->OpenStream());

  auto blocked_read = std::async(std::launch::async, [&] {
    std::uint8_t b[16];
    auto r = (*reader)->Read(b);
    return r ? std::string("no error") : r.error().message();
  });
  // 64 MiB is far more than the 8 MiB initial stream window, and the server never reads, so this
  // write blocks on flow control.
  std::vector<std::uint8_t> big(64 << 20);
  auto blocked_write = std::async(std::launch::async, [&] {
    auto r = (*writer)->Write(big);
    return r ? std::string("no error") : r.error().message();
  });
  auto blocked_accept = std::async(std::launch::async, [&] {
    auto r = p.client->AcceptStream();
    return r ? std::string("no error") : r.error().message();
  });
  auto blocked_open = std::async(std::launch::async, [&] {
    auto s = p.client->OpenStream();  // the 65th: no credit
    return s ? std::string("opened") : s.error().message();
  });
  std::this_thread::sleep_for(500ms);
  for (auto* f : {&blocked_read, &blocked_write, &blocked_accept, &blocked_open}) {
    // After 500 ms, all four calls must still be blocked before Close is called.
    EXPECT_EQ(f->wait_for(0s), std::future_status::timeout);
  }
  auto start = std::chrono::steady_clock::now();
  // Close is issued from a separate thread, which is joined at once.
  std::thread([&] { p.client->Close(0, "canceled"); }).join();
  const char* names[] = {"read", "write", "accept", "open"};
  int i = 0;
  for (auto* f : {&blocked_read, &blocked_write, &blocked_accept, &blocked_open}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready) << names[i];
    // Every blocked call must fail with the same message, built from the local close reason.
    EXPECT_EQ(f->get(), "connection closed: canceled") << names[i];
    ++i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // generous: CI machines are loaded
  // The peer learns the reason too.
  auto ss = p.server->AcceptStream();
  while (ss) ss = p.server->AcceptStream();
  EXPECT_NE(ss.error().message().find("canceled"), std::string::npos) << ss.error().message();
  EXPECT_TRUE(ss.error().Is(ErrorKind::kClosed));
  CloseInfo info = p.server->CloseState();
  // On the server the close is recorded as the peer's, as an application close, with the client's
  // reason.
  EXPECT_TRUE(info.closed && info.by_peer && info.application);
  EXPECT_EQ(info.reason, "canceled");
}

TEST(Connection, IdleTimeoutWakesReader) {
  Config cfg = QUICConfig();
  // Passed to both listener and client, so either side's idle timer ends the connection after
  // about 1 s of silence.
  cfg.idle_timeout = 1000ms;
  auto l = StartListener("127.0.0.1:0", cfg);
  // The relay starts with both impairment parameters at 0, and Blackhole later drops all traffic.
  Relay relay(l->Port(), 0, 0);
  Pair p = Connect(cfg, &relay, std::move(l));
  ASSERT_TRUE(p.client);
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s.has_value());
  relay.Blackhole(true);
  std::uint8_t b[1];
  auto start = std::chrono::steady_clock::now();
  // Nothing is written and the path is dead, so this read can end only through the idle time-out.
  auto r = (*s)->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
  EXPECT_NE(r.error().message().find("idle timeout"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Connection, PeerCloseReasonReachesReader) {
  Pair p = Connect();
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s.has_value());
  p.server->Close(9, "going away");
  std::uint8_t b[1];
  auto r = (*s)->Read(b);
  ASSERT_FALSE(r.has_value());
  // The message marks the close as the peer's and carries its reason, and CloseState records the
  // application code 9.
  EXPECT_EQ(r.error().message(), "connection closed by peer: going away");
  EXPECT_EQ(p.client->CloseState().code, 9u);
}

}  // namespace
}  // namespace pb::quic

/*
 * Tests validateKey and its helpers against real TLS servers on loopback. The KeyCheckServer
 * fixture runs the reference HTTPS server with a fresh self-signed certificate, whose fingerprint
 * the tests pin. Its key callback maps three keys to valid, forbidden and unknown answers and logs
 * every key it receives, which is how a test shows that a key never reached the server. Other
 * tests stand up a bare GnuTLS server limited to TLS 1.2, try unreachable and malformed addresses,
 * and call CheckLeafPin and StatusText directly.
 */
#include "app/key_check.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/cert.h"
#include "server/https.h"

namespace pb::app {
namespace {
namespace fs = std::filesystem;

// These bytes sit inside the pin-mismatch message and are spelled out here so expected messages
// match byte for byte.
constexpr char kDash[] = "\xE2\x80\x94";

// The reference server's HTTPS key check on a free loopback port, with its
// own self-signed certificate. It records every key it is shown.
class KeyCheckServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, giving each run its own folder for the certificate and
    // key.
    char tmpl[] = "/tmp/pb-keycheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto cert = server::EnsureCertificate(dir_.string(), {"127.0.0.1", "localhost"});
    ASSERT_TRUE(cert) << cert.error().message();
    auto fp = server::CertFingerprint(cert->cert_file);
    ASSERT_TRUE(fp) << fp.error().message();
    fingerprint_ = *fp;
    // Port 0 asks for any free port. Port() reports the port chosen, which goes into addr_.
    auto https = server::HTTPSServer::Start("127.0.0.1", 0, cert->cert_file, cert->key_file,
                                            [this](std::string_view key) {
                                              // mu_ serializes the callback's appends with
                                              // SeenKeys' copy.
                                              std::lock_guard lock(mu_);
                                              seen_keys_.emplace_back(key);
                                              if (key == "good-key")
                                                return server::KeyCheck::kValid;
                                              if (key == "forbidden-key")
                                                return server::KeyCheck::kForbidden;
                                              return server::KeyCheck::kUnknown;
                                            });
    ASSERT_TRUE(https) << https.error().message();
    https_ = std::move(*https);
    addr_ = "127.0.0.1:" + std::to_string(https_->Port());
  }
  void TearDown() override {
    // The server is stopped before its certificate folder is removed.
    https_.reset();
    fs::remove_all(dir_);
  }
  std::vector<std::string> SeenKeys() {
    std::lock_guard lock(mu_);
    return seen_keys_;
  }

  fs::path dir_;
  std::string fingerprint_;
  std::string addr_;
  std::unique_ptr<server::HTTPSServer> https_;
  std::mutex mu_;
  std::vector<std::string> seen_keys_;
};

// Only a to f are raised, which covers a hex fingerprint. All other characters are kept.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  }
  return s;
}

TEST_F(KeyCheckServer, AnswersMapToTheirMessages) {
  struct Case {
    const char* name;
    std::string fingerprint;
    const char* key;
    std::string want;  // "" for success
  } cases[] = {
      {"200 accepts", fingerprint_, "good-key", ""},
      {"pin in upper case with spaces accepted", "  " + Upper(fingerprint_) + "\n", "good-key", ""},
      {"401", fingerprint_, "wrong-key", "the server rejected that API key"},
      {"403", fingerprint_, "forbidden-key",
       "unexpected response validating the key (403 Forbidden)"},
  };
  for (const auto& c : cases) {
    auto s = validateKey(addr_, c.fingerprint, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(KeyCheckServer, PinMismatchRefusesBeforeTheKeyIsSent) {
  std::string other(64, '0');
  auto s = validateKey(addr_, other, "good-key");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            std::string("couldn't reach the server: server certificate changed since you "
                        "trusted it ") +
                kDash + " remove and re-add the server");
  // Wrapped keeps the pin check's error as the cause under the "couldn't reach" message.
  ASSERT_NE(s.error().cause(), nullptr);  // the pin check's error stays reachable
  // No recorded key proves the abort came before the request was written.
  EXPECT_TRUE(SeenKeys().empty()) << "the key reached the server despite the wrong pin";
}

// A server that speaks TLS 1.2 at most: the check refuses it in the handshake,
// before any request could carry the key.
TEST(KeyCheck, RefusesServersWithoutTLS13) {
  char tmpl[] = "/tmp/pb-tls12-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto cert = server::EnsureCertificate(tmpl, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  auto fp = server::CertFingerprint(cert->cert_file);
  ASSERT_TRUE(fp);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  std::atomic<bool> handshake_done{false};
  std::atomic<bool> request_seen{false};
  // Accepts one connection, offers only TLS 1.2, and records whether the handshake finished and
  // whether any application data arrived.
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_certificate_set_x509_key_file(cred, cert->cert_file.c_str(), cert->key_file.c_str(),
                                         GNUTLS_X509_FMT_PEM);
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER);
    // The priority string removes every protocol version, then adds back TLS 1.2 alone.
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.2", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(s, fd);
    int rc = 0;
    // Non-fatal handshake errors are retried. A fatal one, as when the client insists on TLS 1.3,
    // ends the loop with rc below zero.
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc == 0) {
      handshake_done = true;
      char buf[512];
      if (gnutls_record_recv(s, buf, sizeof buf) > 0) request_seen = true;
    }
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
    ::close(fd);
  });

  auto st = validateKey("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), *fp, "good-key");
  // The thread is joined before the flags are read, so their values are final.
  server.join();
  ::close(lfd);
  fs::remove_all(tmpl);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("couldn't reach the server: "))
      << st.error().message();
  EXPECT_FALSE(handshake_done);
  EXPECT_FALSE(request_seen);
}

TEST(KeyCheck, UnreachableAndMalformedAddresses) {
  // A closed port: nothing listens on port 1 of the loopback.
  auto closed = validateKey("127.0.0.1:1", std::string(64, 'a'), "k");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("couldn't reach the server: "))
      << closed.error().message();

  // The .invalid top-level name is reserved and never resolves, so this tests the name-lookup
  // failure.
  auto unresolvable = validateKey("no-such-host.invalid:8443", std::string(64, 'a'), "k");
  ASSERT_FALSE(unresolvable);
  EXPECT_TRUE(unresolvable.error().message().starts_with("couldn't reach the server: "))
      << unresolvable.error().message();

  // No valid URL: the URL parser's error, not wrapped.
  auto bad = validateKey("exa mple:8443", std::string(64, 'a'), "k");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().starts_with("couldn't reach the server"))
      << bad.error().message();
  // The space in the host makes curl's URL parser refuse it, and the error quotes the full URL.
  EXPECT_TRUE(
      bad.error().message().starts_with("parse \"https://exa mple:8443/api/v1/recipients\": "))
      << bad.error().message();
}

TEST(KeyCheck, LeafPinRules) {
  const std::uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // SHA-256 of those five bytes.
  auto ok = CheckLeafPin(std::span<const std::uint8_t>(der), "x");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), std::string("server certificate changed since you trusted it ") +
                                      kDash + " remove and re-add the server");
  // A missing leaf gives the no-certificate message whatever the fingerprint.
  auto none = CheckLeafPin(std::nullopt, std::string(64, 'a'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "server presented no certificate");
}

TEST(KeyCheck, StatusTexts) {
  EXPECT_EQ(StatusText(403), "Forbidden");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  // 599 is not in the table, so the result is empty.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace pb::app

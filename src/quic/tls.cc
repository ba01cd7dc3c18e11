/*
 * Sets up GnuTLS sessions for ngtcp2's QUIC crypto glue. clientTLS turns a hex pin into bytes;
 * TLSSession::InitClient then installs either PinCheck, which compares the SHA-256 of the server's
 * leaf certificate with that pin, or GnuTLS's chain and host-name check against system trust plus
 * an optional CA file, or neither when insecure_skip_verify is set. InitServer uses shared
 * ServerCredentials and, when the SessionRef carries an ALPN, adds RequireALPN as a ClientHello
 * hook. Both callbacks reach their state through the session pointer, which points at the
 * SessionRef's first member. VerifyFailure, SelectedALPN and PeerCertificates read results after
 * the handshake.
 */
#include "quic/tls.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "quic/udp.h"

namespace pb::quic {

namespace {
// Allows TLS 1.3 only and turns off the middlebox compatibility mode, as QUIC requires.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr char kPinFormat[] = "pin must be 64 hex chars (sha256 of the server cert)";

// The session pointer is set to &ref->ref in InitClient and InitServer; the cast is valid only
// while ref stays the first member of SessionRef.
SessionRef* RefOf(gnutls_session_t s) {
  // ngtcp2's glue owns the session pointer; it points at our SessionRef.
  return reinterpret_cast<SessionRef*>(gnutls_session_get_ptr(s));
}

// Accepts either letter case; any other character gives -1, which the callers treat as a format
// error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PinCheck runs after the server's Certificate message: it replaces the chain
// and host-name checks by the constant-time comparison with the pin.
int PinCheck(gnutls_session_t s) {
  // Only installed when a pin was given, so ref->pin holds a value here.
  SessionRef* ref = RefOf(s);
  unsigned int n = 0;
  // certs[0] is the leaf, the only certificate the pin is compared with.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n == 0) {
    ref->failure = "no server certificate presented";
    return -1;
  }
  std::array<std::uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, digest.data()) != 0) {
    ref->failure = "hashing the server certificate failed";
    return -1;
  }
  // Every byte difference is ORed in with no early exit, so the time taken does not depend on
  // where the first mismatch lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < digest.size(); ++i)
    diff |= static_cast<std::uint8_t>(digest[i] ^ (*ref->pin)[i]);
  // Returning -1 aborts the handshake; failure keeps the reason for the caller to report.
  if (diff != 0) {
    ref->failure = "server cert fingerprint does not match the pin (possible interception)";
    return -1;
  }
  return 0;
}

// RequireALPN refuses a ClientHello without our protocol: GnuTLS's
// MANDATORY flag alone lets a client that offers no ALPN at all through.
int RequireALPN(gnutls_session_t s, unsigned int, unsigned int, unsigned int,
                const gnutls_datum_t*) {
  // Runs after the ClientHello is processed, when ALPN has been negotiated; no selection at all,
  // as with a client offering none, is refused like a wrong one.
  SessionRef* ref = RefOf(s);
  gnutls_datum_t sel{};
  if (gnutls_alpn_get_selected_protocol(s, &sel) != 0 ||
      std::string_view(reinterpret_cast<const char*>(sel.data), sel.size) != ref->alpn) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

Status SetALPN(gnutls_session_t s, const std::string& alpn, unsigned flags) {
  // An empty ALPN sets nothing and counts as success.
  if (alpn.empty()) return {};
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (int rc = gnutls_alpn_set_protocols(s, &proto, 1, flags); rc != 0) {
    return Fail(std::string("tls alpn: ") + gnutls_strerror(rc));
  }
  return {};
}
}  // namespace

// An empty pin yields a default ClientTLS with no pin; otherwise exactly 64 hex digits are needed,
// each pair giving one byte, e.g. "aB" gives 0xab.
Result<ClientTLS> clientTLS(std::string_view pin_sha256) {
  ClientTLS tls;
  if (pin_sha256.empty()) return tls;
  if (pin_sha256.size() != 64) return Fail(kPinFormat);
  std::array<std::uint8_t, 32> pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = HexValue(pin_sha256[2 * i]);
    int lo = HexValue(pin_sha256[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(kPinFormat);
    pin[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  tls.pin = pin;
  return tls;
}

// Either handle may still be null when an Init call failed early, hence the separate checks.
TLSSession::~TLSSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
  if (client_cred_ != nullptr) gnutls_certificate_free_credentials(client_cred_);
}

Status TLSSession::InitClient(const ClientTLS& tls, const std::string& host, SessionRef* ref) {
  if (int rc = gnutls_certificate_allocate_credentials(&client_cred_); rc != 0) {
    return Fail(std::string("tls credentials: ") + gnutls_strerror(rc));
  }
  // The standard check runs only when there is neither a pin nor insecure_skip_verify; with a pin
  // no trust store is loaded, since PinCheck replaces the chain check.
  bool standard_check = !tls.pin && !tls.insecure_skip_verify;
  if (standard_check) {
    // Success returns the number of certificates loaded, so only a negative value is an error; the
    // same holds for the CA file below.
    if (int rc = gnutls_certificate_set_x509_system_trust(client_cred_); rc < 0) {
      return Fail(std::string("loading system trust: ") + gnutls_strerror(rc));
    }
    if (!tls.extra_ca_file.empty()) {
      int rc = gnutls_certificate_set_x509_trust_file(client_cred_, tls.extra_ca_file.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
      if (rc < 0) return Fail("loading " + tls.extra_ca_file + ": " + gnutls_strerror(rc));
    }
  }
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT); rc != 0) {
    return Fail(std::string("tls init: ") + gnutls_strerror(rc));
  }
  if (int rc = gnutls_priority_set_direct(session_, kPriority, nullptr); rc != 0) {
    return Fail(std::string("tls priority: ") + gnutls_strerror(rc));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return Fail("tls: configuring the QUIC client session failed");
  }
  // ngtcp2's glue and RefOf both read this pointer, so ref must outlive the session.
  gnutls_session_set_ptr(session_, &ref->ref);
  if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, client_cred_); rc != 0) {
    return Fail(std::string("tls credentials: ") + gnutls_strerror(rc));
  }
  ref->alpn = tls.alpn;
  if (auto st = SetALPN(session_, tls.alpn, GNUTLS_ALPN_MANDATORY); !st) return st;
  // SNI carries DNS names only, so IP literals and an empty host are not sent.
  if (!host.empty() && !IsIPLiteral(host)) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  // A pin takes precedence; with insecure_skip_verify and no pin, no verify function is set and
  // any certificate is accepted.
  if (tls.pin) {
    ref->pin = tls.pin;
    gnutls_session_set_verify_function(session_, PinCheck);
  } else if (standard_check) {
    // A session verify function of its own: set only this one, since it and
    // set_verify_function replace each other.
    gnutls_session_set_verify_cert(session_, host.c_str(), 0);
  }
  return {};
}

// The caller fills ref->alpn before this call, since it decides whether ALPN is set and required.
Status TLSSession::InitServer(gnutls_certificate_credentials_t cred, SessionRef* ref) {
  if (int rc = gnutls_init(&session_, GNUTLS_SERVER); rc != 0) {
    return Fail(std::string("tls init: ") + gnutls_strerror(rc));
  }
  if (int rc = gnutls_priority_set_direct(session_, kPriority, nullptr); rc != 0) {
    return Fail(std::string("tls priority: ") + gnutls_strerror(rc));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
    return Fail("tls: configuring the QUIC server session failed");
  }
  gnutls_session_set_ptr(session_, &ref->ref);
  if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred); rc != 0) {
    return Fail(std::string("tls credentials: ") + gnutls_strerror(rc));
  }
  if (!ref->alpn.empty()) {
    // The server's ALPN choice wins, and a client offering a different protocol is refused;
    // RequireALPN covers a client offering none.
    auto st = SetALPN(session_, ref->alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (!st) return st;
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       RequireALPN);
  }
  return {};
}

// A status of 0 means the check passed or never ran, and both give "". The printed text is
// allocated by gnutls and freed after copying.
std::string TLSSession::VerifyFailure() const {
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) return "";
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
    return "certificate verification failed";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return "certificate verification failed: " + text;
}

std::string TLSSession::SelectedALPN() const {
  gnutls_datum_t sel{};
  // Without an agreed protocol the result is "".
  if (gnutls_alpn_get_selected_protocol(session_, &sel) != 0) return "";
  return std::string(reinterpret_cast<const char*>(sel.data), sel.size);
}

std::vector<std::vector<std::uint8_t>> TLSSession::PeerCertificates() const {
  std::vector<std::vector<std::uint8_t>> out;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  // A null list, as when no certificate was sent, gives an empty vector.
  for (unsigned int i = 0; certs != nullptr && i < n; ++i) {
    out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  return out;
}

ServerCredentials::~ServerCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// If loading fails, c is destroyed on return and its destructor frees the allocated credentials.
Result<std::unique_ptr<ServerCredentials>> ServerCredentials::Load(const std::string& cert_file,
                                                                   const std::string& key_file) {
  auto c = std::make_unique<ServerCredentials>();
  if (int rc = gnutls_certificate_allocate_credentials(&c->cred_); rc != 0) {
    return Fail(std::string("tls credentials: ") + gnutls_strerror(rc));
  }
  // The certificate file may hold a chain; the key must match its first certificate, and only a
  // negative result means failure.
  int rc = gnutls_certificate_set_x509_key_file(c->cred_, cert_file.c_str(), key_file.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    return Fail("loading certificate " + cert_file + " and key " + key_file + ": " +
                gnutls_strerror(rc));
  }
  return c;
}

std::array<std::uint8_t, 32> Sha256(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 32> out{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out.data());
  return out;
}

// Two characters per byte, high nibble first: {0x0f, 0xa0} gives "0fa0".
std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace pb::quic

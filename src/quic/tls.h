// TLS 1.3 sessions for QUIC over GnuTLS: the client with its pin or system
// trust check, the server with its certificate, and ALPN "pbc/1" on both.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "quic/quic.h"

namespace pb::quic {

// SessionRef is what ngtcp2's GnuTLS glue finds through gnutls_session_get_ptr;
// ref must stay the first member so our callbacks can reach the rest.
struct SessionRef {
  ngtcp2_crypto_conn_ref ref{};
  std::optional<std::array<std::uint8_t, 32>> pin;
  std::string alpn;
  // failure is the reason our own certificate or ALPN check gave.
  std::string failure;
};

// TLSSession owns a GnuTLS session and the client credentials it uses.
class TLSSession {
 public:
  TLSSession() = default;
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  gnutls_session_t get() const { return session_; }

  // InitClient prepares a client session; host is the name dialled.
  Status InitClient(const ClientTLS& tls, const std::string& host, SessionRef* ref);
  // InitServer prepares a server session on shared credentials.
  Status InitServer(gnutls_certificate_credentials_t cred, SessionRef* ref);

  // VerifyFailure describes a failed standard certificate check, or "".
  std::string VerifyFailure() const;
  // SelectedALPN is the protocol the handshake agreed on, or "".
  std::string SelectedALPN() const;
  // PeerCertificates gives the DER certificates the peer sent, leaf first.
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;

 private:
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
};

// ServerCredentials holds a certificate chain and key loaded from PEM files.
class ServerCredentials {
 public:
  ~ServerCredentials();
  static Result<std::unique_ptr<ServerCredentials>> Load(const std::string& cert_file,
                                                         const std::string& key_file);
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// Sha256 of data.
std::array<std::uint8_t, 32> Sha256(const std::vector<std::uint8_t>& data);
std::string HexLower(std::span<const std::uint8_t> bytes);

}  // namespace pb::quic

// The server's TLS identity: a self-signed EC certificate made on first start,
// shared by QUIC and HTTPS, and its pin (SHA-256 of the DER).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace pb::server {

struct CertPaths {
  std::string cert_file;
  std::string key_file;
  bool created = false;  // true when this call made them
};

// EnsureCertificate gives dir/cert.pem and dir/key.pem, creating a new
// self-signed ECDSA P-256 certificate for the given host names / IP addresses
// when either file is missing. The key file is readable by the owner only.
Result<CertPaths> EnsureCertificate(const std::string& dir, const std::vector<std::string>& hosts);

// CertFingerprint gives the SHA-256 of the first certificate of a PEM file as
// 64 lower-case hex digits.
Result<std::string> CertFingerprint(const std::string& cert_file);

}  // namespace pb::server

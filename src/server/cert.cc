/*
 * Makes the server's self-signed ECDSA P-256 certificate and key with GnuTLS, keeps them as PEM
 * files, and computes the certificate's SHA-256 pin with libsodium. EnsureCertificate reuses the
 * files when both exist, otherwise calls MakeSelfSigned and writes the key before the certificate.
 * CertFingerprint imports the PEM and hashes its DER export, so the pin covers the DER encoding
 * rather than the PEM text.
 */
#include "server/cert.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>
#include <memory>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {
namespace {

Error TLSError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};

// TakeDatum copies a GnuTLS-allocated buffer into a string and frees it, and it resets data so the
// same datum can take the key export that follows the certificate export.
std::string TakeDatum(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return s;
}

// MakeSelfSigned gives the certificate PEM first and the key PEM second. The unique_ptrs release
// the key and certificate on every return path.
Result<std::pair<std::string, std::string>> MakeSelfSigned(const std::vector<std::string>& hosts) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return Fail(TLSError("key init", rc));
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return Fail(TLSError("generate key", rc));
  }
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return Fail(TLSError("cert init", rc));
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);

  std::uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  // The serial is a DER INTEGER, so clearing the top bit of the first byte keeps it positive and
  // leaves 127 random bits.
  serial[0] &= 0x7f;  // a positive serial number
  std::time_t now = std::time(nullptr);
  const char cn[] = "parcelbeacon-server";
  int rc = 0;
  // check keeps only the first failure. Later setters still run, but rc holds that first error
  // until the single test before signing.
  auto check = [&](int r) {
    if (rc >= 0 && r < 0) rc = r;
  };
  check(gnutls_x509_crt_set_version(crt.get(), 3));
  check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial));
  // Activation is set an hour back, so a client clock up to an hour behind still accepts the
  // certificate. Expiry is 10*365*24*3600 = 315,360,000 seconds ahead.
  check(gnutls_x509_crt_set_activation_time(crt.get(), now - 3600));
  check(gnutls_x509_crt_set_expiration_time(crt.get(), now + 10L * 365 * 24 * 3600));
  check(
      gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1));
  check(gnutls_x509_crt_set_key(crt.get(), key.get()));
  // A ca value of 0 marks the certificate as not a CA, and -1 leaves the path length unset.
  check(gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1));
  check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE));
  check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0));
  for (const std::string& h : hosts) {
    std::uint8_t ip[16];
    // IPv4 literals become 4-byte IP entries, IPv6 literals 16-byte ones, and any other non-empty
    // host a DNS name; empty hosts are skipped.
    if (inet_pton(AF_INET, h.c_str(), ip) == 1) {
      check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, ip, 4,
                                                 GNUTLS_FSAN_APPEND));
    } else if (inet_pton(AF_INET6, h.c_str(), ip) == 1) {
      check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, ip, 16,
                                                 GNUTLS_FSAN_APPEND));
    } else if (!h.empty()) {
      check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, h.data(),
                                                 static_cast<unsigned>(h.size()),
                                                 GNUTLS_FSAN_APPEND));
    }
  }
  if (rc < 0) return Fail(TLSError("build certificate", rc));
  // The certificate acts as its own issuer and is signed with its own key.
  if (int r = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); r < 0) {
    return Fail(TLSError("sign certificate", r));
  }
  gnutls_datum_t d{};
  if (int r = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &d); r < 0) {
    return Fail(TLSError("export certificate", r));
  }
  std::string cert_pem = TakeDatum(d);
  // The key is exported as unencrypted PKCS#8 PEM, with no password.
  if (int r = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                                GNUTLS_PKCS_PLAIN, &d);
      r < 0) {
    return Fail(TLSError("export key", r));
  }
  std::string key_pem = TakeDatum(d);
  return std::make_pair(std::move(cert_pem), std::move(key_pem));
}

}  // namespace

Result<CertPaths> EnsureCertificate(const std::string& dir, const std::vector<std::string>& hosts) {
  CertPaths p{dir + "/cert.pem", dir + "/key.pem", false};
  // Both files must exist. If only one does, a new pair is made and replaces it.
  if (FileExists(p.cert_file) && FileExists(p.key_file)) return p;
  auto made = MakeSelfSigned(hosts);
  if (!made) return Fail(std::move(made.error()));
  // The key goes first so that a crash in between never leaves a certificate
  // without its key.
  if (auto st = WriteFileAtomic(p.key_file, made->second, 0600); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(p.cert_file, made->first, 0644); !st) return Fail(st.error());
  // Only the in-memory key text is wiped, since the certificate is public.
  sodium_memzero(made->second.data(), made->second.size());
  p.created = true;
  return p;
}

Result<std::string> CertFingerprint(const std::string& cert_file) {
  auto pem = ReadWholeFile(cert_file);
  if (!pem) return Fail(std::move(pem.error()));
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return Fail(TLSError("cert init", rc));
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw);
  // The datum points into pem without a copy, so pem must outlive the import call.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(pem->data()),
                    static_cast<unsigned>(pem->size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_PEM); rc < 0) {
    return Fail(TLSError("read certificate " + cert_file, rc));
  }
  gnutls_datum_t der{};
  if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return Fail(TLSError("export certificate", rc));
  }
  std::uint8_t digest[32];
  // The 32-byte digest becomes 64 hex digits.
  crypto_hash_sha256(digest, der.data, der.size);
  gnutls_free(der.data);
  return HexLower(digest);
}

}  // namespace pb::server

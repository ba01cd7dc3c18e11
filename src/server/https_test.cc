/*
 * Tests the HTTPS key check end to end: it creates a certificate and two keys (one forbidden) in a
 * fresh temporary folder, starts an HTTPSServer on a free port whose checker asks that KeyStore,
 * then sends real libcurl requests and compares each status code. Get is the only client and
 * trusts nothing but the test certificate.
 */
#include "server/https.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "server/cert.h"
#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {
namespace {

// Get does one GET trusting exactly the given certificate and gives the status.
long Get(std::uint16_t port, const std::string& cert_file, const char* path, const char* auth) {
  // Each call uses its own easy handle, so no connection or header list carries over from one case
  // to the next.
  CURL* c = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only the self-signed test certificate is a trusted CA, so the handshake also checks that the
  // server presents that same certificate.
  curl_easy_setopt(c, CURLOPT_CAINFO, cert_file.c_str());
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The callback claims every byte (size * n) so the body is dropped; returning less would make
  // curl report a write error.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  curl_slist* headers = nullptr;
  // With no auth line the list stays nullptr and no custom header is sent, which gives the "no
  // Authorization" case.
  if (auth != nullptr) headers = curl_slist_append(headers, auth);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // -1 is left only when the transfer itself fails, which also records a test failure.
  long status = -1;
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  else
    ADD_FAILURE() << curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

TEST(HTTPS, KeyCheckAnswers200401403) {
  ASSERT_TRUE(InitCrypto());
  std::string dir = std::filesystem::temp_directory_path() / ("pbhttps-" + RandomToken(6));
  ASSERT_TRUE(MakeDirs(dir));
  auto cert = EnsureCertificate(dir, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  KeyStore keys(dir);
  auto good = keys.Create();
  auto forbidden = keys.Create(true);
  ASSERT_TRUE(good && forbidden);
  auto https = HTTPSServer::Start("127.0.0.1", 0, cert->cert_file, cert->key_file,
                                  [&](std::string_view k) { return keys.Check(k); });
  ASSERT_TRUE(https) << https.error().message();
  std::uint16_t port = (*https)->Port();
  ASSERT_NE(port, 0);

  struct Case {
    const char* path;
    std::string auth;
    long want;
  } cases[] = {
      {"/api/v1/recipients", "Authorization: Bearer " + *good, 200},
      {"/api/v1/recipients", "Authorization: bearer " + *good, 200},
      {"/api/v1/recipients", "Authorization: Bearer " + *good + "x", 401},
      {"/api/v1/recipients", "Authorization: Bearer ", 401},
      {"/api/v1/recipients", "Authorization: " + *good, 401},
      {"/api/v1/recipients", "", 401},
      {"/api/v1/recipients", "Authorization: Bearer " + *forbidden, 403},
      {"/api/v1/other", "Authorization: Bearer " + *good, 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(port, cert->cert_file, c.path, c.auth.empty() ? nullptr : c.auth.c_str()), c.want)
        << c.path << " " << c.auth;
  }
  // Destroys the server before its folder is deleted.
  https->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pb::server

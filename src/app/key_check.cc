/*
 * Checks an API key against a server over HTTPS while pinning the server's leaf certificate by its
 * SHA-256 fingerprint. validateKey builds the libcurl request with chain and host-name checks
 * turned off. OnConnected runs as the pre-request callback: it pulls the GnuTLS session out of
 * curl, hands the leaf's DER bytes to CheckLeafPin, and on a mismatch aborts the transfer and
 * parks the reason in the shared Exchange. KeepStatusLine records the status line into the same
 * Exchange, so that any answer other than 200 or 401 is reported with its reason phrase through
 * StatusWithReason and StatusText.
 */
#include "app/key_check.h"

#include <curl/curl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <memory>
#include <mutex>

#include "app/trim.h"

namespace pb::app {
namespace {

// A missing leaf gives kNoCertificate. Both a hashing failure and a mismatch give kPinChanged, so
// the user sees one message for either.
constexpr char kNoCertificate[] = "server presented no certificate";
constexpr char kPinChanged[] =
    "server certificate changed since you trusted it \xE2\x80\x94 remove and re-add the server";

// Writes two lowercase hex digits per byte, high nibble first. The byte 0xA7 becomes "a7", and a
// 32-byte digest becomes 64 characters.
std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Only ASCII A to Z are folded. Every other byte, including bytes above 0x7F, is compared as it
// is.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares without an early exit on the first differing digit.
bool EqualFoldConstantTime(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so a 63-digit fingerprint can never equal a 64-digit
  // digest.
  if (a.size() != b.size()) return false;
  // diff collects every XOR, so the loop always covers the full length. For example, "ab" against
  // "AC" gives 0 for the first pair and 'b'^'c' = 1 for the second, so the result is false.
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(LowerASCII(a[i])) ^
                                  static_cast<unsigned char>(LowerASCII(b[i])));
  }
  return diff == 0;
}

// curl_global_init must run once per process before any easy handle is made. call_once makes
// concurrent first callers wait for that single run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state shared between validateKey and the callbacks through curl's user-data
// pointers. It lives on validateKey's stack for the whole of curl_easy_perform.
struct Exchange {
  CURL* curl = nullptr;
  std::string fingerprint;
  // When set, the abort came from the pin check, and validateKey reports this error instead of
  // curl's own code.
  std::optional<Error> pin_error;
  // Each line beginning "HTTP/" overwrites the previous one, so after an interim answer the final
  // status line is the one kept.
  std::string status_line;
};

// Runs once the connection (TLS handshake included) stands and before the
// request is written: the only place where the key could still be held back.
int OnConnected(void* clientp, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                int /*conn_primary_port*/, int /*conn_local_port*/) {
  auto* ex = static_cast<Exchange*>(clientp);
  curl_tlssessioninfo* info = nullptr;
  // internals is cast to gnutls_session_t below, so any other backend or a missing pointer aborts
  // the transfer rather than skipping the pin.
  if (curl_easy_getinfo(ex->curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_GNUTLS || info->internals == nullptr) {
    ex->pin_error = Error("TLS session unavailable for the pin check");
    // Aborting here stops the transfer before the request is written, so the Authorization header
    // never leaves.
    return CURL_PREREQFUNC_ABORT;
  }
  auto session = static_cast<gnutls_session_t>(info->internals);
  unsigned count = 0;
  // The first peer certificate is the server's own leaf. A null or empty list leaves leaf as
  // nullopt, which CheckLeafPin turns into kNoCertificate.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::optional<std::span<const std::uint8_t>> leaf;
  if (certs != nullptr && count > 0)
    leaf = std::span<const std::uint8_t>(certs[0].data, certs[0].size);
  if (auto ok = CheckLeafPin(leaf, ex->fingerprint); !ok) {
    ex->pin_error = ok.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Returning the full byte count tells curl the data was consumed. A smaller count would make curl
// fail the transfer with a write error.
std::size_t DiscardBody(char* /*ptr*/, std::size_t size, std::size_t nmemb, void* /*userdata*/) {
  return size * nmemb;
}

// curl calls this once per header line. Trailing CR and LF are stripped, so "HTTP/1.1 403
// Forbidden\r\n" is stored as "HTTP/1.1 403 Forbidden".
std::size_t KeepStatusLine(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  std::string_view line(ptr, size * nmemb);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ex->status_line = std::string(line);
  }
  return size * nmemb;
}

// "403 Forbidden": the code and the server's reason phrase, or the standard
// phrase when the protocol carries none (HTTP/2).
std::string StatusWithReason(long code, std::string_view status_line) {
  // The reason is everything after the second space. For "HTTP/1.1 403 Forbidden", sp1 is 8, sp2
  // is 12 and the result is "403 Forbidden". "HTTP/2 403" has one space, so StatusText(403)
  // supplies "Forbidden". An unlisted code such as 599 with no phrase yields "599" alone.
  std::string out = std::to_string(code);
  std::string_view reason;
  std::size_t sp1 = status_line.find(' ');
  if (sp1 != std::string_view::npos) {
    std::size_t sp2 = status_line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) reason = status_line.substr(sp2 + 1);
  }
  if (reason.empty()) reason = StatusText(code);
  if (!reason.empty()) {
    out += " ";
    out += reason;
  }
  return out;
}

// These deleters let unique_ptr release the curl handle, the parsed URL and the header list on
// every return path of validateKey.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Status CheckLeafPin(std::optional<std::span<const std::uint8_t>> leaf_der,
                    std::string_view fingerprint) {
  if (!leaf_der) return Fail(kNoCertificate);
  // 32 bytes is the SHA-256 digest size. HexLower turns it into the 64 digits the fingerprint must
  // match.
  std::array<std::uint8_t, 32> digest{};
  gnutls_datum_t in{const_cast<unsigned char*>(leaf_der->data()),
                    static_cast<unsigned>(leaf_der->size())};
  // A hashing failure is reported as a changed certificate, so the connection is refused rather
  // than let through.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, in.data, in.size, digest.data()) != 0) {
    return Fail(kPinChanged);
  }
  // Only the fingerprint is trimmed and case-folded, so "  AB12…\n" matches a digest of "ab12…".
  if (!EqualFoldConstantTime(HexLower(digest), TrimSpace(fingerprint))) return Fail(kPinChanged);
  return {};
}

Status validateKey(std::string_view addr, std::string_view fingerprint, std::string_view api_key) {
  GlobalInit();
  std::string url = "https://" + std::string(addr) + "/api/v1/recipients";
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  }
  // A line break in the key would smuggle extra header lines into the request.
  if (api_key.find_first_of("\r\n") != std::string_view::npos ||
      api_key.find('\0') != std::string_view::npos) {
    return Fail("invalid header field value for \"Authorization\"");
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("out of memory");
  Exchange ex;
  ex.curl = curl.get();
  ex.fingerprint = std::string(fingerprint);
  std::string auth = "Authorization: Bearer " + std::string(api_key);
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, auth.c_str()));
  // curl_slist_append has copied the header text, so the local copy is zeroed and the key does not
  // stay in this string's buffer. This happens before the null check, so it also runs when
  // allocation failed.
  std::fill(auth.begin(), auth.end(), '\0');
  if (!headers) return Fail("out of memory");
  // curl fills errbuf with a detailed message, which is preferred below over the generic
  // curl_easy_strerror text.
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  // curl is handed the already-parsed URL, the same one checked above.
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy together with NOPROXY "*" keeps any proxy setting, including one from the
  // environment, out of the path, so the connection goes straight to addr.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // This value sets the lowest version allowed, so a server limited to TLS 1.2 fails in the
  // handshake.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  // The pin replaces chain and host-name verification.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // With session reuse off, every check performs its own handshake.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // The limit (12000 ms) covers the whole exchange. When it expires, curl returns
  // CURLE_OPERATION_TIMEDOUT, which is mapped to ErrorKind::kTimeout below.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kKeyCheckTimeout.count()));
  // Redirects are not followed, so a 3xx is the final code and ends in the unexpected-response
  // message.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // The pre-request callback runs after the connection and TLS handshake, before the request is
  // sent, so OnConnected can still stop the key from leaving.
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KeepStatusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // pin_error is checked before rc because the abort also makes curl_easy_perform return a non-OK
  // code, which would hide the pin message.
  if (ex.pin_error) return Wrapped("couldn't reach the server", *ex.pin_error);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // Only a time-out gets its own kind. Every other curl failure is kOther.
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther;
    return Wrapped("couldn't reach the server", Error(std::move(text), kind));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // 200 means success and 401 means a rejected key. Any other code, such as 403, becomes
  // "unexpected response validating the key (403 Forbidden)".
  if (code == 200) return {};
  if (code == 401) return Fail("the server rejected that API key");
  return Fail("unexpected response validating the key (" + StatusWithReason(code, ex.status_line) +
              ")");
}

// Codes missing from the table return "", which StatusWithReason treats as having no phrase.
std::string_view StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace pb::app

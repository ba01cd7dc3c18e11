#include "client/link.h"

#include <uriparser/Uri.h>

#include <string>

namespace pb::client {

namespace {

constexpr char kLinkForm[] = "link must look like https://host:port/t/<token>";
constexpr char kDefaultPort[] = "8443";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return {r.first, static_cast<std::size_t>(r.afterLast - r.first)};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PercentDecode turns %XX into its byte. The parser has already refused
// malformed escapes, so a stray "%" cannot reach here; it is kept as is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// UriHolder frees the parser's segment lists on every way out.
struct UriHolder {
  UriUriA uri{};
  bool parsed = false;
  ~UriHolder() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

Error ParserError(int rc, std::string_view text, const char* error_pos) {
  if (rc == URI_ERROR_SYNTAX && error_pos != nullptr) {
    auto at = static_cast<long>(error_pos - text.data());
    return Error("invalid URI syntax at byte " + std::to_string(at));
  }
  return Error("URI parser error " + std::to_string(rc));
}

}  // namespace

Result<ParsedLink> ParseLink(std::string_view link) {
  std::string_view text = Trim(link);

  UriHolder h;
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(&h.uri, text.data(), text.data() + text.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    // The parser may have filled part of the record before giving up.
    uriFreeUriMembersA(&h.uri);
    return Wrapped("bad link", ParserError(rc, text, error_pos));
  }
  h.parsed = true;

  // A host part exists when "//" introduced an authority with a non-empty host.
  bool bracketed = h.uri.hostData.ip6 != nullptr || h.uri.hostData.ipFuture.first != nullptr;
  std::string_view host_text = Range(h.uri.hostText);
  if (h.uri.hostText.first == nullptr || host_text.empty()) return Fail(kLinkForm);

  // With a host, every path begins with "/": one per segment.
  std::string raw_path;
  for (const UriPathSegmentA* seg = h.uri.pathHead; seg != nullptr; seg = seg->next) {
    raw_path.push_back('/');
    raw_path.append(Range(seg->text));
  }
  std::string path = PercentDecode(raw_path);
  constexpr std::string_view kPrefix = "/t/";
  std::string token = path;
  if (path.starts_with(kPrefix)) token = path.substr(kPrefix.size());
  if (token.empty() || token.find('/') != std::string::npos) return Fail(kLinkForm);

  std::string port(Range(h.uri.portText));
  if (port.empty()) port = kDefaultPort;

  std::string host = bracketed ? "[" + std::string(host_text) + "]" : PercentDecode(host_text);
  return ParsedLink{host + ":" + port, std::move(token)};
}

}  // namespace pb::client

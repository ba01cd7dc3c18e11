/*
 * Parses parcelbeacon deep links into a DeepLink of link, pin and ticket, and serializes one to
 * JSON. ParseDeepLink trims the text, rejects control characters, splits off fragment and query by
 * hand, validates only the part before the query with uriparser and checks its scheme
 * case-insensitively. FormValues then decodes the query and the first u, pin and ticket values are
 * kept.
 */
#include "app/deep_link.h"

#include <uriparser/Uri.h>

#include "app/trim.h"

namespace pb::app {
namespace {

constexpr std::string_view kScheme = "parcelbeacon";
constexpr std::string_view kArgPrefix = "parcelbeacon://";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// QueryUnescape decodes one key or value; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it; a truncated or non-hex escape rejects the
      // whole key or value.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters fold; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string RangeText(const UriTextRangeA& r) {
  // An absent component has null ends and gives an empty string.
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

std::string FirstValue(const std::map<std::string, std::vector<std::string>, std::less<>>& m,
                       std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace

nlohmann::json DeepLinkJSON(const DeepLink& d) {
  return nlohmann::json{{"link", d.Link}, {"pin", d.Pin}, {"ticket", d.Ticket}};
}

std::map<std::string, std::vector<std::string>, std::less<>> FormValues(std::string_view query) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A pair with a semicolon is dropped whole, as are empty pairs; "u=a%20b&&x;y=1&pin" gives u
    // ["a b"] and pin [""].
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    // Repeated keys keep every value in order; FirstValue reads only the first.
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::optional<DeepLink> ParseDeepLink(std::string_view url) {
  std::string text = TrimSpace(url);
  for (char c : text) {
    // Control characters make no URL.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  // The fragment goes at the first "#", the query at the first "?" before it.
  // Only what precedes the query has to be a valid URI: the query is read by
  // the form decoder, which skips bad pairs instead of refusing the URL.
  std::string_view rest(text);
  // "PARCELBEACON:open?u=a+b#x" leaves rest "PARCELBEACON:open" and query "u=a+b"; the scheme
  // folds to match and Link becomes "a b".
  rest = rest.substr(0, rest.find('#'));
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&uri, rest.data(), rest.data() + rest.size(), &error_pos) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  std::string scheme = RangeText(uri.scheme);
  // The scheme is copied out before the parsed members are released.
  uriFreeUriMembersA(&uri);
  if (!EqualFoldASCII(scheme, kScheme)) return std::nullopt;
  auto values = FormValues(query);
  DeepLink d{FirstValue(values, "u"), FirstValue(values, "pin"), FirstValue(values, "ticket")};
  // A link without a non-empty u value is refused; pin and ticket may stay empty.
  if (d.Link.empty()) return std::nullopt;
  return d;
}

std::optional<std::string> FirstDeepLinkArg(std::span<const std::string> args) {
  for (const auto& a : args) {
    // The prefix match is case-sensitive and validates nothing else, unlike ParseDeepLink's folded
    // scheme check.
    if (a.size() >= kArgPrefix.size() && a.starts_with(kArgPrefix)) return a;
  }
  return std::nullopt;
}

}  // namespace pb::app

// Deep links: parcelbeacon://open?u=<share link>&pin=<fingerprint>&ticket=<ticket>,
// handed over by the service's web site at launch or from a second launch.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pb::app {

struct DeepLink {
  std::string Link;
  std::string Pin;
  std::string Ticket;
  bool operator==(const DeepLink&) const = default;
};

// The page's form: {"link", "pin", "ticket"}.
nlohmann::json DeepLinkJSON(const DeepLink& d);

// FormValues decodes a form query: pairs split at "&", key and value at the
// first "=", percent escapes decoded and "+" read as a space. Pairs with a
// malformed escape or a ";" are skipped. Every value of a key is kept in order.
std::map<std::string, std::vector<std::string>, std::less<>> FormValues(std::string_view query);

// ParseDeepLink reads a deep-link URL (trimmed first). Only the scheme
// (parcelbeacon, any letter case) and the query are looked at; host, path and
// fragment are ignored. No URL, another scheme or an empty "u" give nullopt.
// Pin and ticket are passed on untested.
std::optional<DeepLink> ParseDeepLink(std::string_view url);

// FirstDeepLinkArg picks, from launch arguments (without the program path),
// the first one that begins with exactly "parcelbeacon://" in lower case.
std::optional<std::string> FirstDeepLinkArg(std::span<const std::string> args);

}  // namespace pb::app

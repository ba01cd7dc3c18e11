// Share links: https://host:port/t/<token>; the one place a link is split.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::client {

struct ParsedLink {
  std::string Addr;   // host:port, as a user would save the server ("[v6]:port" for IPv6)
  std::string Token;
};

Result<ParsedLink> ParseLink(std::string_view link);

}  // namespace pb::client

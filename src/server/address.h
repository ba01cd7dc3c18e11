// Listen addresses: "host:port", "[v6]:port" or ":port" (every interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::server {

struct HostPort {
  std::string host;  // without brackets; empty: every interface
  std::uint16_t port = 0;
};

Result<HostPort> SplitHostPort(std::string_view addr);
// JoinHostPort puts brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
// DialHost gives a host a local client can reach: loopback for a wildcard.
std::string DialHost(std::string_view listen_host);

}  // namespace pb::server

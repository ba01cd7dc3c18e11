/*
 * Parses and builds listen addresses and turns a wildcard listen host into a loopback host a local
 * client can dial. SplitHostPort splits at the last colon, strips one pair of brackets and accepts
 * only a decimal port up to 65535; JoinHostPort adds the brackets back for any host that holds a
 * colon.
 */
#include "server/address.h"

#include <charconv>

namespace pb::server {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto bad = [&] { return Fail("bad address " + Quote(addr) + " (want host:port)"); };
  // The last colon marks the port, so "[::1]:80" keeps "[::1]" as host, while an unbracketed
  // "::1:80" is refused below; ":8080" gives an empty host.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad();
  HostPort hp;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x"; "70000" fails the range test, and digits
  // too large for unsigned fail through ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad();
  }
  hp.host = std::string(host);
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string DialHost(std::string_view listen_host) {
  if (listen_host.empty() || listen_host == "0.0.0.0") return "127.0.0.1";
  if (listen_host == "::") return "::1";
  return std::string(listen_host);
}

}  // namespace pb::server

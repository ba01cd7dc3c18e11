// The HTTPS side of the server: GET /api/v1/recipients with a bearer API key,
// on TCP at the same address and port as QUIC, with the same certificate.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "server/key_store.h"

namespace pb::server {

class HTTPSServer {
 public:
  using KeyChecker = std::function<KeyCheck(std::string_view key)>;
  // Start listens on host:port (TCP); port 0 picks a free one.
  static Result<std::unique_ptr<HTTPSServer>> Start(const std::string& host, std::uint16_t port,
                                                    const std::string& cert_file,
                                                    const std::string& key_file, KeyChecker check);
  ~HTTPSServer();
  std::uint16_t Port() const { return port_; }

  struct Daemon;

 private:
  HTTPSServer() = default;
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
};

}  // namespace pb::server

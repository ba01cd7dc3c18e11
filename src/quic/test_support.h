// Helpers for the QUIC tests: a self-signed certificate in a temporary
// folder, a listener on it, and a lossy UDP relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic/quic.h"

namespace pb::quic::testing {

struct TestCert {
  std::string dir;
  std::string cert_file;
  std::string key_file;
  std::vector<std::uint8_t> der;  // the leaf certificate
  std::string pin;                // sha256 of der, lower-case hex
};

// MakeCert writes a self-signed EC certificate for "localhost" and 127.0.0.1
// (and ::1) into a fresh temporary folder.
TestCert MakeCert();

// Relay forwards datagrams between one client and a server on loopback,
// dropping and reordering a share of them; Blackhole stops all traffic.
class Relay {
 public:
  Relay(std::uint16_t server_port, double drop, double reorder);
  ~Relay();
  std::uint16_t port() const { return port_; }
  void Blackhole(bool on) { blackhole_ = on; }

 private:
  void Run();
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0, server_port_;
  double drop_, reorder_;
  std::atomic<bool> stop_{false}, blackhole_{false};
  std::thread thread_;
};

}  // namespace pb::quic::testing

// UDP socket plumbing for the QUIC endpoints: address parsing and lookup,
// socket set-up with large buffers, GSO batches out and GRO batches in.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::quic {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  std::string ToString() const;  // "1.2.3.4:5" or "[::1]:5"
};

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// SplitHostPort parses "host:port" and "[v6]:port".
Result<HostPort> SplitHostPort(std::string_view addr);

// ResolveAddress turns host and port into one address. IP literals need no
// lookup; names are looked up on a helper thread so that st ends the wait at
// once even while the system resolver is still busy.
Result<SockAddr> ResolveAddress(const HostPort& hp, std::stop_token st);

// IsIPLiteral is true for "1.2.3.4" and "::1" style hosts.
bool IsIPLiteral(const std::string& host);

// UDPSocket is a non-blocking datagram socket with GSO/GRO where available.
class UDPSocket {
 public:
  UDPSocket() = default;
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // OpenConnected makes a socket on a system-chosen port connected to remote.
  static Result<UDPSocket*> OpenConnected(const SockAddr& remote);
  // OpenBound makes a socket bound to local (port 0 picks a free one).
  static Result<UDPSocket*> OpenBound(const SockAddr& local);

  int fd() const { return fd_; }
  const SockAddr& local() const { return local_; }
  bool connected() const { return connected_; }

  // Send sends len bytes as datagrams of seg bytes (the last may be shorter)
  // in one call when GSO is available. Returns 0, EAGAIN or another errno.
  int Send(const std::uint8_t* data, std::size_t len, std::size_t seg, const SockAddr& to);

  // Receive reads one (possibly coalesced) datagram into buf. Returns the
  // byte count, or -errno; *seg is the segment size (len when not coalesced).
  long Receive(std::span<std::uint8_t> buf, SockAddr* from, std::size_t* seg);

  // TakeError reads and clears a pending socket error (ICMP), 0 when none.
  int TakeError();

 private:
  Status Setup(int family);

  int fd_ = -1;
  bool connected_ = false;
  bool gso_ = false;
  bool gro_ = false;
  SockAddr local_;
};

}  // namespace pb::quic

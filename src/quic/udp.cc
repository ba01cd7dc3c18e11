/*
 * Wraps POSIX UDP for the QUIC code: parsing "host:port" text, resolving it to a SockAddr, and a
 * non-blocking UDPSocket. SplitHostPort accepts bracketed IPv6; ResolveAddress returns literals at
 * once and otherwise runs getaddrinfo on a detached thread so a stop_token can end the wait.
 * OpenConnected and OpenBound both call Setup, which creates the socket, enlarges its buffers and
 * probes the kernel's UDP segmentation offload (GSO for sending, GRO for receiving). Send splits a
 * buffer into seg-sized datagrams itself when GSO is off or fails at run time, and Receive reports
 * the segment size of a coalesced batch.
 */
#include "quic/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pb::quic {

namespace {
// 8 MiB, requested for both the receive and the send buffer.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

// The FORCE options bypass the system limit but need privilege; the plain option is silently
// capped by the kernel. Any opt other than SO_RCVBUF is treated as the send buffer.
void SetBuffer(int fd, int opt, int want) {
  // Try the forced variant first (works as root), then the capped one.
  int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  if (setsockopt(fd, SOL_SOCKET, force, &want, sizeof want) == 0) return;
  setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
}
}  // namespace

std::uint16_t SockAddr::port() const {
  // Port in host byte order; any family other than IPv4 or IPv6 gives 0.
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SockAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
              sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "?";
}

// "[::1]:443" gives host "::1" and port 443; ":443" gives an empty host; a bare "::1:443" fails
// with too many colons.
Result<HostPort> SplitHostPort(std::string_view addr) {
  HostPort hp;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // The closing bracket must be followed directly by ':' and at least one more character.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail("address " + Quote(addr) + ": missing port");
    }
    hp.host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail("address " + Quote(addr) + ": missing port");
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      return Fail("address " + Quote(addr) + ": too many colons");
    }
    port = addr.substr(colon + 1);
  }
  // At most five digits, so value cannot overflow before the range check: "99999" passes here but
  // fails at 65535; leading zeros are accepted, "00080" gives 80.
  if (port.empty() || port.size() > 5) return Fail("address " + Quote(addr) + ": invalid port");
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail("address " + Quote(addr) + ": invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return Fail("address " + Quote(addr) + ": invalid port");
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

namespace {
Result<SockAddr> LookupBlocking(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_ADDRCONFIG returns only address families the host has configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp.port);
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  int rc = getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno rather than in the resolver code.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail("lookup " + hp.host + ": " + why);
  }
  SockAddr out;
  // Prefer IPv4 when both exist: loopback names resolve to both and servers
  // usually listen on one.
  const addrinfo* pick = res;
  // The first IPv4 entry wins; with none, the first entry of any family is used.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // The address is copied out before freeaddrinfo releases the list.
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}
}  // namespace

Result<SockAddr> ResolveAddress(const HostPort& hp, std::stop_token st) {
  // A stop already requested fails at once, before any work.
  if (st.stop_requested()) return Fail(CanceledError());
  SockAddr out;
  // An empty host gives an IPv4 address with only family and port set, without a lookup.
  if (hp.host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(hp.port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  in_addr a4;
  in6_addr a6;
  // IP literals are parsed locally, so no thread or resolver is involved.
  if (inet_pton(AF_INET, hp.host.c_str(), &a4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(hp.port);
    a->sin_addr = a4;
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, hp.host.c_str(), &a6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(hp.port);
    a->sin6_addr = a6;
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  // getaddrinfo can't be interrupted: run it on a detached thread that owns
  // its share of the state, and stop waiting when the token fires.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<SockAddr>> result;
  };
  // The thread holds its own shared_ptr, so the state outlives this call if the wait is cancelled;
  // a late result is then simply discarded.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, hp] {
    auto r = LookupBlocking(hp);
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // Returns when the result arrives or the token fires; an empty result afterwards means
  // cancellation.
  shared->cv.wait(lock, st, [&] { return shared->result.has_value(); });
  if (!shared->result) return Fail(CanceledError());
  return std::move(*shared->result);
}

UDPSocket::~UDPSocket() {
  if (fd_ >= 0) close(fd_);
}

Status UDPSocket::Setup(int family) {
  // Non-blocking and close-on-exec from creation, so no separate fcntl calls are needed.
  fd_ = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) return Fail(ErrnoError("socket", "", errno));
  SetBuffer(fd_, SO_RCVBUF, kSocketBuffer);
  SetBuffer(fd_, SO_SNDBUF, kSocketBuffer);
  int one = 1;
#ifdef UDP_GRO
  // gro_ is set only if the kernel accepts UDP_GRO; where the header lacks the option the flag
  // keeps its default.
  gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
#endif
#ifdef UDP_SEGMENT
  int seg = 0;
  socklen_t sl = sizeof seg;
  // A successful getsockopt shows the kernel knows UDP_SEGMENT, which is taken as GSO support.
  gso_ = getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
#endif
  if (family == AF_INET6) {
    int zero = 0;
    // Clearing V6ONLY makes an IPv6 socket dual-stack, so it also handles IPv4 through mapped
    // addresses.
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  return {};
}

Result<UDPSocket*> UDPSocket::OpenConnected(const SockAddr& remote) {
  auto s = std::make_unique<UDPSocket>();
  if (auto st = s->Setup(remote.family()); !st) return Fail(st.error());
  // Connecting fixes the peer: Send then leaves out the destination, and the kernel delivers only
  // that peer's datagrams.
  if (connect(s->fd_, remote.get(), remote.len) != 0) {
    return Fail(ErrnoError("connect", remote.ToString(), errno));
  }
  s->connected_ = true;
  s->local_.len = sizeof s->local_.storage;
  // Read after connect, since connect is what picks the local address and port.
  getsockname(s->fd_, s->local_.get(), &s->local_.len);
  // Ownership of the socket passes to the caller as a raw pointer.
  return s.release();
}

Result<UDPSocket*> UDPSocket::OpenBound(const SockAddr& local) {
  auto s = std::make_unique<UDPSocket>();
  if (auto st = s->Setup(local.family()); !st) return Fail(st.error());
  // A bind failure is reported under "listen udp" with the address text.
  if (bind(s->fd_, local.get(), local.len) != 0) {
    return Fail(ErrnoError("listen udp", local.ToString(), errno));
  }
  s->local_.len = sizeof s->local_.storage;
  getsockname(s->fd_, s->local_.get(), &s->local_.len);
  return s.release();
}

// Sends len bytes as datagrams of seg bytes each (the last may be shorter); returns 0 or an errno
// value.
int UDPSocket::Send(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const SockAddr& to) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  if (!connected_) {
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.len;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // When len fits in one segment a single datagram goes out with no control message.
  if (len > seg) {
    if (!gso_) {
      // No GSO: send the segments one by one.
      for (std::size_t off = 0; off < len; off += seg) {
        std::size_t n = std::min(seg, len - off);
        if (int rc = Send(data + off, n, n, to); rc != 0) return rc;
      }
      return 0;
    }
#ifdef UDP_SEGMENT
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel takes the segment size as a 16-bit value.
    auto s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
#endif
  }
  for (;;) {
    ssize_t n = sendmsg(fd_, &msg, 0);
    if (n >= 0) return 0;
    // Interrupted calls are retried; other errors such as EAGAIN go back to the caller as errno.
    if (errno == EINTR) continue;
    // EIO with a control message attached means the GSO send itself was refused, so gso_ is
    // cleared and the same data is resent split by hand.
    if (errno == EIO && msg.msg_control != nullptr) {
      // Some devices refuse GSO at run time: fall back for good.
      gso_ = false;
      return Send(data, len, seg, to);
    }
    return errno;
  }
}

// Returns the byte count, or -errno (e.g. -EAGAIN when nothing is queued, since the call never
// blocks). from must not be null.
long UDPSocket::Receive(std::span<std::uint8_t> buf, SockAddr* from, std::size_t* seg) {
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = from->get();
  msg.msg_namelen = sizeof from->storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for two int-sized control messages, enough for the GRO segment size.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  for (;;) {
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Only after a successful receive does the kernel-set address length become valid.
    from->len = msg.msg_namelen;
    *seg = static_cast<std::size_t>(n);
#ifdef UDP_GRO
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int s = 0;
        std::memcpy(&s, CMSG_DATA(cm), sizeof s);
        // Without a GRO message, seg stays the whole length; with one, e.g. three coalesced
        // 1200-byte datagrams give n = 3600 and seg = 1200.
        if (s > 0) *seg = static_cast<std::size_t>(s);
      }
    }
#endif
    return static_cast<long>(n);
  }
}

int UDPSocket::TakeError() {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR returns and clears the pending socket error, such as one from an ICMP report on a
  // connected socket; if getsockopt itself fails, its errno is returned instead.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace pb::quic

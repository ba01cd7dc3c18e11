/*
 * Checks that validateKey gives up on a server that accepts TCP connections but never answers. The
 * failure must come within the 12-second limit and carry the time-out kind inside the "couldn't
 * reach" wrapper.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/key_check.h"

namespace pb::app {
namespace {

// A TCP listener that never accepts or answers: the TLS handshake stalls, and
// only the overall time-out ends the check.
TEST(KeyCheckSlow, SilentServerFailsWithinTwelveSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto start = std::chrono::steady_clock::now();
  auto s = validateKey(addr, std::string(64, 'a'), "k");
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);

  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("couldn't reach the server: "))
      << s.error().message();
  EXPECT_TRUE(s.error().Is(ErrorKind::kTimeout)) << s.error().message();
  // The bounds allow half a second early and a second and a half late around the 12000 ms limit.
  EXPECT_GE(took, std::chrono::milliseconds(11500));
  EXPECT_LT(took, std::chrono::milliseconds(13500));
}

}  // namespace
}  // namespace pb::app

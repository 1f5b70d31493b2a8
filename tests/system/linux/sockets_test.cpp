// The listener's socket option: an address can be bound again at once after a restart, while
// no other socket can bind it as long as the agent listens.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "system/sockets.hpp"

TEST(ListeningSocket, ReusesItsAddressAndKeepsOthersOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(platform::prepareListeningSocket(static_cast<std::uintptr_t>(listener)), 0);
  int reuse = 0;
  socklen_t length = sizeof reuse;
  ASSERT_EQ(::getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  EXPECT_EQ(reuse, 1);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, SOMAXCONN), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  const int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(intruder);
  ::close(listener);
}

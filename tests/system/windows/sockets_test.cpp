// The listener's socket option, and what it keeps out: while a prepared socket listens on an
// address, no other socket binds the same address, even one that asks to with SO_REUSEADDR.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "system/sockets.hpp"

namespace {

struct winsock {
  winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~winsock() { WSACleanup(); }
};

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

TEST(ListeningSocket, NoOtherSocketTakesItsAddress) {
  const winsock started;
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  ASSERT_EQ(platform::prepareListeningSocket(static_cast<std::uintptr_t>(listener)), 0);
  BOOL exclusive = FALSE;
  int length = sizeof exclusive;
  ASSERT_EQ(getsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<char*>(&exclusive), &length),
            0);
  EXPECT_TRUE(exclusive);

  sockaddr_in address = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, SOMAXCONN), 0);
  int size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  const SOCKET intruder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL reuse = TRUE;
  setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
             sizeof reuse);
  EXPECT_NE(bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Refused as forbidden, as Windows refuses a bind to an address held exclusively.
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  closesocket(intruder);
  closesocket(listener);
}

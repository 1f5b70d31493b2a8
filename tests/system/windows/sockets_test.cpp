// The listener's socket option, and what it keeps out: while a prepared socket listens on an
// address, no other socket binds the same address, even one that asks to with SO_REUSEADDR. And
// how the listener reads an accept that failed: by the system's own codes.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <system_error>

#include "system/error_codes.hpp"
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
  const std::error_code prepared =
      platform::prepareListeningSocket(static_cast<std::uintptr_t>(listener));
  ASSERT_FALSE(prepared) << prepared.message();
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

TEST(ListeningSocket, AFailureComesBackAsTheSystemsCode) {
  const winsock started;
  EXPECT_EQ(platform::prepareListeningSocket(INVALID_SOCKET), platform::systemError(WSAENOTSOCK));
}

TEST(AcceptFailures, AreToldApartByTheSystemsCodes) {
  const struct {
    int code;
    bool lost;
    bool outOfDescriptors;
  } cases[] = {
      {ERROR_NETNAME_DELETED, true, false},
      {ERROR_UNEXP_NET_ERR, true, false},
      {WSAECONNRESET, true, false},
      {WSAECONNABORTED, true, false},
      {WSAEMFILE, false, true},
      {WSAENOBUFS, false, true},
      {ERROR_TOO_MANY_OPEN_FILES, false, true},
      {ERROR_NOT_ENOUGH_MEMORY, false, true},
      {ERROR_NO_SYSTEM_RESOURCES, false, true},
      {WSAEINVAL, false, false},
      {WSAEWOULDBLOCK, false, false},
      {ERROR_ACCESS_DENIED, false, false},
  };
  for (const auto& c : cases) {
    const std::error_code code = platform::systemError(c.code);
    EXPECT_EQ(platform::connectionLostBeforeAccept(code), c.lost) << c.code;
    EXPECT_EQ(platform::outOfDescriptors(code), c.outOfDescriptors) << c.code;
  }
  // The same numbers in another category are not the system's: neither rule applies.
  for (const int number : {WSAECONNRESET, WSAEMFILE}) {
    const std::error_code other(number, std::generic_category());
    EXPECT_FALSE(platform::connectionLostBeforeAccept(other)) << number;
    EXPECT_FALSE(platform::outOfDescriptors(other)) << number;
  }
  EXPECT_FALSE(platform::connectionLostBeforeAccept({}));
  EXPECT_FALSE(platform::outOfDescriptors({}));
}

// The listener's socket option: an address can be bound again at once after a restart, while
// no other socket can bind it as long as the agent listens. And how the listener reads an accept
// that failed: by the system's own codes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "system/error_codes.hpp"
#include "system/sockets.hpp"

TEST(ListeningSocket, ReusesItsAddressAndKeepsOthersOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const std::error_code prepared =
      platform::prepareListeningSocket(static_cast<std::uintptr_t>(listener));
  ASSERT_FALSE(prepared) << prepared.message();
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

TEST(ListeningSocket, AFailureComesBackAsTheSystemsCode) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // A pipe is no socket: the option cannot be set on it.
  EXPECT_EQ(platform::prepareListeningSocket(static_cast<std::uintptr_t>(ends[0])),
            platform::systemError(ENOTSOCK));
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(AcceptFailures, AreToldApartByTheSystemsCodes) {
  const struct {
    int code;
    bool lost;
    bool outOfDescriptors;
  } cases[] = {
      {ECONNABORTED, true, false}, {ECONNRESET, true, false},   {EPROTO, true, false},
      {ENETDOWN, true, false},     {ENETUNREACH, true, false},  {ENONET, true, false},
      {EHOSTDOWN, true, false},    {EHOSTUNREACH, true, false}, {ENOPROTOOPT, true, false},
      {EOPNOTSUPP, true, false},   {EMFILE, false, true},       {ENFILE, false, true},
      {ENOBUFS, false, true},      {ENOMEM, false, true},       {EINVAL, false, false},
      {EBADF, false, false},       {EAGAIN, false, false},      {EPERM, false, false},
  };
  for (const auto& c : cases) {
    const std::error_code code = platform::systemError(c.code);
    EXPECT_EQ(platform::connectionLostBeforeAccept(code), c.lost) << code.message();
    EXPECT_EQ(platform::outOfDescriptors(code), c.outOfDescriptors) << code.message();
  }
  // The same numbers in another category are not the system's: neither rule applies.
  for (const int number : {ECONNRESET, EMFILE}) {
    const std::error_code other(number, std::generic_category());
    EXPECT_FALSE(platform::connectionLostBeforeAccept(other)) << other.message();
    EXPECT_FALSE(platform::outOfDescriptors(other)) << other.message();
    const std::error_code windows = windowsError(static_cast<std::uint32_t>(number));
    EXPECT_FALSE(platform::connectionLostBeforeAccept(windows)) << number;
    EXPECT_FALSE(platform::outOfDescriptors(windows)) << number;
  }
  EXPECT_FALSE(platform::connectionLostBeforeAccept({}));
  EXPECT_FALSE(platform::outOfDescriptors({}));
}

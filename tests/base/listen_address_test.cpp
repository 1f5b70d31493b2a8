#include "base/listen_address.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(ListenAddress, Ipv4) {
  for (std::string_view text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "192.0.2.15"}) {
    EXPECT_TRUE(isIpv4Address(text)) << text;
  }
  for (std::string_view text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3",
                                "a.b.c.d", "1.2.3.4 ", "1.2.3.-4", "1234.1.1.1"}) {
    EXPECT_FALSE(isIpv4Address(text)) << text;
  }
}

TEST(ListenAddress, Ipv6) {
  // A dotted tail fills two of the eight groups: six groups before it make 8 and pass, seven make
  // 9 and fail below.
  for (std::string_view text : {"::", "::1", "1::", "fe80::1", "2001:db8::15", "1:2:3:4:5:6:7:8",
                                "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "::ffff:192.0.2.1",
                                "1:2:3:4:5:6:1.2.3.4", "ABCD:ef01::", "0:0:0:0:0:0:0:0"}) {
    EXPECT_TRUE(isIpv6Address(text)) << text;
  }
  for (std::string_view text : {"", ":", ":1", "1:", ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9",
                                "1:2:3:4:5:6:7", "12345::", "g::1", "1:2:3:4:5:6:7:1.2.3.4",
                                "::1.2.3", "::1.2.3.4:5", "fe80::1%eth0", "[::1]", " ::1"}) {
    EXPECT_FALSE(isIpv6Address(text)) << text;
  }
}

TEST(ListenAddress, HostsTheListenerMayLookUp) {
  for (std::string_view host : {"localhost", "127.0.0.1", "a-b.example_1", "::1",
                                "::", "fe80::1%eth0", "fe80::1%12", "01.2.3.4"}) {
    EXPECT_TRUE(isListenHost(host)) << host;
  }
  // A zone needs an IPv6 address before the percent sign and a nonempty name after it, so "x%eth0"
  // and "fe80::1%" both fail.
  for (std::string_view host : {"", "a b", "fe80::1%", "fe80::1%a b", "zz::1", "[::1]", "h\\x",
                                "\xC3\xA9.com", "a\nb", "x%eth0", "1:2:3:4:5:6:7:8:9"}) {
    EXPECT_FALSE(isListenHost(host)) << host;
  }
  EXPECT_TRUE(isListenHost(std::string(253, 'a')));
  EXPECT_FALSE(isListenHost(std::string(254, 'a')));
  // The explicit length of 10 keeps the NUL inside the view; without it the view would end at
  // "local".
  EXPECT_FALSE(isListenHost(std::string_view("local\0host", 10)));
}

}  // namespace

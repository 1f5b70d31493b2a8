// Splitting a listening address into its host and port, as the listener reads config.json's.

#include "http/address.hpp"

#include <gtest/gtest.h>

// Runs a table of addresses through splitHostPort and compares each result with either the
// expected host and port or the exact error text, so rewording a message fails here too.
TEST(SplitHostPort, FollowsTheUsualRules) {
  const struct {
    const char* address;
    // Null only in rows that expect an error, where it is never compared; an empty string is a
    // real expectation, as for ":9632".
    const char* host;
    const char* port;
    // Null marks an address that must split, and picks the branch in the loop below.
    const char* error;
  } cases[] = {
      {"0.0.0.0:9632", "0.0.0.0", "9632", nullptr},
      {":9632", "", "9632", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"host:", "host", "", nullptr},
      {":::9632", nullptr, nullptr, "address :::9632: too many colons in address"},
      {"0.0.0.0", nullptr, nullptr, "address 0.0.0.0: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]::80", nullptr, nullptr, "address [::1]::80: too many colons in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const auto result = splitHostPort(c.address);
    if (c.error) {
      // Stops the whole test on an unexpected success, as error() needs a failed result; later
      // rows then go unchecked.
      ASSERT_FALSE(result) << c.address;
      EXPECT_EQ(result.error().text(), c.error);
    } else {
      ASSERT_TRUE(result) << c.address << ": " << result.error().text();
      // Brackets are not part of the host: "[::1]:80" gives "::1".
      EXPECT_EQ(result->host, c.host);
      // Compared as text: "http" comes back as a name, and "host:" gives an empty port.
      EXPECT_EQ(result->port, c.port);
    }
  }
}

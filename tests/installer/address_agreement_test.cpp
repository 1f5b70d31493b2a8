// The installer's PORT and HOST against the agent's own reading of the address it writes:
// whatever the installer accepts the agent listens on, and whatever it refuses the agent would
// refuse too, so an administrator learns of a bad value at install time, not from a stopped
// service.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "http/address.hpp"
#include "installer/settings.hpp"

namespace {

// The listener's path from config.json's "host" and "port" to the addresses it binds.
bool agentListensOn(const std::string& host, const std::string& port) {
  boost::asio::io_context ioc;
  const std::string address = host + ":" + port;
  const auto parts = splitHostPort(address);
  return parts && resolvePort(ioc, parts->port, address) && resolveHost(ioc, parts->host);
}

TEST(InstallerAndAgent, AcceptTheSamePortsAndHosts) {
  // Names here resolve on any machine (localhost, and the services list's http); a name the
  // resolver does not know is the system's to refuse, after the install.
  const struct {
    std::string host;
    std::string port;
    bool accepted;
  } cases[] = {
      {"0.0.0.0", "9632", true},
      {"127.0.0.1", "80", true},
      {"localhost", "0", true},
      {"localhost", "http", true},
      {"127.0.0.1", "000000000065535", true},
      {"[::1]", "9632", true},
      {"[::]", "00080", true},
      {"[::ffff:127.0.0.1]", "9632", true},
      {"[fe80::1%1]", "9632", true},
      {"[127.0.0.1]", "9632", true},
      {"[localhost]", "9632", true},
      // Ports.
      {"localhost", "65536", false},
      {"localhost", "99999999999999999999", false},
      {"localhost", "-1", false},
      {"localhost", "+80", false},
      {"localhost", "80 ", false},
      {"localhost", "a b", false},
      {"localhost", "http/tcp", false},
      {"localhost", "80;calc", false},
      {"localhost", std::string("ht\0tp", 5), false},
      {"localhost", "\xC3\xA9", false},
      {"localhost", std::string(64, 'a'), false},
      // Hosts.
      {"::1", "9632", false},
      {"[::1", "9632", false},
      {"::1]", "9632", false},
      {"[::1]:80", "9632", false},
      {"[[::1]]", "9632", false},
      {"[zz::1]", "9632", false},
      {"[1:2:3:4:5:6:7:8:9]", "9632", false},
      {"[fe80::1%]", "9632", false},
      {"[fe80::1%a b]", "9632", false},
      {"a b", "9632", false},
      {"host;calc", "9632", false},
      {"host\"", "9632", false},
      {"h\\x", "9632", false},
      {"\xC3\xA9.com", "9632", false},
      {"a\nb", "9632", false},
      {std::string("local\0host", 10), "9632", false},
      {std::string(254, 'a'), "9632", false},
  };
  for (const auto& c : cases) {
    const bool installerAccepts = installer::checkHost(c.host) && installer::checkPort(c.port);
    EXPECT_EQ(installerAccepts, c.accepted) << "installer: " << c.host << " " << c.port;
    EXPECT_EQ(agentListensOn(c.host, c.port), c.accepted) << "agent: " << c.host << " " << c.port;
  }
}

}  // namespace

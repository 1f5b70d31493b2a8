// The installer's checks of PORT, HOST, FIREWALL and REMOTE_ADDR, and the netsh arguments they
// go into.

#include "installer/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace {

using namespace installer;

TEST(InstallerPort, NumbersAndServiceNames) {
  // Leading zeros do not count towards the value: "00080" is 80. One letter is enough to make a
  // name, so "8080a" is valid but has no number.
  struct {
    std::string_view port;
    std::optional<std::uint16_t> number;  // when decimal
  } valid[] = {{"0", 0},         {"80", 80},       {"9632", 9632},
               {"65535", 65535}, {"00080", 80},    {"000000000065535", 65535},
               {"http", {}},     {"ms-sql-s", {}}, {"x11", {}},
               {"a.b+c_d", {}},  {"8080a", {}}};
  for (const auto& c : valid) {
    EXPECT_TRUE(checkPort(c.port)) << c.port;
    // An empty result is how a name is told from a number. A name passes here by its form, even an
    // unlikely one such as "a.b+c_d"; whether it resolves is for the lookup handed to
    // planInstallation.
    EXPECT_EQ(decimalPort(c.port), c.number) << c.port;
  }
  for (std::string_view port :
       {"", "65536", "99999", "123456789012345678901234567890", "-1", "80 ", " 80", "80;calc",
        "a b", "\"", "http/tcp", "\xC3\xA9", "-http", "+1",
        "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"}) {
    // "99999" has five digits but exceeds 65535, and the thirty-digit value must be refused
    // without wrapping round into range. The last entry is a name of 64 letters.
    const auto checked = checkPort(port);
    ASSERT_FALSE(checked) << port;
    EXPECT_TRUE(
        checked.error().text().starts_with("PORT=\"" + std::string(port) + "\" is not a port: "))
        << checked.error().text();
  }
}

TEST(InstallerHost, NamesAddressesAndBracketedIpv6) {
  for (std::string_view host :
       {"0.0.0.0", "127.0.0.1", "localhost", "host-1.example.com", "under_score", "[::1]", "[::]",
        "[fe80::1%eth0]", "[fe80::1%12]", "[2001:db8::15]", "[::ffff:192.0.2.1]"}) {
    // IPv6 needs its brackets because the agent's address is host, colon, port. The zone after "%"
    // may be a name or a number.
    EXPECT_TRUE(checkHost(host)) << host;
  }
  // One character over the longest host accepted at the end of this test. It is a named string
  // because the list below holds only views, which need it alive through the loop.
  const std::string longName(254, 'a');
  for (std::string_view host :
       {std::string_view(""), std::string_view("a b"), std::string_view("[::1"),
        std::string_view("::1"), std::string_view("[::1]:80"), std::string_view("[fe80::1%]"),
        std::string_view("[fe80::1%a b]"), std::string_view("[zz::1]"), std::string_view("[]"),
        std::string_view("host;calc"), std::string_view("host\""), std::string_view("h\\x"),
        std::string_view("\xC3\xA9.com"), std::string_view("[1:2:3:4:5:6:7:8:9]"),
        std::string_view("a\nb"), std::string_view(longName)}) {
    const auto checked = checkHost(host);
    ASSERT_FALSE(checked) << host;
    EXPECT_TRUE(checked.error().text().starts_with("HOST=\"")) << checked.error().text();
  }
  EXPECT_TRUE(checkHost(std::string(253, 'a')));
}

TEST(InstallerRemoteAddresses, ListsAsNetshTakesThem) {
  // `netsh` is the cleaned form: blanks around items go and keywords get their fixed spelling, so
  // "localsubnet,dns" becomes "LocalSubnet,DNS". Addresses, masks and ranges stay as given.
  struct {
    std::string_view given, netsh;
  } valid[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"10.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0"},
      {"10.0.0.0/0", "10.0.0.0/0"},
      {"10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"fe80::1-fe80::9", "fe80::1-fe80::9"},
      {"localsubnet,dns", "LocalSubnet,DNS"},
      {"DHCP,wins,defaultgateway", "DHCP,WINS,DefaultGateway"},
      {" 192.0.2.1 , DefaultGateway ", "192.0.2.1,DefaultGateway"},
      {"ANY", "any"},
  };
  for (const auto& c : valid) {
    const auto checked = checkRemoteAddresses(c.given);
    ASSERT_TRUE(checked) << c.given << ": " << checked.error().text();
    EXPECT_EQ(*checked, c.netsh);
    // Nothing in it can end netsh's argument or start another.
    for (const char ch : *checked) {
      // The letters beyond F are there for the keywords, and the slash, hyphen and comma for
      // masks, ranges and lists.
      EXPECT_NE(
          std::string_view("0123456789abcdefABCDEFghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ.:/,-")
              .find(ch),
          std::string_view::npos)
          << *checked;
    }
  }
  // These digits form no address either, so the row shows that very long input ends in an ordinary
  // refusal, not where the limit lies.
  const std::string tooLong(4097, '1');
  for (std::string_view list :
       {std::string_view(""), std::string_view(","), std::string_view("1.2.3.4,"),
        std::string_view("1.2.3.4 5.6.7.8"), std::string_view("1.2.3.4&calc"),
        std::string_view("1.2.3.4\" dir=out"), std::string_view("1.2.3.0/33"),
        std::string_view("1.2.3.0/255.0.255.0"), std::string_view("1.2.3.4-::1"),
        std::string_view("any,1.2.3.4"), std::string_view("300.1.1.1"), std::string_view("::1/129"),
        std::string_view("host.example.com"), std::string_view("1.2.3.4/"),
        std::string_view("1.2.3.0/024"), std::string_view("1.2.3.4\t"),
        std::string_view(tooLong)}) {
    const auto checked = checkRemoteAddresses(list);
    ASSERT_FALSE(checked) << list;
    EXPECT_TRUE(checked.error().text().starts_with("REMOTE_ADDR=\"")) << checked.error().text();
  }
}

TEST(InstallerFirewall, FlagAndProgramPath) {
  EXPECT_EQ(checkFirewallFlag(""), false);
  EXPECT_EQ(checkFirewallFlag("0"), false);
  EXPECT_EQ(checkFirewallFlag("1"), true);
  for (std::string_view flag : {"2", "yes", "true", " 1", "01"}) {
    const auto checked = checkFirewallFlag(flag);
    // This asks whether the check succeeded, not whether the flag is off. Unlike a port, a flag is
    // matched exactly: "01" and " 1" are errors, not 1.
    ASSERT_FALSE(checked) << flag;
    EXPECT_TRUE(checked.error().text().starts_with("FIREWALL=\"")) << checked.error().text();
  }
  EXPECT_TRUE(checkProgramPath("C:\\Program Files\\Brellan Agent\\brellan-agent.exe"));
  for (std::string_view path : {"", "C:\\a\"b\\brellan-agent.exe", "C:\\a\nb\\brellan-agent.exe"}) {
    // The path goes between double quotes in the netsh arguments, so blanks are fine but a quote
    // inside it would end it early.
    EXPECT_FALSE(checkProgramPath(path)) << path;
  }
}

TEST(InstallerFirewall, NetshArguments) {
  const std::string program = "C:\\Program Files\\Brellan Agent\\brellan-agent.exe";
  EXPECT_EQ(firewallAddArguments(program, 9632, "192.0.2.0/24,LocalSubnet"),
            "advfirewall firewall add rule name=\"Brellan Agent\" dir=in action=allow "
            "protocol=TCP localport=9632 program=\"C:\\Program Files\\Brellan "
            "Agent\\brellan-agent.exe\" profile=any enable=yes remoteip=192.0.2.0/24,LocalSubnet");
  // With an empty list the remoteip part is left out altogether, not written with an empty value.
  EXPECT_EQ(firewallAddArguments(program, 80, ""),
            "advfirewall firewall add rule name=\"Brellan Agent\" dir=in action=allow "
            "protocol=TCP localport=80 program=\"C:\\Program Files\\Brellan "
            "Agent\\brellan-agent.exe\" profile=any enable=yes");
  // No port is given, so the rule is found by name, direction and program whatever port it
  // currently opens.
  EXPECT_EQ(firewallDeleteArguments(program),
            "advfirewall firewall delete rule name=\"Brellan Agent\" dir=in "
            "program=\"C:\\Program Files\\Brellan Agent\\brellan-agent.exe\"");
  // A change names only what changes: the program's place, the port, or both.
  const std::string moved = "C:\\Agents\\Brellan\\brellan-agent.exe";
  // The program before "new" selects the rule; what follows "new" is the value it gets.
  const std::string rule = "advfirewall firewall set rule name=\"Brellan Agent\" dir=in program=";
  EXPECT_EQ(firewallChangeArguments(moved, program, std::nullopt),
            rule +
                "\"C:\\Agents\\Brellan\\brellan-agent.exe\" new "
                "program=\"C:\\Program Files\\Brellan Agent\\brellan-agent.exe\"");
  EXPECT_EQ(firewallChangeArguments(moved, program, 8080),
            rule +
                "\"C:\\Agents\\Brellan\\brellan-agent.exe\" new "
                "program=\"C:\\Program Files\\Brellan Agent\\brellan-agent.exe\" "
                "localport=8080");
  // Equal paths mean the program has not moved, so only localport follows "new".
  EXPECT_EQ(firewallChangeArguments(program, program, 9633),
            rule + "\"C:\\Program Files\\Brellan Agent\\brellan-agent.exe\" new localport=9633");
}

}  // namespace

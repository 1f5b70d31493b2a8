#pragma once

// What an administrator gives the installer on the msiexec command line (PORT, HOST, METRICS,
// FIREWALL, REMOTE_ADDR), checked before the installer changes anything. Pure functions: the
// installer's plan (plan.hpp) calls them with the properties' values, the tests with tables of
// values. A value that passes can go into config.json and onto netsh's command line
// as it is: no character in it can end a JSON string or an argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/listen_address.hpp"

namespace installer {

// PORT: a decimal number 0-65535, or what may be a service name (isServiceName), as the agent
// reads its port. Whether such a name exists is for the system to say.
Result<void> checkPort(std::string_view port);

// HOST: what the agent may listen on: a host name or IPv4 address, or an IPv6 address in
// brackets, optionally with a zone: [::1], [fe80::1%eth0] (isListenHost, in brackets as
// splitHostPort reads them).
Result<void> checkHost(std::string_view host);

// REMOTE_ADDR: a comma-separated list of what a firewall rule's remote addresses may be: an
// IPv4 or IPv6 address, a subnet (address/prefix length, or IPv4 address/dotted mask), a
// range (address-address, one family), or one of netsh's keywords LocalSubnet, DNS, DHCP,
// WINS, DefaultGateway (any letter case), or any on its own. Spaces around items are dropped.
// Returns the list as netsh takes it: items joined by commas, keywords in their usual case.
Result<std::string> checkRemoteAddresses(std::string_view list);

// FIREWALL: 1 adds the rule, 0 or nothing leaves the firewall alone.
Result<bool> checkFirewallFlag(std::string_view flag);

// METRICS: 1 turns /metrics on, 0 off; the "metrics" value config.json gets ("on", "off").
Result<std::string> checkMetricsFlag(std::string_view flag);

// A program path for netsh's program= argument: not empty, and no '"' or control character,
// which would end the quoted argument.
Result<void> checkProgramPath(std::string_view path);

// The netsh arguments (after netsh.exe itself) that add the agent's inbound rule, and that
// delete it. Every value has been checked by the functions above.
inline constexpr std::string_view firewallRuleName = "Brellan Agent";
std::string firewallAddArguments(std::string_view program, std::uint16_t port,
                                 std::string_view remoteAddresses);
std::string firewallDeleteArguments(std::string_view program);

// netsh's arguments that point the agent's inbound rule for the program at `from` to the program
// at `to` (an upgrade that moved the program) and, when given, to a new port; netsh fails when
// there is no such rule.
std::string firewallChangeArguments(std::string_view from, std::string_view to,
                                    std::optional<std::uint16_t> port);

}  // namespace installer

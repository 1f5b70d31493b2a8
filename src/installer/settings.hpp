#pragma once

// What an administrator gives the installer on the msiexec command line (PORT, HOST, FIREWALL,
// REMOTE_ADDR), checked before the installer changes anything. Pure functions: the custom
// actions (windows/custom_actions.cpp) call them with the properties' values, the tests with
// tables of values. A value that passes can go into config.json and onto netsh's command line
// as it is: no character in it can end a JSON string or an argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace installer {

// The value of a port given as a decimal number (digits only, leading zeros allowed, as the
// agent reads it), or none when it is not one or is above 65535.
std::optional<std::uint16_t> decimalPort(std::string_view port);

// PORT: a decimal number 0-65535, or a service name (what the agent looks up in the system's
// services list, such as http): 1 to 63 letters, digits, '-', '_', '.' or '+', beginning
// with a letter or digit and not all digits. Whether such a name exists is for the system to say.
Result<void> checkPort(std::string_view port);

// An IPv4 address in dotted decimal: four numbers 0-255 without leading zeros.
bool isIpv4Address(std::string_view text);

// An IPv6 address as text (RFC 4291 2.2): eight groups of one to four hex digits, at most one
// "::" for a run of zero groups, the last two groups optionally as an IPv4 address.
bool isIpv6Address(std::string_view text);

// HOST: a host name or IPv4 address (letters, digits, '.', '-', '_', at most 253), or an IPv6
// address in brackets, optionally with a zone: [::1], [fe80::1%eth0].
Result<void> checkHost(std::string_view host);

// REMOTE_ADDR: a comma-separated list of what a firewall rule's remote addresses may be: an
// IPv4 or IPv6 address, a subnet (address/prefix length, or IPv4 address/dotted mask), a
// range (address-address, one family), or one of netsh's keywords LocalSubnet, DNS, DHCP,
// WINS, DefaultGateway (any letter case), or any on its own. Spaces around items are dropped.
// Returns the list as netsh takes it: items joined by commas, keywords in their usual case.
Result<std::string> checkRemoteAddresses(std::string_view list);

// FIREWALL: 1 adds the rule, 0 or nothing leaves the firewall alone.
Result<bool> checkFirewallFlag(std::string_view flag);

// A program path for netsh's program= argument: not empty, and no '"' or control character,
// which would end the quoted argument.
Result<void> checkProgramPath(std::string_view path);

// The netsh arguments (after netsh.exe itself) that add the agent's inbound rule, and that
// delete it. Every value has been checked by the functions above.
inline constexpr std::string_view firewallRuleName = "Brellan Agent";
std::string firewallAddArguments(std::string_view program, std::uint16_t port,
                                 std::string_view remoteAddresses);
std::string firewallDeleteArguments(std::string_view program);

}  // namespace installer

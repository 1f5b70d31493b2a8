/*
 * Checks the installer's settings as text and builds netsh argument strings from values that
 * passed. Each check either returns success, in some cases with a normalised value, or a failure
 * whose message names the property and quotes the value through `quoted`. The small parsers in the
 * unnamed namespace build on one another: `smallNumber` and `split` serve the mask test, which
 * serves `isRemoteAddress`, which serves `checkRemoteAddresses`. The `firewall...Arguments`
 * functions check nothing themselves, so their callers must run the checks first. No state is kept
 * between calls.
 */
#include "installer/settings.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "base/text.hpp"

namespace installer {

namespace {

// ASCII digits only, whatever the locale, and well defined for bytes above 127, where
// `std::isdigit` on a negative char is not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A value for a message: as given, but never longer than a line of the log.
std::string quoted(std::string_view value) {
  constexpr std::size_t shown = 80;
  std::string out = "\"";
  out.append(value.substr(0, shown));
  if (value.size() > shown) out += "...";
  out += '"';
  return out;
}

// A decimal number of at most `maxDigits` digits, no leading zero, up to `max`.
std::optional<unsigned> smallNumber(std::string_view text, std::size_t maxDigits, unsigned max) {
  // The empty test is needed because `all_of` is true for an empty range. The digit limit also
  // keeps the sum below from overflowing: three digits reach at most 999.
  if (text.empty() || text.size() > maxDigits || !std::all_of(text.begin(), text.end(), isDigit)) {
    return std::nullopt;
  }
  // "0" itself passes, "08" does not.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > max) return std::nullopt;
  return value;
}

// Always returns at least one part: "a,,b" gives "a", "" and "b", and an empty text gives one
// empty part. The parts are views into `text`, so they must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A dotted IPv4 subnet mask: ones then zeros.
bool isIpv4Mask(std::string_view text) {
  if (!isIpv4Address(text)) return false;
  std::uint32_t mask = 0;
  for (const std::string_view part : split(text, '.')) {
    // The dereference relies on the `isIpv4Address` test above, since `smallNumber` returns
    // nothing for a part it refuses.
    mask = (mask << 8) | *smallNumber(part, 3, 255);
  }
  const std::uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

enum class family { none, v4, v6 };

family addressFamily(std::string_view text) {
  if (isIpv4Address(text)) return family::v4;
  if (isIpv6Address(text)) return family::v6;
  return family::none;
}

bool isRemoteAddress(std::string_view item) {
  if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
    const std::string_view address = item.substr(0, slash);
    const std::string_view suffix = item.substr(slash + 1);
    switch (addressFamily(address)) {
      case family::v4:
        return smallNumber(suffix, 2, 32).has_value() || isIpv4Mask(suffix);
      case family::v6:
        return smallNumber(suffix, 3, 128).has_value();
      case family::none:
        return false;
    }
  }
  if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
    const family from = addressFamily(item.substr(0, dash));
    // Without the test for `none`, two texts that are not addresses would count as the same family
    // and pass.
    return from != family::none && from == addressFamily(item.substr(dash + 1));
  }
  return addressFamily(item) != family::none;
}

// These spellings are what the returned list carries. "any" is handled apart, as it may not be
// combined with other items.
constexpr std::array<std::string_view, 5> remoteKeywords = {"LocalSubnet", "DNS", "DHCP", "WINS",
                                                            "DefaultGateway"};

}  // namespace

Result<void> checkPort(std::string_view port) {
  const auto invalid = [&](std::string_view why) {
    return fail("PORT=" + quoted(port) + " is not a port: " + std::string(why));
  };
  if (port.empty()) return invalid("it is empty");
  // All digits means a number and nothing else: 70000 is refused here, not tried as a service
  // name.
  if (std::all_of(port.begin(), port.end(), isDigit)) {
    if (!decimalPort(port)) return invalid("a port number is 0 to 65535");
    return {};
  }
  if (!isServiceName(port)) {
    return invalid("give a number 0 to 65535 or a service name such as http");
  }
  return {};
}

Result<void> checkHost(std::string_view host) {
  const auto invalid = [&](std::string_view why) {
    return fail("HOST=" + quoted(host) + " is not a host: " + std::string(why));
  };
  if (host.empty()) return invalid("it is empty");
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return invalid("an IPv6 address goes in brackets, such as [::1]");
    }
    const std::string_view address = host.substr(1, host.size() - 2);
    if (isListenHost(address)) return {};
    // Only chooses the clearer message; the host is refused either way.
    const std::size_t percent = address.find('%');
    if (percent != std::string_view::npos && isIpv6Address(address.substr(0, percent))) {
      return invalid("a zone after '%' is letters, digits, '.', '-' or '_'");
    }
    return invalid("not an IPv6 address in the brackets");
  }
  if (!isHostName(host)) {
    return invalid(
        "give a host name or IPv4 address (letters, digits, '.', '-', '_'), or an IPv6 address in "
        "brackets such as [::1]");
  }
  return {};
}

Result<std::string> checkRemoteAddresses(std::string_view list) {
  const auto invalid = [&](std::string_view why) {
    return fail("REMOTE_ADDR=" + quoted(list) +
                " is not a list of remote addresses: " + std::string(why));
  };
  if (list.size() > 4096) return invalid("longer than 4096 characters");
  // A leading, trailing or doubled comma yields an empty item, refused below. So does an empty
  // list, so callers skip this check when no list is given.
  const std::vector<std::string_view> items = split(list, ',');
  std::string out;
  for (const std::string_view raw : items) {
    const std::string_view item = trimmed(raw);
    if (item.empty()) return invalid("an empty item");
    std::string_view keyword;
    for (const std::string_view k : remoteKeywords) {
      if (equalsIgnoringAsciiCase(item, k)) keyword = k;
    }
    if (equalsIgnoringAsciiCase(item, "any")) {
      // Counts items, so "any,any" is refused as well.
      if (items.size() != 1) return invalid("any stands alone");
      keyword = "any";
    }
    if (keyword.empty() && !isRemoteAddress(item)) {
      return invalid(quoted(item) +
                     " is not an address, subnet (address/bits), range (address-address) or one of "
                     "LocalSubnet, DNS, DHCP, WINS, DefaultGateway");
    }
    if (!out.empty()) out += ',';
    out += keyword.empty() ? item : keyword;
  }
  return out;
}

Result<bool> checkFirewallFlag(std::string_view flag) {
  if (flag.empty() || flag == "0") return false;
  if (flag == "1") return true;
  return fail("FIREWALL=" + quoted(flag) + ": give 1 to add the firewall rule, or leave it out");
}

// Unlike the firewall flag, an empty value is refused, so a caller must treat a missing METRICS
// itself.
Result<std::string> checkMetricsFlag(std::string_view flag) {
  if (flag == "1") return std::string("on");
  if (flag == "0") return std::string("off");
  return fail("METRICS=" + quoted(flag) + ": give 1 to serve /metrics, or 0 to stop serving it");
}

Result<void> checkProgramPath(std::string_view path) {
  if (path.empty()) return fail("the program's path is empty");
  for (const char c : path) {
    // Without the cast, bytes of non-ASCII UTF-8 characters would be negative where char is
    // signed, and be refused as control characters.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
      return fail("the program's path " + quoted(path) + " holds a character netsh cannot take");
    }
  }
  return {};
}

std::string firewallAddArguments(std::string_view program, std::uint16_t port,
                                 std::string_view remoteAddresses) {
  std::string out = "advfirewall firewall add rule name=\"" + std::string(firewallRuleName) +
                    "\" dir=in action=allow protocol=TCP localport=";
  out += std::to_string(port);
  out += " program=\"" + std::string(program) + "\" profile=any enable=yes";
  // With no addresses the argument is left out, and the rule is not limited by remote address.
  if (!remoteAddresses.empty()) out += " remoteip=" + std::string(remoteAddresses);
  return out;
}

// Matches on name, direction and program but not on port, so it also finds a rule made with an
// earlier port.
std::string firewallDeleteArguments(std::string_view program) {
  return "advfirewall firewall delete rule name=\"" + std::string(firewallRuleName) +
         "\" dir=in program=\"" + std::string(program) + "\"";
}

// What stands before "new" selects the rule, what follows is changed. Equal paths and no port
// leave nothing after "new", so callers need at least one difference. Swapping the paths and
// passing the old port gives the rollback.
std::string firewallChangeArguments(std::string_view from, std::string_view to,
                                    std::optional<std::uint16_t> port) {
  std::string out = "advfirewall firewall set rule name=\"" + std::string(firewallRuleName) +
                    "\" dir=in program=\"" + std::string(from) + "\" new";
  if (from != to) out += " program=\"" + std::string(to) + "\"";
  if (port) out += " localport=" + std::to_string(*port);
  return out;
}

}  // namespace installer

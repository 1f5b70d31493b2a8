/*
 * Splits and checks the text of a listening address by scanning characters, without resolving
 * anything. splitHostPort only separates host from port and polices colons and brackets; whether
 * the parts are acceptable is decided by the other functions. isListenHost picks the IPv6 or the
 * name rules by looking for a colon, and isIpv6Address hands a dotted tail to isIpv4Address.
 */
#include "base/listen_address.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHostCharacter(char c) {
  return isLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_';
}

// A number 0-255 of one to three digits, no leading zero.
bool isAddressByte(std::string_view text) {
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), isDigit)) {
    return false;
  }
  if (text.size() > 1 && text.front() == '0') return false;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 255;
}

}  // namespace

std::string shownAddress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative, pass
    // the test below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr std::string_view hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// For "[::1]:9632" the closing bracket is at 4 and the last colon at 5, giving host "::1" and port
// "9632". Either part may come out empty: ":80" has no host and "host:" no port, and both still
// succeed.
Result<hostPort> splitHostPort(std::string_view address) {
  const std::string text = shownAddress(address);
  const auto addressError = [&](std::string_view why) {
    return fail("address " + text + ": " + std::string(why));
  };
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressError("missing port in address");

  std::string_view host;
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addressError("missing ']' in address");
    if (end + 1 == address.size()) return addressError("missing port in address");
    // The colon right after the bracket must also be the last one: "[::1]:80:90" has too many,
    // while "[::1]x:80" has no port where one is expected.
    if (end + 1 != lastColon) {
      return addressError(address[end + 1] == ':' ? "too many colons in address"
                                                  : "missing port in address");
    }
    host = address.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) {
      return addressError("too many colons in address");
    }
  }
  // The searches start past the brackets already accepted, so a stray one is found in the port as
  // well as in the host.
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return addressError("unexpected '[' in address");
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return addressError("unexpected ']' in address");
  }
  return hostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::optional<std::uint16_t> decimalPort(std::string_view port) {
  if (port.empty() || !std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // With leading zeros gone, more than five digits must exceed 65535; stopping here also keeps the
  // sum below from overflowing.
  if (port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isServiceName(std::string_view port) {
  const bool nameCharacters = std::all_of(port.begin(), port.end(), [](char c) {
    return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '+';
  });
  // all_of is true for empty text, so the emptiness test must come before front() is read.
  return nameCharacters && !port.empty() && port.size() <= 63 &&
         (isLetter(port.front()) || isDigit(port.front()));
}

bool isIpv4Address(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // its third part, "1.2.3.4.5" at its fourth.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    if (!isAddressByte(text.substr(0, dot))) return false;
    text.remove_prefix(part < 3 ? dot + 1 : text.size());
  }
  return true;
}

bool isIpv6Address(std::string_view text) {
  std::size_t groups = 0;
  bool compressed = false;
  std::size_t at = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    at = 2;
  }
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && hexDigitValue(text[end]) >= 0) ++end;
    if (end < text.size() && text[end] == '.') {
      // The last two groups as an IPv4 address.
      if (!isIpv4Address(text.substr(at))) return false;
      groups += 2;
      at = text.size();
      break;
    }
    // An empty group here is a colon too many, as in ":::1", or a character that is not a hex
    // digit.
    if (end == at || end - at > 4) return false;
    ++groups;
    at = end;
    if (at == text.size()) break;
    if (text[at] != ':') return false;
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (compressed) return false;
      compressed = true;
      ++at;
    } else if (at == text.size()) {
      return false;  // a single ':' at the end
    }
  }
  // A "::" has to stand for at least one group, so at most seven may be written out; "::" alone
  // passes with none.
  return compressed ? groups <= 7 : groups == 8;
}

bool isHostName(std::string_view text) {
  return !text.empty() && text.size() <= 253 &&
         std::all_of(text.begin(), text.end(), isHostCharacter);
}

bool isListenHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return isHostName(host);
  const std::size_t percent = host.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), isHostCharacter)) return false;
  }
  // Without a '%' the position is npos, and substr then takes the whole host.
  return isIpv6Address(host.substr(0, percent));
}

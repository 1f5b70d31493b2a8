#include "http/address.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "system/error_codes.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A name with a NUL names nothing: the resolver, like every C interface, would read it only up
// to the NUL, and so take another name for it.
bool holdsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::string shownAddress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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

std::error_code socketError(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::systemError(ec.value());
  return ec;
}

std::string socketErrorText(const error_code& ec) {
  return socketError(ec).message();
}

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
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return addressError("unexpected '[' in address");
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return addressError("unexpected ']' in address");
  }
  return hostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

Result<unsigned short> resolvePort(asio::io_context& ioc, const std::string& port,
                                   const std::string& address) {
  if (port.empty()) return 0;
  const auto unknownPort = [&] {
    return fail("lookup tcp/" + shownAddress(port) + ": unknown port");
  };
  if (holdsNul(port)) return unknownPort();
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) {
      return fail("address " + shownAddress(address) + ": invalid port");
    }
    return static_cast<unsigned short>(value);
  }
  tcp::resolver resolver(ioc);
  error_code ec;
  const auto results =
      resolver.resolve("127.0.0.1", port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec || results.empty()) return unknownPort();
  return results.begin()->endpoint().port();
}

Result<std::vector<asio::ip::address>> resolveHost(asio::io_context& ioc, const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    return std::vector<asio::ip::address>{asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  }
  if (holdsNul(host)) return fail("lookup " + shownAddress(host) + ": no such host");
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<asio::ip::address>{literal};

  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
  if (ec || results.empty())
    return fail("lookup " + shownAddress(host) + ": " + socketErrorText(ec));
  std::vector<asio::ip::address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const asio::ip::address& a) { return a.is_v4(); });
  addresses.resize(1);
  return addresses;
}

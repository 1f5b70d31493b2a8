/*
 * Turns port and host text into a port number and IP addresses. Both lookups settle fixed and
 * numeric forms first, then refuse text that cannot be a name, and only then make a blocking
 * resolver call. Resolver failures come back as messages in the Result.
 */
#include "http/address.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>

#include "system/error_codes.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::error_code socketError(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::systemError(ec.value());
  // Converts implicitly to std::error_code, keeping its category.
  return ec;
}

std::string socketErrorText(const error_code& ec) {
  return socketError(ec).message();
}

Result<unsigned short> resolvePort(asio::io_context& ioc, const std::string& port,
                                   const std::string& address) {
  // Must come first: all_of is true for an empty string, so it would pass as a number below.
  if (port.empty()) return 0;
  const auto unknownPort = [&] {
    return fail("lookup tcp/" + shownAddress(port) + ": unknown port");
  };
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto value = decimalPort(port);
    if (!value) return fail("address " + shownAddress(address) + ": invalid port");
    return *value;
  }
  if (!isServiceName(port)) return unknownPort();
  tcp::resolver resolver(ioc);
  error_code ec;
  // The numeric loopback host needs no name lookup, so only the service name is resolved.
  const auto results =
      resolver.resolve("127.0.0.1", port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec || results.empty()) return unknownPort();
  return results.begin()->endpoint().port();
}

Result<std::vector<asio::ip::address>> resolveHost(asio::io_context& ioc, const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    return std::vector<asio::ip::address>{asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  }
  if (!isListenHost(host)) return fail("lookup " + shownAddress(host) + ": no such host");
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
  // Only the first address is kept; results was checked non-empty, so this never adds a default
  // one.
  addresses.resize(1);
  return addresses;
}

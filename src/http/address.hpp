#pragma once

// The listening address: the port and the addresses that "host:port" (split and checked by the
// rules of base/listen_address) stands for. Their messages name the text they refuse with its
// control characters escaped (a NUL as \u0000) and its backslashes doubled.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/listen_address.hpp"

// The port number of a decimal port or a service name; address is for messages. A port that is
// neither a number nor can be a service name (one that holds a NUL, say) is not looked up.
Result<unsigned short> resolvePort(boost::asio::io_context& ioc, const std::string& port,
                                   const std::string& address);

// The addresses to try for a host: the wildcard (IPv6 dual-stack first, then IPv4), a
// literal address, or what the name resolves to (IPv4 first). A host that can be none of them
// (one that holds a NUL, say) is not looked up.
Result<std::vector<boost::asio::ip::address>> resolveHost(boost::asio::io_context& ioc,
                                                          const std::string& host);

// A socket error as a typed code: the system's own code for a system error, else the error's own
// category (name resolution, Asio's).
std::error_code socketError(const boost::system::error_code& ec);

// socketError(ec).message().
std::string socketErrorText(const boost::system::error_code& ec);

#pragma once

// The listening address: "host:port" split as the listener reads it, and the port and the
// addresses it stands for. Their messages name the text they refuse with its control characters
// escaped (a NUL as \u0000) and its backslashes doubled.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"

// An address's text as a message shows it: a control character, such as a NUL that config.json
// may hold as \u0000, written as that escape, and a backslash doubled, so that the text reads as
// config.json writes it and can neither cut nor break the log line.
std::string shownAddress(std::string_view text);

// Host and port of "host:port"; an IPv6 host must be written in brackets ("[::1]:9632").
struct hostPort {
  std::string host;
  std::string port;
};
Result<hostPort> splitHostPort(std::string_view address);

// The port number of a decimal port or a service name; address is for messages. A port that
// holds a NUL is neither.
Result<unsigned short> resolvePort(boost::asio::io_context& ioc, const std::string& port,
                                   const std::string& address);

// The addresses to try for a host: the wildcard (IPv6 dual-stack first, then IPv4), a
// literal address, or what the name resolves to (IPv4 first). A host that holds a NUL is none
// of them.
Result<std::vector<boost::asio::ip::address>> resolveHost(boost::asio::io_context& ioc,
                                                          const std::string& host);

// A socket error as a typed code: the system's own code for a system error, else the error's own
// category (name resolution, Asio's).
std::error_code socketError(const boost::system::error_code& ec);

// socketError(ec).message().
std::string socketErrorText(const boost::system::error_code& ec);

#pragma once

// The text rules of a listening address, one home for the agent's listener and for the
// installer's checks of PORT and HOST: how "host:port" splits, which ports are numbers and
// which may be service names, and which hosts are addresses or may be names. Pure functions
// over text; what a name stands for is for the system's resolver to say.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// An address's text as a message shows it: a control character, such as a NUL that config.json
// may hold as \u0000, written as that escape, and a backslash doubled, so that the text reads as
// config.json writes it and can neither cut nor break the log line.
std::string shownAddress(std::string_view text);

// Host and port of "host:port"; an IPv6 host must be written in brackets ("[::1]:9632"), which
// the host loses.
struct hostPort {
  std::string host;
  std::string port;
};
Result<hostPort> splitHostPort(std::string_view address);

// The value of a port written in decimal (digits only, leading zeros allowed), or none when it
// is not one or is above 65535.
std::optional<std::uint16_t> decimalPort(std::string_view port);

// A port that is not a number may be a service name of the system's services list (http): 1
// to 63 letters, digits, '-', '_', '.' or '+', beginning with a letter or digit.
bool isServiceName(std::string_view port);

// An IPv4 address in dotted decimal: four numbers 0-255 without leading zeros.
bool isIpv4Address(std::string_view text);

// An IPv6 address as text (RFC 4291 2.2): eight groups of one to four hex digits, at most one
// "::" for a run of zero groups, the last two groups optionally as an IPv4 address. No zone.
bool isIpv6Address(std::string_view text);

// A host name or IPv4 address as the resolver may take it: 1 to 253 letters, digits, '.', '-'
// or '_'.
bool isHostName(std::string_view text);

// A host as splitHostPort gives it, that the listener may look up: a host name or IPv4 address,
// or an IPv6 address, optionally with a zone after '%' (letters, digits, '.', '-' or '_').
bool isListenHost(std::string_view host);

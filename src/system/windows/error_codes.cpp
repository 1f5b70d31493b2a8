/*
 * Turns Windows and Winsock error codes into UTF-8 text for a log and wraps plain int codes as
 * std::error_code. The text comes from the first source that has one: the system's messages in US
 * English, the same messages in a language the system picks, the names of common Winsock codes,
 * and at last the bare number. Each source reports "nothing here" as an empty result, and
 * windowsErrorText moves on to the next by testing for that.
 */
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "system/error_codes.hpp"

namespace {

// FormatMessageW into a buffer the system allocates; 0 characters when it has no message.
std::string formatSystemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 in the text, as
  // there are no arguments to fill them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  // System messages end in a line break, which would break up a log line. Only the trailing CR and
  // LF go; breaks inside a longer message stay.
  std::u16string_view text(reinterpret_cast<const char16_t*>(buffer), length);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.remove_suffix(1);
  // Converted before LocalFree, because text is only a view of the system's buffer.
  std::string message = utf16ToUtf8(text);
  LocalFree(buffer);
  return message;
}

// The Winsock codes a listener and its connections meet, by name, for a system that has no text
// for them (Wine's FormatMessage has none): the log still says what happened.
std::string_view winsockName(DWORD code) {
  switch (code) {
    case WSAEINTR:
      return "WSAEINTR: interrupted call";
    case WSAEACCES:
      return "WSAEACCES: permission denied";
    case WSAEFAULT:
      return "WSAEFAULT: bad address";
    case WSAEINVAL:
      return "WSAEINVAL: invalid argument";
    case WSAEMFILE:
      return "WSAEMFILE: too many open sockets";
    case WSAEWOULDBLOCK:
      return "WSAEWOULDBLOCK: operation would block";
    case WSAENOTSOCK:
      return "WSAENOTSOCK: not a socket";
    case WSAEPROTONOSUPPORT:
      return "WSAEPROTONOSUPPORT: protocol not supported";
    case WSAEOPNOTSUPP:
      return "WSAEOPNOTSUPP: operation not supported";
    case WSAEAFNOSUPPORT:
      return "WSAEAFNOSUPPORT: address family not supported";
    case WSAEADDRINUSE:
      return "WSAEADDRINUSE: address already in use";
    case WSAEADDRNOTAVAIL:
      return "WSAEADDRNOTAVAIL: address not available on this computer";
    case WSAENETDOWN:
      return "WSAENETDOWN: network is down";
    case WSAENETUNREACH:
      return "WSAENETUNREACH: network unreachable";
    case WSAECONNABORTED:
      return "WSAECONNABORTED: connection aborted";
    case WSAECONNRESET:
      return "WSAECONNRESET: connection reset by peer";
    case WSAENOBUFS:
      return "WSAENOBUFS: no buffer space available";
    case WSAEISCONN:
      return "WSAEISCONN: socket already connected";
    case WSAENOTCONN:
      return "WSAENOTCONN: socket not connected";
    case WSAETIMEDOUT:
      return "WSAETIMEDOUT: connection timed out";
    case WSANOTINITIALISED:
      return "WSANOTINITIALISED: Winsock not initialised";
    case WSATYPE_NOT_FOUND:
      return "WSATYPE_NOT_FOUND: service not found";
    case WSAHOST_NOT_FOUND:
      return "WSAHOST_NOT_FOUND: host not found";
    case WSATRY_AGAIN:
      return "WSATRY_AGAIN: name lookup failed for now";
    case WSANO_RECOVERY:
      return "WSANO_RECOVERY: name lookup failed";
    case WSANO_DATA:
      return "WSANO_DATA: no address for the name";
    // Empty sends the caller on to the bare number.
    default:
      return {};
  }
}

}  // namespace

namespace platform {

std::string windowsErrorText(std::uint32_t code) {
  const auto value = static_cast<DWORD>(code);
  std::string message = formatSystemMessage(value, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Language 0 lets the system go through its own order of languages, for a host without the US
  // English messages.
  if (message.empty()) message = formatSystemMessage(value, 0);
  if (message.empty()) {
    const std::string_view name = winsockName(value);
    // The number stays in the text either way: without a system message 10054 gives
    // "WSAECONNRESET: connection reset by peer (10054)".
    message = name.empty() ? "winapi error #" + std::to_string(value)
                           : std::string(name) + " (" + std::to_string(value) + ")";
  }
  return message;
}

std::error_code systemError(int code) {
  // The cast keeps the bits, so -1 becomes 4294967295.
  return windowsError(static_cast<std::uint32_t>(code));
}

}  // namespace platform

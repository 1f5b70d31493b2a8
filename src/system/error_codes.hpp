#pragma once

// Error codes from the system, typed by what reported them, so that a code never stands alone as a
// bare number and its text always comes from one place: the code's category (error_code::message).

#include <cstdint>
#include <string>
#include <system_error>

// Windows error codes, as the kernel32 operations leave them as their last-error code on both
// builds. Their text is Windows' own, in US English when available, else the system's default
// language, trailing line breaks removed, UTF-8; when there is none, a Winsock code's name and
// meaning ("WSAEADDRINUSE: address already in use (10048)"), else "winapi error #<code>". The
// Linux stand-in, which reports Windows codes, keeps Windows' wording for the codes it uses.
const std::error_category& windowsCategory();

inline std::error_code windowsError(std::uint32_t code) {
  return {static_cast<int>(code), windowsCategory()};
}

namespace platform {

// The text of a Windows code, as windowsCategory() gives it: the system's own on Windows, the
// stand-in's table on Linux.
std::string windowsErrorText(std::uint32_t code);

// A code of the system's own calls, sockets included: a Windows error code on Windows, an errno
// value on Linux.
std::error_code systemError(int code);

}  // namespace platform

// Windows error codes as text: the system's own, and for the Winsock codes a listener meets,
// their names where the system has no text (Wine has none for them).

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "system/error_codes.hpp"

namespace {

// Whether FormatMessageW has a text for the code, in either language the category asks for.
bool systemHasText(DWORD code) {
  for (const DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
    wchar_t buffer[512];
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       language, buffer, 512, nullptr) != 0) {
      return true;
    }
  }
  return false;
}

TEST(WindowsErrorText, WinsockCodesAreNamedWhenTheSystemHasNoText) {
  struct {
    DWORD code;
    std::string_view text;
  } cases[] = {
      {WSAEADDRINUSE, "WSAEADDRINUSE: address already in use (10048)"},
      {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL: address not available on this computer (10049)"},
      {WSAEACCES, "WSAEACCES: permission denied (10013)"},
      {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT: address family not supported (10047)"},
      {WSAEMFILE, "WSAEMFILE: too many open sockets (10024)"},
      {WSAENOBUFS, "WSAENOBUFS: no buffer space available (10055)"},
      {WSAECONNRESET, "WSAECONNRESET: connection reset by peer (10054)"},
      {WSATYPE_NOT_FOUND, "WSATYPE_NOT_FOUND: service not found (10109)"},
      {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND: host not found (11001)"},
  };
  int named = 0;
  for (const auto& c : cases) {
    const std::string message = windowsError(c.code).message();
    if (systemHasText(c.code)) {
      EXPECT_NE(message.find_first_not_of(' '), std::string::npos) << c.code;
      EXPECT_EQ(message.find("WSA"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.text);
      ++named;
    }
  }
  // Wine, where these tests run, has no text for the listener's codes (10048, 10049, 10013).
  if (!systemHasText(WSAEADDRINUSE)) {
    EXPECT_GE(named, 3);
  }
}

TEST(WindowsErrorText, OtherCodesWithoutTextKeepTheirNumber) {
  EXPECT_FALSE(systemHasText(0x2FFF'FFFF));
  EXPECT_EQ(windowsError(0x2FFF'FFFF).message(), "winapi error #805306367");
}

}  // namespace

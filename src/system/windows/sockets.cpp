#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <thread>

#include "system/error_codes.hpp"
#include "system/sockets.hpp"

namespace platform {

namespace {

// A code of the system's own calls: a Windows (or Winsock) code, in the category systemError
// gives it.
bool isSystemCode(std::error_code code) {
  // By address, as error_category's own == does: a member call on libstdc++'s category object
  // fails the undefined-behaviour sanitizer's type check (its class is local to the library).
  return &code.category() == &windowsCategory();
}

}  // namespace

std::error_code prepareListeningSocket(std::uintptr_t socket) {
  const BOOL on = TRUE;
  const int set = setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                             reinterpret_cast<const char*>(&on), sizeof on);
  if (set != 0) return systemError(WSAGetLastError());
  return {};
}

unsigned servingThreads() {
  // A thread per processor up to four: the agent's load never needs more, and a fixed small
  // number reads better in an inventory of threads than 64 on a large host.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

bool connectionWaiting(std::uintptr_t) {
  return true;
}

bool connectionLostBeforeAccept(std::error_code code) {
  if (!isSystemCode(code)) return false;
  // AcceptEx reports a connection that the client reset before it was accepted as
  // ERROR_NETNAME_DELETED on Windows and as ERROR_UNEXP_NET_ERR under Wine.
  const int value = code.value();
  return value == ERROR_NETNAME_DELETED || value == ERROR_UNEXP_NET_ERR || value == WSAECONNRESET ||
         value == WSAECONNABORTED;
}

bool outOfDescriptors(std::error_code code) {
  if (!isSystemCode(code)) return false;
  const int value = code.value();
  return value == WSAEMFILE || value == WSAENOBUFS || value == ERROR_TOO_MANY_OPEN_FILES ||
         value == ERROR_NOT_ENOUGH_MEMORY || value == ERROR_NO_SYSTEM_RESOURCES;
}

}  // namespace platform

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <thread>

#include "system/sockets.hpp"

namespace platform {

int prepareListeningSocket(std::uintptr_t socket) {
  const BOOL on = TRUE;
  const int set = setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                             reinterpret_cast<const char*>(&on), sizeof on);
  return set == 0 ? 0 : WSAGetLastError();
}

unsigned servingThreads() {
  // A thread per processor up to four: the agent's load never needs more, and a fixed small
  // number reads better in an inventory of threads than 64 on a large host.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

bool connectionLostBeforeAccept(int code) {
  // AcceptEx reports a connection that the client reset before it was accepted as
  // ERROR_NETNAME_DELETED on Windows and as ERROR_UNEXP_NET_ERR under Wine.
  return code == ERROR_NETNAME_DELETED || code == ERROR_UNEXP_NET_ERR || code == WSAECONNRESET ||
         code == WSAECONNABORTED;
}

bool outOfDescriptors(int code) {
  return code == WSAEMFILE || code == WSAENOBUFS || code == ERROR_TOO_MANY_OPEN_FILES ||
         code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_NO_SYSTEM_RESOURCES;
}

}  // namespace platform

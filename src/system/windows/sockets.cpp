#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <thread>

#include "system/sockets.hpp"

namespace platform {

const bool listenerReusesAddress = false;

unsigned servingThreads() {
  return std::max(1u, std::thread::hardware_concurrency());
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

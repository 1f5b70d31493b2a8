#include <sys/socket.h>

#include <cerrno>

#include "system/sockets.hpp"

namespace platform {

int prepareListeningSocket(std::uintptr_t socket) {
  const int on = 1;
  const int fd = static_cast<int>(socket);
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

unsigned servingThreads() {
  return 1;
}

bool connectionLostBeforeAccept(int code) {
  // accept(2) passes on the errors already pending on the new connection.
  switch (code) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

bool outOfDescriptors(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace platform

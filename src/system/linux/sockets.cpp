#include <cerrno>

#include "system/sockets.hpp"

namespace platform {

const bool listenerReusesAddress = true;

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

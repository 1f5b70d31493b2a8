#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "system/error_codes.hpp"
#include "system/sockets.hpp"

namespace platform {

namespace {

// A code of the system's own calls: an errno value, in the category systemError gives it.
bool isSystemCode(std::error_code code) {
  // By address, as error_category's own == does: a member call on libstdc++'s category object
  // fails the undefined-behaviour sanitizer's type check (its class is local to the library).
  return &code.category() == &std::system_category();
}

}  // namespace

std::error_code prepareListeningSocket(std::uintptr_t socket) {
  const int on = 1;
  const int fd = static_cast<int>(socket);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return systemError(errno);
  return {};
}

unsigned servingThreads() {
  return 1;
}

bool connectionWaiting(std::uintptr_t listener) {
  pollfd look{static_cast<int>(listener), POLLIN, 0};
  // A look that fails says nothing: the accept then finds out.
  return ::poll(&look, 1, 0) != 0;
}

bool connectionLostBeforeAccept(std::error_code code) {
  if (!isSystemCode(code)) return false;
  // accept(2) passes on the errors already pending on the new connection.
  switch (code.value()) {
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

bool outOfDescriptors(std::error_code code) {
  if (!isSystemCode(code)) return false;
  const int value = code.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace platform

#pragma once

// The one place where the Linux build retries a system call that a signal interrupted.

#include <cerrno>

// Calls call() again for as long as it fails with EINTR; returns its last result, with errno as
// that call left it.
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

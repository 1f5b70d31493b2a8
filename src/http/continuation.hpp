#pragma once

// Handlers of a connection's own chain of operations (and of the listener's), marked as
// continuations: Asio then runs such a handler on the thread that started the operation when the
// operation completes at once, instead of waking another serving thread to run it. The operation
// that waits for the handler is allocated with the connections' memory: an idle connection's
// pending read lasts as long as the connection, and would otherwise hold heap memory beside
// records that outlive it.

#include <cstddef>
#include <utility>

#include "http/connection_memory.hpp"

template <class Handler>
struct continuation {
  Handler handler;

  using allocator_type = connectionAllocator<std::byte>;
  allocator_type get_allocator() const noexcept { return {}; }

  template <class... Args>
  void operator()(Args&&... args) {
    handler(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(continuation*) { return true; }
};

template <class Handler>
continuation<Handler> continues(Handler handler) {
  return {std::move(handler)};
}

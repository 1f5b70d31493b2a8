#pragma once

// Handlers of a connection's own chain of operations (and of the listener's), marked as
// continuations: Asio then runs such a handler on the thread that started the operation when the
// operation completes at once, instead of waking another serving thread to run it.
//
// The hazard: that handler waits in the thread's own queue. A thread that leaves the io_context
// with such a handler still queued (the standby, when its spell of serving ends) has it moved to
// the shared queue without anyone being woken, and a serving thread blocked waiting for events
// only finds it at its next event, which may never come: the client then waits for ever. So a
// thread that stops running the io_context while others run it posts a no-op from outside,
// which wakes one of them (reading_standby.cpp, after each spell).

#include <cstddef>
#include <utility>

#include "memory/memory_policy.hpp"

template <class Handler>
struct continuation {
  Handler handler;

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

// The same for a read that waits as long as the client likes: its operation lasts as long as
// an idle connection and is allocated with the connections' memory, so that a crowd of idle
// connections holds nothing of the heap's. Other operations are short and use Asio's own
// per-thread recycling, which costs less.
template <class Handler>
struct waitingContinuation : continuation<Handler> {
  using allocator_type = connectionAllocator<std::byte>;
  allocator_type get_allocator() const noexcept { return {}; }
};

template <class Handler>
waitingContinuation<Handler> continuesWaiting(Handler handler) {
  return {{std::move(handler)}};
}

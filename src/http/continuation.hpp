#pragma once

// Handlers marked as continuations of a connection's own chain of operations. Marked so, Asio
// runs such a handler on the thread that started the operation when the operation completes at
// once, instead of waking another serving thread to run it.

#include <utility>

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

#pragma once

#include <functional>
#include <mutex>

// Brings a stop request and the server's stop function together, in whichever order they come:
// a service may be told to stop while it is still starting, before there is a server to stop.
// Thread-safe; the stop function is called under the lock, so it must be short and must not
// call back into this object.
class stopControl {
 public:
  // Records the request and stops the server if there is one. True for the first request only.
  bool requestStop();

  // Hands over the server's stop function. When a stop was already requested it is called at
  // once and the result is false: the server must not be reported as running.
  bool serverReady(std::function<void()> stop);

  // The server is gone: later requests are recorded but stop nothing.
  void serverGone();

  bool stopRequested() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> stop_;
  bool requested_ = false;
};

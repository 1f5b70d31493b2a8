#pragma once

// The HTTP server: a listener on one address and a session per connection, run by threads that
// share one io_context, and a standby thread that serves beside them only while a reading holds
// them up, and the memory policy's thread that gives memory back after a crowd. Sessions hand
// their bytes to httpConnection and send back what it answers.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/reading_standby.hpp"
#include "http/routing.hpp"

class httpServer {
 public:
  httpServer(std::string address, const routeTable& routes);
  ~httpServer();

  // Opens the listener. The error names the operation and the address, such as
  // "listen tcp 0.0.0.0:9632: bind: Address already in use", or says that the system refused
  // the event loop what it needs ("cannot open the event loop: Too many open files"); serve()
  // then fails the same way.
  Result<void> listen();

  // The port the listener got (useful when the configured port is 0).
  unsigned short port() const;

  // Serves connections on `threads` threads (the caller's included) until the server stops.
  // Called once: it starts the listener's accepting. standby::on adds a thread that serves
  // beside them only while a reading place has been held for over 20 ms (a reading the system is
  // slow to answer). Fails when the system refuses a thread: the memory policy's, started first,
  // or a serving one.
  Result<void> serve(unsigned threads, standby withStandby = standby::off);

  // Stops serving: serve() returns (at once if it has not begun), and the listener and every
  // connection close when the server is destroyed. Safe to call from any thread.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;  // none when the system refused the event loop
  Error openError_;             // why, then
};

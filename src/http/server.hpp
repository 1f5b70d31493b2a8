#pragma once

// The HTTP server: a listener on one address and a session per connection, run by one or more
// threads sharing one io_context. Sessions hand their bytes to httpConnection and send back what
// it answers.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/routing.hpp"

class httpServer {
 public:
  httpServer(std::string address, const routeTable& routes);
  ~httpServer();

  // Opens the listener. The error names the operation and the address, such as
  // "listen tcp 0.0.0.0:9632: bind: Address already in use".
  Result<void> listen();

  // The port the listener got (useful when the configured port is 0).
  unsigned short port() const;

  // Serves connections on `threads` threads (the caller's included) until the server fails;
  // it only ever returns with an error.
  Result<void> serve(unsigned threads);

  // Stops serving: serve() returns (at once if it has not begun), and the listener and every
  // connection close when the server is destroyed. Safe to call from any thread.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Opens the listener and serves on one thread per core; the server's error when either fails.
// Several threads keep requests from waiting for each other: a reading that the system is slow
// to answer (a busy disk, say) holds up only its own request.
Result<void> listenAndServe(const std::string& address, const routeTable& routes);

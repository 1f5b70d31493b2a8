#pragma once

// The HTTP/1.1 protocol of one connection, without the socket: bytes received go in, complete
// responses come out. The server's sessions drive it from the network; tests and fuzzers feed
// it bytes directly.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/routing.hpp"

class httpConnection {
 public:
  explicit httpConnection(const routeTable& routes, httpLimits limits = {});
  ~httpConnection();
  httpConnection(const httpConnection&) = delete;
  httpConnection& operator=(const httpConnection&) = delete;

  // Parses as much of input as it can, appending the answers of complete requests to out.
  // Returns how many bytes were used; the caller keeps the rest and offers it again with more.
  // Stops early when out reaches the output limit, after the answers one turn may produce, or
  // when the connection must close.
  std::size_t feed(std::string_view input, std::string& out);

  // True once an answer was written after which the connection must be closed.
  bool closing() const { return closing_; }

  // True while part of a request has been taken but not yet answered.
  bool midRequest() const;

 private:
  struct parserSlot;
  void answer(std::string& out, bool close);
  void answerError(std::string& out, int status);
  void releaseLargeBuffers();

  const routeTable& routes_;
  httpLimits limits_;
  std::unique_ptr<parserSlot> slot_;
  bool closing_ = false;
  httpResponse response_;
  std::string decodedPath_;
};

// Appends a whole answer, status line, headers and body, to out. headOnly leaves the body out
// but keeps its Content-Length.
void appendResponse(std::string& out, const httpResponse& response, int version, bool headOnly,
                    bool keepAlive);

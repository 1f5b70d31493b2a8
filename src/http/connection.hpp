#pragma once

// The HTTP/1.1 protocol of one connection, without the socket: bytes received go in, complete
// responses come out. The server's sessions drive it from the network; tests and fuzzers feed
// it bytes directly.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/routing.hpp"

class httpConnection {
 public:
  // admission lets in the requests whose routes read the host; without one, all are let in.
  explicit httpConnection(const routeTable& routes, httpLimits limits = {},
                          readingAdmission admission = {});
  ~httpConnection();
  httpConnection(const httpConnection&) = delete;
  httpConnection& operator=(const httpConnection&) = delete;

  // Parses as much of input as it can, appending the answers of complete requests to out.
  // Returns how many bytes were used; the caller keeps the rest and offers it again with more.
  // Stops early when out reaches the output limit, after the answers one turn may produce, when
  // the connection must close, or when a request must wait for its admission: then it is
  // answered first when the connection is fed again. Each request that reads the host asks its
  // admission afresh (the server's queues it behind the readings that wait), so a turn needs no
  // time limit for a connection pipelining readings the system is slow to give.
  std::size_t feed(std::string_view input, std::string& out);

  // True once an answer was written after which the connection must be closed.
  bool closing() const { return closing_; }

  // True when no part of a request has been taken since the last answer (nor waits for its
  // admission).
  bool betweenRequests() const;

  // True while a request waits for its admission.
  bool waitingForReading() const { return waiting_.has_value(); }

  // Frees what is kept from one answer to the next, for a connection about to wait for its
  // client: a crowd of idle connections then holds nothing of the heap's that could keep its
  // pages from going back to the system once the crowd leaves.
  void releaseAnswerBuffers();

 private:
  struct parserSlot;
  bool answer(std::string& out, bool close);
  void answerError(std::string& out, int status);
  void releaseLargeBuffers();

  const routeTable& routes_;
  httpLimits limits_;
  readingAdmission admission_;
  std::unique_ptr<parserSlot> slot_;
  bool closing_ = false;
  std::optional<bool> waiting_;  // a parsed request waits for admission; close after its answer
  httpResponse response_;
  std::string decodedPath_;
};

// Appends a whole answer, status line, headers and body, to out. headOnly leaves the body out
// but keeps its Content-Length.
void appendResponse(std::string& out, const httpResponse& response, int version, bool headOnly,
                    bool keepAlive);

#pragma once

// The listener: opens the acceptor on the configured address and accepts connections, each
// started as a session on whichever serving thread is free. When an accept fails: a connection
// lost before it was taken is skipped; a shortage of descriptors asks the connections that have
// made no progress for longest to close and accepts again 1 ms later; any other failure, or a
// shortage with every connection progressing, pauses accepting as acceptBackoff says.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "http/accept_backoff.hpp"
#include "http/routing.hpp"

#include "http/session.hpp"

class httpListener {
 public:
  using tcp = boost::asio::ip::tcp;

  // address is "host:port"; sessions is handed to every connection.
  httpListener(boost::asio::io_context& ioc, std::string address, const sessionContext& sessions);

  // Resolves the address and opens the acceptor on it. The error names the operation and the
  // address, such as "listen tcp 0.0.0.0:9632: bind: Address already in use".
  Result<void> listen();

  // The port the acceptor got (useful when the configured port is 0); 0 when it is not open.
  unsigned short port() const;

  // Accepts connections until the io_context stops.
  void accept();

 private:
  Result<void> open(const tcp::endpoint& endpoint);
  Result<void> bindAndListen(const tcp::endpoint& endpoint);
  Error listenError(const tcp::endpoint& endpoint, std::string_view step,
                    std::error_code code) const;
  std::string where(const tcp::endpoint& endpoint) const;
  void acceptFailed(const boost::system::error_code& ec);
  void skipLostConnection();
  bool makeRoom(std::chrono::steady_clock::time_point now);
  void pauseAccepting(std::error_code code, std::chrono::steady_clock::time_point now);
  void acceptAfter(std::chrono::milliseconds delay);
  void startSession(tcp::socket socket);
  void takeWaiting();

  boost::asio::io_context& ioc_;
  std::string address_;
  sessionContext sessions_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  acceptBackoff backoff_;
};

#pragma once

// The listener: opens the acceptor on the configured address and accepts connections, each
// started as a session: the one a completed wait or accept brings at once, on that thread, the
// ones waiting behind it on whichever serving thread is free. When an accept fails: a connection
// lost before it was taken is skipped; a shortage of descriptors asks the connections the
// registry names (the requests in progress for longest first) to close and accepts again 1 ms
// later; any other failure, or a shortage with none to ask yet, pauses accepting as
// acceptBackoff says.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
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

  // Accepts connections until the io_context stops. Called once: each call starts a chain of
  // accepts (see below), and two chains would share state that has no lock.
  void accept();

 private:
  Result<void> open(const tcp::endpoint& endpoint);
  Result<void> bindAndListen(const tcp::endpoint& endpoint);
  Error listenError(const tcp::endpoint& endpoint, std::string_view step,
                    std::error_code code) const;
  std::string where(const tcp::endpoint& endpoint) const;
  void awaitConnection();
  void connectionArrived(const boost::system::error_code& ec);
  void accepted(tcp::socket socket);
  void acceptFailed(const boost::system::error_code& ec);
  void skipLostConnection();
  bool makeRoom(std::chrono::steady_clock::time_point now);
  void pauseAccepting(std::error_code code, std::chrono::steady_clock::time_point now);
  void acceptAfter(std::chrono::milliseconds delay);
  std::shared_ptr<httpSession> newSession(tcp::socket socket);
  void startSession(tcp::socket socket);

  // Accepting is one chain of operations, started by accept(): at any moment one accept, one wait
  // for a connection or one retry timer is outstanding, never two, and the last thing each of its
  // handlers does with the listener is to start the next one (or none, and accepting ends). Its
  // handlers may run on any serving thread, and never two at once with the listener: what a
  // handler does after starting the next one (the start of the connection it took first) touches
  // only that connection. Each sees all that the one before wrote, as Asio runs a handler only
  // after the operation it completes was started. So the state that only the chain touches needs
  // no lock: acceptor_'s accepts and waits (the asynchronous ones, and the accepts of a batch, made
  // while none is outstanding), retryTimer_ and backoff_.
  // The rest is not the chain's to change: listen() opens acceptor_ before the chain starts, and
  // port() reads only its socket, which the chain never changes; address_ and sessions_ are
  // fixed at construction, and the registry that sessions_ names, shared with the connections,
  // has its own lock. Stopping the server stops the io_context and touches none of this; the
  // listener closes when it is destroyed, once the serving threads have ended.
  boost::asio::io_context& ioc_;
  std::string address_;
  sessionContext sessions_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  acceptBackoff backoff_;
};

#include "http/listener.hpp"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <new>
#include <utility>

#include "http/address.hpp"
#include "http/connection_registry.hpp"
#include "http/continuation.hpp"
#include "http/limits.hpp"
#include "http/memory_shortage.hpp"
#include "http/session.hpp"
#include "log/log.hpp"
#include "memory/memory_policy.hpp"
#include "system/sockets.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr httpLimits limits;

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay % 1s == 0ms) return std::to_string(delay / 1s) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

httpListener::httpListener(asio::io_context& ioc, std::string address,
                           const sessionContext& sessions)
    : ioc_(ioc),
      address_(std::move(address)),
      sessions_(sessions),
      acceptor_(ioc),
      retryTimer_(ioc) {}

Result<void> httpListener::listen() {
  const auto parts = splitHostPort(address_);
  if (!parts) return std::unexpected(wrapError("listen tcp: ", parts.error()));
  const auto port = resolvePort(ioc_, parts->port, address_);
  if (!port) return std::unexpected(wrapError("listen tcp: ", port.error()));
  const auto addresses = resolveHost(ioc_, parts->host);
  if (!addresses) return std::unexpected(wrapError("listen tcp: ", addresses.error()));

  Result<void> opened;
  for (const auto& address : *addresses) {
    const tcp::endpoint endpoint(address, *port);
    opened = open(endpoint);
    if (opened) return bindAndListen(endpoint);
    // Only a system without IPv6 moves on from the dual-stack wildcard to IPv4.
    if (!address.is_v6() || !address.is_unspecified()) break;
  }
  return opened;
}

unsigned short httpListener::port() const {
  error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// The chain's next step: takes the connections already waiting in the listener's queue, up to a
// bound, then arms the next accept. Each completion waits its turn behind every busy
// connection's, so a queue taken one per completion would take a round of all of them per
// client, and a crowd arriving at once would keep a new client out for seconds. It looks before
// each accept (an accept that finds none is dear, see platform::connectionWaiting) and, once none
// waits, waits for the next client. At the bound, or when an accept fails, Asio's accept goes on:
// its completion comes after the turns already waiting, and its failure is handled by the rules
// below.
void httpListener::accept() {
  for (std::size_t taken = 0; taken < limits.acceptsAtOnce; ++taken) {
    if (!platform::connectionWaiting(acceptor_.native_handle())) return awaitConnection();
    error_code ec;
    tcp::socket socket = acceptor_.accept(ec);
    if (ec) break;
    backoff_.succeeded();
    startSession(std::move(socket));
  }
  try {
    acceptor_.async_accept(ioc_, continues([this](error_code ec, tcp::socket socket) {
                             if (ec) return acceptFailed(ec);
                             accepted(std::move(socket));
                           }));
  } catch (const std::bad_alloc&) {
    // No memory for the operation: accepting goes on a moment later rather than end.
    connectionOutOfMemory();
    acceptAfter(10ms);
  }
}

// Waits for the next client. No client is missed between the last look and this wait: Asio asks
// the system to announce the listener again as it arms the wait, if a connection waits by then.
void httpListener::awaitConnection() {
  try {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         continues([this](error_code ec) { connectionArrived(ec); }));
  } catch (const std::bad_alloc&) {
    connectionOutOfMemory();
    acceptAfter(10ms);
  }
}

// A client connected (or the acceptor is closing): its connection is taken and started here.
void httpListener::connectionArrived(const error_code& ec) {
  if (ec) return acceptFailed(ec);
  // The announcement may be of a connection that the last batch took.
  if (!platform::connectionWaiting(acceptor_.native_handle())) return awaitConnection();
  error_code acceptError;
  tcp::socket socket = acceptor_.accept(acceptError);
  if (acceptError == asio::error::would_block) return awaitConnection();
  if (acceptError) return acceptFailed(acceptError);
  accepted(std::move(socket));
}

// A connection taken by the chain: accepting goes on, then it starts.
void httpListener::accepted(tcp::socket socket) {
  backoff_.succeeded();
  auto first = newSession(std::move(socket));
  accept();
  // From here the chain may go on on another thread: this handler touches the listener no
  // more. The connection it took first starts right here rather than after a turn of every
  // busy connection (a probe during a flood waits a round less); a slow reading of its holds
  // up this thread only, as accepting is armed already.
  if (first) first->start();
}

// A failed accept, by its cause: the connection lost before it was taken, the process out of
// descriptors with room to be made, or anything else.
void httpListener::acceptFailed(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // the acceptor is closing: accepting ends
  const std::error_code code = socketError(ec);
  if (platform::connectionLostBeforeAccept(code)) return skipLostConnection();
  const auto now = std::chrono::steady_clock::now();
  if (platform::outOfDescriptors(code) && makeRoom(now)) return;
  pauseAccepting(code, now);
}

// Only that connection is gone (a load balancer's probe that resets, for one): there is nothing
// to report and no reason to pause.
void httpListener::skipLostConnection() {
  accept();
}

// Out of descriptors: the requests in progress for longest (and keep-alive connections idle for
// longer than a poller waits) give way to a new client, and accepting goes on 1 ms later, once
// they are closed. False when none can be asked to close yet.
bool httpListener::makeRoom(std::chrono::steady_clock::time_point now) {
  if (sessions_.registry.closeStalled(limits.descriptorReserve, now, limits.roomQuiet,
                                      limits.keepAliveGrace) == 0) {
    return false;
  }
  acceptAfter(1ms);
  return true;
}

// Any other failure, typically out of file handles with every connection busy: waits, with a
// growing pause, rather than spin or stop, and keeps the log short however long it lasts.
void httpListener::pauseAccepting(std::error_code code, std::chrono::steady_clock::time_point now) {
  const auto step = backoff_.failed(now);
  auto delay = step.delay;
  if (platform::outOfDescriptors(code)) {
    // Room can be made once a request has lasted the quiet time: no later than that, so that new
    // clients do not wait out the whole pause.
    if (const auto stall = sessions_.registry.nextStall(limits.roomQuiet, limits.keepAliveGrace)) {
      const auto untilStall = std::chrono::ceil<std::chrono::milliseconds>(*stall - now) + 1ms;
      delay = std::clamp<std::chrono::milliseconds>(untilStall, 1ms, delay);
    }
  }
  if (step.logSkipped) {
    std::string line =
        "http: Accept error: " + code.message() + "; retrying in " + formatDelay(delay);
    if (*step.logSkipped > 0) {
      line += " (" + std::to_string(*step.logSkipped) + " more since the last line)";
    }
    logWarning(line);
  }
  acceptAfter(delay);
}

// A connection for the socket, not started yet; none when there is no memory for it (the socket,
// dropped here, is closed).
std::shared_ptr<httpSession> httpListener::newSession(tcp::socket socket) {
  try {
    return std::allocate_shared<httpSession>(connectionAllocator<httpSession>(), std::move(socket),
                                             sessions_);
  } catch (const std::bad_alloc&) {
    connectionOutOfMemory();
    return nullptr;
  }
}

// The connection starts on whichever serving thread is free, so that accepting goes on at once
// even when a reading for this one is slow. With no memory to post it, it is closed.
void httpListener::startSession(tcp::socket socket) {
  auto connection = newSession(std::move(socket));
  if (!connection) return;
  try {
    auto executor = connection->executor();
    asio::post(executor, [connection = std::move(connection)] { connection->start(); });
  } catch (const std::bad_alloc&) {
    connectionOutOfMemory();
  }
}

void httpListener::acceptAfter(std::chrono::milliseconds delay) {
  retryTimer_.expires_after(delay);
  retryTimer_.async_wait([this](error_code waitError) {
    if (!waitError) accept();
  });
}

// Where an error message says the listener was: the configured text for the wildcard, the
// address itself otherwise.
std::string httpListener::where(const tcp::endpoint& endpoint) const {
  return endpoint.address().is_unspecified() ? address_ : endpointText(endpoint);
}

Error httpListener::listenError(const tcp::endpoint& endpoint, std::string_view step,
                                std::error_code code) const {
  return makeSystemError(
      code, "listen tcp " + where(endpoint) + ": " + std::string(step) + ": " + code.message());
}

// A socket of the address's family; fails only where the system lacks that family (or sockets
// altogether).
Result<void> httpListener::open(const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failWith(listenError(endpoint, "socket", socketError(ec)));
  return {};
}

Result<void> httpListener::bindAndListen(const tcp::endpoint& endpoint) {
  error_code ec;
  const auto address = endpoint.address();
  if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
  if (const auto code = platform::prepareListeningSocket(acceptor_.native_handle())) {
    acceptor_.close();
    return failWith(listenError(endpoint, "setsockopt", code));
  }
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    return failWith(listenError(endpoint, "bind", socketError(ec)));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return failWith(listenError(endpoint, "listen", socketError(ec)));
  }
  // For accept's batch: an accept with nothing waiting fails at once instead of waiting.
  acceptor_.non_blocking(true, ec);
  return {};
}

#include "http/server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/address.hpp"
#include "http/connection.hpp"
#include "log/log.hpp"
#include "system/sockets.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr httpLimits limits;
// How long the serving threads may be away from the queue before the standby thread serves
// beside them: long enough that a busy moment never calls it in, short enough that new
// connections do not wait long behind a reading the system is slow to answer.
constexpr auto standbyAfter = 200ms;
// How often the standby looks while no request was being answered at its last look: each look
// wakes it, and the agent spends most of its life idle.
constexpr auto standbyIdleLook = 500ms;

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// A handler that continues a connection's own chain of operations. Marked so, Asio runs it on
// the thread that started the operation when the operation completes at once, instead of waking
// another serving thread to run it.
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

class session;

// What the serving threads are doing, for the standby thread to tell a held-up server from an
// idle one without waking it: how many of them are answering requests, and how many times they
// finished.
struct servingProgress {
  std::atomic<unsigned> answering{0};
  std::atomic<std::uint64_t> finished{0};
};

thread_local bool onStandby = false;  // this thread is the standby

// The connections that wait for a request with nothing of one received, oldest first. When the
// process runs out of descriptors the oldest of them are closed, so that a client that holds
// connections open without using them cannot shut everyone else out. A connection with part of
// a request received, or answers still to send, is never in the list.
class idleConnections {
 public:
  using list = std::list<std::weak_ptr<session>>;

  // Moves a connection's own one-element list to the end, or back to the connection.
  void add(list& node) {
    std::lock_guard lock(mutex_);
    if (!node.empty()) waiting_.splice(waiting_.end(), node, node.begin());
  }
  void remove(list& node, list::iterator entry) {
    std::lock_guard lock(mutex_);
    if (node.empty()) node.splice(node.begin(), waiting_, entry);
  }

  // Asks up to count of the oldest idle connections to close; how many were asked.
  std::size_t closeOldest(std::size_t count);

 private:
  std::mutex mutex_;
  list waiting_;
};

// One connection: reads bytes, lets httpConnection answer them, writes the answers, and
// repeats. Exactly one operation is pending at a time, except while lingering before close or
// when an eviction is posted to it. Its handlers run on whichever serving thread is free and take
// the connection's turn_ first, so that two of them never run at once. (A strand would do the
// same, but it sends every completion through a second turn of the shared queue, which widened
// the spread of the latencies.)
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const routeTable& routes, idleConnections& idle,
          servingProgress& progress)
      : socket_(std::move(socket)),
        connection_(routes, limits),
        input_(limits.maxPendingInput()),
        idle_(idle),
        progress_(progress) {}

  ~session() { idle_.remove(idleNode_, idleEntry_); }

  // A connection holds its own entry of the idle list from the start, so that it can be
  // destroyed safely even when it never started (a server stopped with its start pending).
  static std::shared_ptr<session> create(tcp::socket socket, const routeTable& routes,
                                         idleConnections& idle, servingProgress& progress) {
    auto connection = std::make_shared<session>(std::move(socket), routes, idle, progress);
    connection->idleNode_.push_back(connection);
    connection->idleEntry_ = connection->idleNode_.begin();
    return connection;
  }

  // A new client has nearly always sent its request by the time its connection is accepted:
  // it is read, answered and written right here, in the connection's first turn, rather than
  // after further turns of every other busy connection. Only what cannot be done at once waits
  // for the socket.
  void start() {
    const std::lock_guard turn(turn_);
    error_code ec;
    socket_.non_blocking(true, ec);
    nonBlocking_ = !ec;
    if (!nonBlocking_) return read();
    const std::size_t n = socket_.read_some(input_.prepare(limits.readChunk), ec);
    if (ec == asio::error::would_block) return read();
    if (ec) return close();
    input_.commit(n);
    process();
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // Closes the connection if it still waits for a request.
  void closeIfIdle() {
    const std::lock_guard turn(turn_);
    if (waitingIdle_) close();
  }

  friend class idleConnections;

 private:
  void read() {
    const std::size_t room = input_.max_size() - input_.size();
    if (room == 0) return close();  // the parser refuses an over-long header before this
    waitingIdle_ = input_.size() == 0 && !connection_.midRequest();
    if (waitingIdle_) idle_.add(idleNode_);
    socket_.async_read_some(input_.prepare(std::min(limits.readChunk, room)),
                            continues([self = shared_from_this()](error_code ec, std::size_t n) {
                              const std::lock_guard turn(self->turn_);
                              if (self->waitingIdle_) {
                                self->waitingIdle_ = false;
                                self->idle_.remove(self->idleNode_, self->idleEntry_);
                              }
                              if (ec) return self->close();  // the peer left: nothing to say
                              self->input_.commit(n);
                              self->process();
                            }));
  }

  void process() {
    const auto data = input_.data();
    // Answering runs the routes' handlers, the one place where a reading can be slow; the
    // standby's own answering does not count.
    const bool counted = !onStandby;
    if (counted) progress_.answering.fetch_add(1, std::memory_order_relaxed);
    const std::size_t used = connection_.feed(
        std::string_view(static_cast<const char*>(data.data()), data.size()), output_);
    if (counted) {
      progress_.finished.fetch_add(1, std::memory_order_relaxed);
      progress_.answering.fetch_sub(1, std::memory_order_relaxed);
    }
    input_.consume(used);
    if (!output_.empty()) return write();
    if (connection_.closing()) return close();
    if (input_.size() == 0 && input_.capacity() > limits.idleBufferBytes) input_.shrink_to_fit();
    read();
  }

  void write() {
    if (!answeredOnce_ && nonBlocking_) {
      // The first answer of a connection nearly always fits in the socket's buffer at once:
      // written here, it needs no turn of its own after the others'.
      answeredOnce_ = true;
      error_code ec;
      const std::size_t sent = socket_.write_some(asio::buffer(output_), ec);
      if (ec && ec != asio::error::would_block) return close();
      if (sent == output_.size()) return written();
      return send(sent);
    }
    // Later answers go out after the turns already waiting, together with the answers those
    // turns produce: a client waiting on many connections is then woken once for the lot, where
    // an answer sent at once woke it for each (0.5 to 0.7 us more of the agent's own system time
    // per request under 50 keep-alive connections). So a connection with a stream of pipelined
    // requests also takes its turn with the others.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      const std::lock_guard turn(self->turn_);
      self->send(0);
    });
  }

  // Sends the rest of the answers from the given offset, waiting for the socket when it is full.
  void send(std::size_t sent) {
    asio::async_write(socket_, asio::buffer(output_) + sent,
                      continues([self = shared_from_this()](error_code ec, std::size_t) {
                        const std::lock_guard turn(self->turn_);
                        if (ec) return self->close();
                        self->written();
                      }));
  }

  void written() {
    output_.clear();
    if (output_.capacity() > limits.idleBufferBytes) output_.shrink_to_fit();
    if (connection_.closing()) return closeAfterAnswer();
    keepAlive();
    process();
  }

  // A connection that stays open sends each answer at once: without this, an answer written
  // while the previous one is still unacknowledged would wait for the client's delayed ACK. A
  // connection closed after one answer never needs it, and saves the system call.
  void keepAlive() {
    if (noDelay_) return;
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    noDelay_ = true;
  }

  // Closing a socket with unread bytes makes the system reset the connection, which can
  // destroy the answer before the client reads it. When the request was read whole and nothing
  // more has arrived, nothing can be unread: close at once, as nearly every probe's connection
  // is. Otherwise linger.
  void closeAfterAnswer() {
    error_code ec;
    if (input_.size() == 0 && socket_.available(ec) == 0 && !ec) return close();
    linger();
  }

  // Stop sending, read and drop what still comes for a short while, then close.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.emplace(socket_.get_executor());
    timer_->expires_after(limits.lingerTime);
    timer_->async_wait([self = shared_from_this()](error_code) {
      const std::lock_guard turn(self->turn_);
      self->close();
    });
    drain();
  }

  void drain() {
    input_.clear();
    socket_.async_read_some(input_.prepare(limits.readChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              const std::lock_guard turn(self->turn_);
                              self->lingered_ += n;
                              if (ec || self->lingered_ > limits.lingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    if (timer_) timer_->cancel();
    socket_.close(ignored);
  }

  std::mutex turn_;  // held by whichever of the connection's handlers runs
  tcp::socket socket_;
  httpConnection connection_;
  boost::beast::flat_buffer input_;
  std::string output_;
  std::optional<asio::steady_timer> timer_;
  std::size_t lingered_ = 0;
  idleConnections& idle_;
  servingProgress& progress_;
  idleConnections::list idleNode_;  // holds this connection's entry while it is not idle
  idleConnections::list::iterator idleEntry_;
  bool waitingIdle_ = false;   // a read is pending and nothing of a request has come
  bool nonBlocking_ = false;   // reads and writes that cannot be done at once fail at once
  bool answeredOnce_ = false;  // the first answer was written
  bool noDelay_ = false;       // TCP_NODELAY is set
};

std::size_t idleConnections::closeOldest(std::size_t count) {
  std::vector<std::shared_ptr<session>> chosen;
  {
    std::lock_guard lock(mutex_);
    auto entry = waiting_.begin();
    while (entry != waiting_.end() && chosen.size() < count) {
      auto next = std::next(entry);
      // An expired entry belongs to a connection being destroyed, which removes it itself.
      if (auto connection = entry->lock()) {
        connection->idleNode_.splice(connection->idleNode_.begin(), waiting_, entry);
        chosen.push_back(std::move(connection));
      }
      entry = next;
    }
  }
  for (auto& connection : chosen) {
    auto executor = connection->socket_.get_executor();
    asio::post(executor, [connection = std::move(connection)] { connection->closeIfIdle(); });
  }
  return chosen.size();
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay % 1s == 0ms) return std::to_string(delay / 1s) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

struct httpServer::impl {
  impl(std::string address, const routeTable& routes)
      : address(std::move(address)), routes(routes) {}

  void accept() {
    acceptor.async_accept(
        ioc, continues([this](error_code ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted) return;
          if (ec && ec.category() == boost::system::system_category() &&
              platform::connectionLostBeforeAccept(ec.value())) {
            // Only that connection is gone (a load balancer's probe that resets, for one): there
            // is nothing to report and no reason to pause.
            return accept();
          }
          if (ec && ec.category() == boost::system::system_category() &&
              platform::outOfDescriptors(ec.value()) &&
              idle.closeOldest(limits.descriptorReserve) > 0) {
            // Connections that hold descriptors without asking anything give way to a new client;
            // accepting again once they are closed.
            retryTimer.expires_after(1ms);
            retryTimer.async_wait([this](error_code waitError) {
              if (!waitError) accept();
            });
            return;
          }
          if (ec) {
            // Typically out of file handles with every connection busy: wait, with a growing pause,
            // rather than spin or stop.
            retryDelay =
                retryDelay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(retryDelay * 2, 1s);
            logWarning("http: Accept error: " + socketErrorText(ec) + "; retrying in " +
                       formatDelay(retryDelay));
            retryTimer.expires_after(retryDelay);
            retryTimer.async_wait([this](error_code waitError) {
              if (!waitError) accept();
            });
            return;
          }
          retryDelay = 0ms;
          // The connection starts on whichever serving thread is free, so that accepting goes
          // on at once even when a reading for this one is slow.
          auto connection = session::create(std::move(socket), routes, idle, progress);
          auto executor = connection->executor();
          asio::post(executor, [connection = std::move(connection)] { connection->start(); });
          accept();
        }));
  }

  // Where an error message says the listener was: the configured text for the wildcard, the
  // address itself otherwise.
  std::string where(const tcp::endpoint& endpoint) const {
    return endpoint.address().is_unspecified() ? address : endpointText(endpoint);
  }

  Error listenError(const tcp::endpoint& endpoint, std::string_view step,
                    const error_code& ec) const {
    const std::error_code code = socketError(ec);
    return makeSystemError(
        code, "listen tcp " + where(endpoint) + ": " + std::string(step) + ": " + code.message());
  }

  // A socket of the address's family; fails only where the system lacks that family (or
  // sockets altogether).
  Result<void> open(const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return failWith(listenError(endpoint, "socket", ec));
    return {};
  }

  Result<void> bindAndListen(const tcp::endpoint& endpoint) {
    error_code ec;
    const auto address = endpoint.address();
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
    if (platform::listenerReusesAddress)
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      acceptor.close();
      return failWith(listenError(endpoint, "bind", ec));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close();
      return failWith(listenError(endpoint, "listen", ec));
    }
    return {};
  }

  // The standby thread: every standbyAfter it looks whether a serving thread is answering a
  // request and none has finished one since the last look; while that lasts, it serves beside
  // them, so that a reading that is slow to answer does not hold up everyone else. Looking
  // wakes nobody: an idle server stays asleep.
  void standBy() {
    onStandby = true;
    bool helping = false;
    bool answering = false;
    for (;;) {
      const auto finished = progress.finished.load(std::memory_order_relaxed);
      if (helping) {
        ioc.run_for(standbyAfter);
      } else {
        std::unique_lock lock(standbyMutex);
        const auto look = answering ? standbyAfter : standbyIdleLook;
        if (standbyWake.wait_for(lock, look, [this] { return standbyEnded; })) return;
      }
      if (ioc.stopped()) return;
      answering = progress.answering.load(std::memory_order_relaxed) > 0;
      helping = answering && progress.finished.load(std::memory_order_relaxed) == finished;
    }
  }

  void endStandby() {
    {
      std::lock_guard lock(standbyMutex);
      standbyEnded = true;
    }
    standbyWake.notify_all();
  }

  std::string address;
  const routeTable& routes;
  idleConnections idle;      // outlives the io_context, whose handlers hold the connections
  servingProgress progress;  // likewise
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::mutex standbyMutex;
  std::condition_variable standbyWake;
  bool standbyEnded = false;
};

httpServer::httpServer(std::string address, const routeTable& routes)
    : impl_(std::make_unique<impl>(std::move(address), routes)) {}

httpServer::~httpServer() = default;

Result<void> httpServer::listen() {
  const auto parts = splitHostPort(impl_->address);
  if (!parts) return std::unexpected(wrapError("listen tcp: ", parts.error()));
  const auto port = resolvePort(impl_->ioc, parts->port, impl_->address);
  if (!port) return std::unexpected(wrapError("listen tcp: ", port.error()));
  const auto addresses = resolveHost(impl_->ioc, parts->host);
  if (!addresses) return std::unexpected(wrapError("listen tcp: ", addresses.error()));

  Result<void> opened;
  for (const auto& address : *addresses) {
    const tcp::endpoint endpoint(address, *port);
    opened = impl_->open(endpoint);
    if (opened) return impl_->bindAndListen(endpoint);
    // Only a system without IPv6 moves on from the dual-stack wildcard to IPv4.
    if (!address.is_v6() || !address.is_unspecified()) break;
  }
  return opened;
}

unsigned short httpServer::port() const {
  error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Result<void> httpServer::serve(unsigned threads, bool withStandby) {
  impl_->accept();
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
    workers.emplace_back([this] { impl_->ioc.run(); });
  }
  if (withStandby) {
    workers.emplace_back([this] { impl_->standBy(); });
  }
  impl_->ioc.run();
  impl_->endStandby();  // the io_context only stops when the server stops
  for (auto& worker : workers) worker.join();
  return {};
}

void httpServer::stop() {
  impl_->ioc.stop();  // serve() then ends the standby too
}

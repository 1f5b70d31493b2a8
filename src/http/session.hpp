#pragma once

// One connection: reads bytes, lets httpConnection answer them, writes the answers, and
// repeats. Exactly one operation is pending at a time, except while lingering before close, when
// an eviction is posted to it, or while a wait for its client leaving, armed while it was queued
// for a reading place, is still pending after it was resumed (that wait then does nothing). Before
// it waits, it tells the connection registry where it stands (in a request since when, or answered
// when) if that changed.
//
// Locking:
// - turn_ guards everything of the connection but its idle entry: the socket, the protocol
//   state, the buffers, the linger timer and the flags. Every handler of the connection holds
//   it for its whole run, so two of them never run at once. (A strand would do the same, but it
//   sends every completion through a second turn of the shared queue, which widened the spread
//   of the latencies.)
// - The registry entry is guarded by the registry's mutex, not by turn_: the connection only
//   hands it to the registry's functions. Likewise its place in the reading gate's queue, and
//   keptWhileQueued_ belongs to whoever takes the connection out of that queue: the gate's
//   hand-over, or close() when withdraw() finds it still queued.
// - Lock order: turn_, then the registry's or the reading gate's mutex (a handler lists its
//   connection, or asks for a reading place, while it holds the turn). Never the reverse:
//   neither takes a turn_, and the gate hands a place over outside its mutex, by posting.
// - Only the connection's own chain of handlers waits for turn_, and only one of them is pending
//   at a time, except while lingering (the timer and the draining read, both short).
//   closeForRoom, posted by an eviction, runs beside that chain: it takes turn_ only if it is
//   free, so that it never waits behind a busy connection. A connection that waits for a
//   reading place has at most the wait for its client leaving pending, and holds itself
//   (keptWhileQueued_) until the gate hands it a place and posts its resumption, or it closes.
// - Threads: start(), the handlers and closeForRoom run on whichever serving thread is free, or
//   on the standby (the first connection of an accept starts in the listener's accept handler).
//   The listener's accept handler constructs the connection; whoever drops the last reference
//   destroys it (a handler, an eviction's posted close, or the io_context's destruction). The
//   destructor takes the registry's mutex alone: every handler holds the connection, so none
//   holds turn_ by then.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/connection.hpp"
#include "http/connection_registry.hpp"
#include "http/reading_gate.hpp"
#include "memory/memory_policy.hpp"

// What every connection of a server shares; all of it outlives the connections.
struct sessionContext {
  const routeTable& routes;
  connectionRegistry& registry;
  readingGate& readings;
};

class httpSession final : public std::enable_shared_from_this<httpSession> {
 public:
  using tcp = boost::asio::ip::tcp;

  // Made with std::allocate_shared and a connectionAllocator: the registry and the handlers
  // hold it by shared_ptr.
  httpSession(tcp::socket socket, const sessionContext& context);
  ~httpSession();
  httpSession(const httpSession&) = delete;
  httpSession& operator=(const httpSession&) = delete;

  // Reads, answers and writes what can be done at once, then waits for the socket.
  void start();

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // Closes the connection to make room, whatever it holds, unless one of its handlers runs: then
  // it is busy, and a later eviction may ask it again.
  void closeForRoom();

 private:
  void read();
  void process();
  void write();
  void send(std::size_t sent);
  void written();
  void keepAlive();
  void closeAfterAnswer();
  void linger();
  void drain();
  void close();
  void stand();
  void standFrom(bool inRequest, connectionRegistry::clock::time_point since);
  bool enter();
  bool withinRequestBudget();
  void leave();
  static void readingPlaceGiven(readingWaiter& waiter, std::optional<readingPlace> place);
  void watchForLeaving();
  template <class Step>
  void inTurn(Step&& step);

  std::mutex turn_;  // held by whichever of the connection's handlers runs
  tcp::socket socket_;
  httpConnection connection_;
  boost::beast::basic_flat_buffer<connectionAllocator<char>> input_;
  std::string output_;
  std::optional<boost::asio::steady_timer> timer_;
  std::size_t lingered_ = 0;
  std::size_t countedInput_ = 0;  // the input buffer's size last counted against the budget
  sessionContext context_;
  connectionEntry registryEntry_{*this};  // guarded by the registry's mutex
  // Its place in the reading gate's queue, guarded by the gate's mutex.
  struct queuedReading : readingWaiter {
    explicit queuedReading(httpSession& owner)
        : readingWaiter(&httpSession::readingPlaceGiven), owner(owner) {}
    httpSession& owner;
  } readingWait_{*this};
  std::shared_ptr<httpSession> keptWhileQueued_;  // the connection, while it waits in that queue
  bool nonBlocking_ = false;   // reads and writes that cannot be done at once fail at once
  bool answeredOnce_ = false;  // the first answer was written
  bool noDelay_ = false;       // TCP_NODELAY is set
  bool sending_ = false;       // answers are being written
  bool queued_ = false;        // waits in the reading gate's queue
  std::optional<readingPlace> readingPlace_;  // held, taken or handed over
  bool hadReading_ = false;                   // asked for a reading place before
  bool watching_ = false;  // a wait for its client leaving is pending (while it is queued)
  // Where it stands for the registry: in a request that began at standingSince_, or answered
  // then; whether the registry has that yet; when bytes last came.
  bool inRequest_ = true;
  bool standingListed_ = false;
  bool listed_ = false;  // listed at least once: the registry knows it until it is destroyed
  connectionRegistry::clock::time_point standingSince_{};
  connectionRegistry::clock::time_point readAt_{};
};

#include "http/session.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <new>
#include <string_view>
#include <utility>

#include "http/continuation.hpp"
#include "http/limits.hpp"
#include "http/memory_shortage.hpp"
#include "http/reading_gate.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr httpLimits limits;

}  // namespace

httpSession::httpSession(tcp::socket socket, const sessionContext& context)
    : socket_(std::move(socket)),
      connection_(context.routes, limits,
                  readingAdmission{[this] { return enter(); }, [this] { leave(); }}),
      input_(limits.maxPendingInput()),
      context_(context) {}

// A connection that never waited (answered and closed in its first turn, as nearly every probe's
// is, or never started) was never listed.
httpSession::~httpSession() {
  if (listed_) context_.registry.remove(registryEntry_);
  countRequestBuffer(countedInput_, 0);
}

// Every handler of the connection runs in here. Memory that runs out in one ends this
// connection, which gives back what it holds (its reading place included), and not the process.
template <class Step>
void httpSession::inTurn(Step&& step) {
  const std::lock_guard turn(turn_);
  try {
    step();
  } catch (const std::bad_alloc&) {
    close();
    connectionOutOfMemory();
  }
}

// A new client has nearly always sent its request by the time its connection is accepted: it
// is read, answered and written right here, in the connection's first turn, rather than after
// further turns of every other busy connection. Only what cannot be done at once waits for the
// socket.
void httpSession::start() {
  inTurn([&] {
    // Accepted: counts as a request begun, until its first answer. Listed only if it waits.
    readAt_ = connectionRegistry::clock::now();
    standingSince_ = readAt_;
    error_code ec;
    socket_.non_blocking(true, ec);
    nonBlocking_ = !ec;
    if (!nonBlocking_) return read();
    const auto room = input_.prepare(limits.readChunk);
    if (!withinRequestBudget()) return close();
    const std::size_t n = socket_.read_some(room, ec);
    if (ec == asio::error::would_block) return read();
    if (ec) return close();
    input_.commit(n);
    process();
  });
}

void httpSession::closeForRoom() {
  const std::unique_lock turn(turn_, std::try_to_lock);
  if (!turn.owns_lock()) {
    // A handler of the connection runs: it is making progress. A later eviction may ask it
    // again rather than this one waiting.
    context_.registry.askAgainLater(registryEntry_);
    return;
  }
  countClosedForRoom();
  close();
}

// Lists where the connection stands in the registry, when that changed since it was last listed:
// called before the connection waits (for its client, a write, or a reading place).
void httpSession::stand() {
  if (standingListed_) return;
  standingListed_ = true;
  listed_ = true;
  context_.registry.stand(
      registryEntry_,
      inRequest_ ? connectionRegistry::standing::inRequest : connectionRegistry::standing::answered,
      standingSince_);
}

// Where the connection stands from now: in the middle of a request that began at since, or
// answered at since.
void httpSession::standFrom(bool inRequest, connectionRegistry::clock::time_point since) {
  inRequest_ = inRequest;
  standingSince_ = since;
  standingListed_ = false;
}

// Counts the input buffer against what all connections may buffer together. Past that budget
// the requests in progress for longest are asked to close, as when descriptors run out, and
// this connection goes on meanwhile; when none has lasted long enough to be asked, this one,
// whose request grows, is closed instead (false).
bool httpSession::withinRequestBudget() {
  const std::size_t capacity = input_.capacity();
  if (countRequestBuffer(std::exchange(countedInput_, capacity), capacity)) return true;
  if (context_.registry.closeStalled(1, connectionRegistry::clock::now(), limits.roomQuiet,
                                     limits.keepAliveGrace) > 0) {
    return true;
  }
  connectionOverRequestBudget();
  return false;
}

// Called by the connection, with the turn held, before a request that reads the host.
bool httpSession::enter() {
  if (readingPlace_) return true;  // handed over while it waited
  if (queued_) return false;
  const auto which =
      hadReading_ ? readingGate::reading::later : readingGate::reading::firstOfConnection;
  hadReading_ = true;
  readingPlace_ = context_.readings.tryEnter();
  if (readingPlace_) return true;
  // Held by itself from before it is queued: the gate may hand it a place at once.
  keptWhileQueued_ = shared_from_this();
  readingPlace_ = context_.readings.enter(readingWait_, which);
  if (readingPlace_) {
    keptWhileQueued_.reset();
    return true;
  }
  queued_ = true;
  return false;
}

void httpSession::leave() {
  context_.readings.leave(*std::exchange(readingPlace_, std::nullopt));
}

// On the thread that freed the place: the connection goes on in a turn of its own. Without a
// place, the server is ending: the connection goes with it.
void httpSession::readingPlaceGiven(readingWaiter& waiter, std::optional<readingPlace> place) {
  auto self = std::move(static_cast<queuedReading&>(waiter).owner.keptWhileQueued_);
  if (!place) return;
  asio::post(self->socket_.get_executor(), [self, place = *place] {
    self->inTurn([&] {
      self->context_.readings.handOverReceived();
      self->queued_ = false;
      self->readingPlace_ = place;
      // Closed while it waited, or still writing earlier answers (to a client that may take its
      // time reading them): the place goes to the next at once, and the connection asks again
      // once it can take its reading (written() goes on with the request that waits).
      if (!self->socket_.is_open() || self->sending_) return self->leave();
      self->process();
    });
  });
}

void httpSession::read() {
  const std::size_t room = input_.max_size() - input_.size();
  if (room == 0) return close();  // the parser refuses an over-long header before this
  const auto buffer = input_.prepare(std::min(limits.readChunk, room));
  if (!withinRequestBudget()) return close();
  stand();
  socket_.async_read_some(
      buffer, continuesWaiting([self = shared_from_this()](error_code ec, std::size_t n) {
        self->inTurn([&] {
          if (ec) return self->close();  // the peer left: nothing to say
          self->readAt_ = connectionRegistry::clock::now();
          // Its first bytes begin a request; later ones do not make it younger.
          if (!self->inRequest_) self->standFrom(true, self->readAt_);
          self->input_.commit(n);
          self->process();
        });
      }));
}

void httpSession::process() {
  const auto data = input_.data();
  const std::size_t used = connection_.feed(
      std::string_view(static_cast<const char*>(data.data()), data.size()), output_);
  input_.consume(used);
  if (!output_.empty()) return write();
  if (connection_.waitingForReading()) {  // resumed once it has a reading place
    stand();
    return watchForLeaving();
  }
  if (connection_.closing()) return close();
  if (inRequest_ && input_.size() == 0 && connection_.betweenRequests()) {
    standFrom(false, readAt_);  // answered: waits for its next request
  }
  if (input_.size() == 0) {
    // Waits for the client with nothing of a request: what the answers took is freed.
    releaseIdleBuffer(input_);
    withinRequestBudget();  // counts what was released
    std::string().swap(output_);
    connection_.releaseAnswerBuffers();
  }
  read();
}

// While it waits for a reading place the connection has no read pending, so it would not see its
// client leave: it watches the socket meanwhile, and a client that has reset closes the
// connection at once, its descriptor given back, rather than when the place comes, which with a
// reading that hangs may be never. Bytes that come meanwhile are left for later: their client is
// still there. So is a client whose stream has ended: it may have only stopped sending (nc -N,
// some HTTP/1.0 tools), and waits for the answers to what it sent. Its end stays readable, so
// the watch stops there; the answers go out, then the read after them meets the end and closes.
void httpSession::watchForLeaving() {
  if (watching_) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->inTurn([&] {
      self->watching_ = false;
      if (ec || !self->queued_) return;  // closed, or resumed meanwhile
      char byte = 0;
      error_code peeked;
      const std::size_t n =
          self->socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peeked);
      if (peeked == asio::error::would_block) return self->watchForLeaving();  // not yet
      if (peeked == asio::error::eof || (!peeked && n > 0)) return;
      self->close();  // the client has gone: a reset, or an error
    });
  });
}

void httpSession::write() {
  sending_ = true;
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
  asio::post(socket_.get_executor(),
             [self = shared_from_this()] { self->inTurn([&] { self->send(0); }); });
}

// Sends the rest of the answers from the given offset, waiting for the socket when it is full.
void httpSession::send(std::size_t sent) {
  if (nonBlocking_ && sent == 0) {
    // Nearly always written at once, as the asynchronous write would try first anyway; only an
    // answer the client is slow to take waits, and the registry learns that it waits.
    error_code ec;
    sent = socket_.write_some(asio::buffer(output_), ec);
    if (ec && ec != asio::error::would_block) return close();
    if (sent == output_.size()) return written();
  }
  stand();
  asio::async_write(socket_, asio::buffer(output_) + sent,
                    continues([self = shared_from_this()](error_code ec, std::size_t) {
                      self->inTurn([&] {
                        if (ec) return self->close();
                        self->written();
                      });
                    }));
}

void httpSession::written() {
  sending_ = false;
  output_.clear();
  releaseIdleBuffer(output_);
  if (connection_.closing()) return closeAfterAnswer();
  keepAlive();
  // The next request of a pipeline begins once the answer before it has gone.
  if (input_.size() > 0) standFrom(true, connectionRegistry::clock::now());
  process();
}

// A connection that stays open sends each answer at once: without this, an answer written while
// the previous one is still unacknowledged would wait for the client's delayed ACK. A connection
// closed after one answer never needs it, and saves the system call.
void httpSession::keepAlive() {
  if (noDelay_) return;
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  noDelay_ = true;
}

// Closing a socket with unread bytes makes the system reset the connection, which can destroy
// the answer before the client reads it. When the request was read whole and nothing more has
// arrived, nothing can be unread: close at once, as nearly every probe's connection is.
// Otherwise linger.
void httpSession::closeAfterAnswer() {
  error_code ec;
  if (input_.size() == 0 && socket_.available(ec) == 0 && !ec) return close();
  linger();
}

// Stop sending, read and drop what still comes for a short while, then close.
void httpSession::linger() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  timer_.emplace(socket_.get_executor());
  timer_->expires_after(limits.lingerTime);
  timer_->async_wait(
      [self = shared_from_this()](error_code) { self->inTurn([&] { self->close(); }); });
  drain();
}

void httpSession::drain() {
  input_.clear();
  socket_.async_read_some(input_.prepare(limits.readChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->inTurn([&] {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > limits.lingerBytes) {
                                return self->close();
                              }
                              self->drain();
                            });
                          });
}

// Every way a connection ends comes here: a reading place it was given and has not used yet
// goes back to the gate, and a connection that waits for one leaves the queue (unless a place
// is already on its way: its resumption gives it back).
void httpSession::close() {
  error_code ignored;
  if (timer_) timer_->cancel();
  socket_.close(ignored);
  if (readingPlace_) leave();
  if (queued_ && context_.readings.withdraw(readingWait_)) {
    queued_ = false;
    keptWhileQueued_.reset();  // a handler of the connection runs, and holds it
  }
}

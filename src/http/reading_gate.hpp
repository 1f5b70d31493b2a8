#pragma once

// The reading policy's one owner: how many requests may be inside readings of the host at once,
// who waits for a place, and since when each place is held, which the standby watches
// (http/reading_standby.hpp).
//
// The server gives it one place fewer than it has threads (the standby included: placesFor), so
// that at no moment are all threads inside readings: when the system is slow to answer one (a
// failing drive), or never answers, accepting and answering requests that need no reading go
// on, and the requests that need one wait their turn without holding a thread. Places are handed
// over in the order the requests came, so a connection pipelining reports cannot keep one for
// itself, with one exception: a connection's first reading (a load balancer's probe opens a
// connection for each) goes before the waiting later readings of connections that had one
// already, every other place. So however many connections pipeline reports over a slow drive,
// a probe waits for about two readings, not one per connection, and those connections still
// get every other place.

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

// Which place a reading holds, to give back.
using readingPlace = unsigned;

// A connection's place in the gate's queue, kept inside the connection so that queueing
// allocates nothing. Only the gate reads or changes it, under the gate's mutex.
class readingWaiter {
 public:
  // Called by the gate once the waiter has left its queue, outside the gate's mutex: on the
  // thread that freed a place, with that place, which is the waiter's from then on; or with none
  // when the gate goes while the waiter still waits. It may throw std::bad_alloc: the place then
  // goes on to the next.
  using handOver = void (*)(readingWaiter&, std::optional<readingPlace>);
  explicit readingWaiter(handOver given) : given_(given) {}
  readingWaiter(const readingWaiter&) = delete;
  readingWaiter& operator=(const readingWaiter&) = delete;

 private:
  friend class readingGate;
  boost::intrusive::list_member_hook<> hook_;
  handOver given_;
  bool firstOfConnection_ = false;  // which queue it waits in
};

class readingGate {
 public:
  using clock = std::chrono::steady_clock;

  explicit readingGate(unsigned places = 1);
  // Hands every waiter that still waits nothing: the server that queued them is ending.
  ~readingGate();
  readingGate(const readingGate&) = delete;
  readingGate& operator=(const readingGate&) = delete;

  // The places for a server that serves on `threads` threads, the standby included: one fewer,
  // at least one.
  static unsigned placesFor(unsigned threads) { return threads > 1 ? threads - 1 : 1; }

  // Sets the number of places; before any is taken.
  void setPlaces(unsigned places);

  // Whether a reading is the first of its connection.
  enum class reading { firstOfConnection, later };

  // Takes a place if one is free and nobody waits.
  std::optional<readingPlace> tryEnter();

  // Takes a place if one is free and nobody waits; otherwise queues the waiter, which is handed
  // a place once one is its turn (nullopt here).
  std::optional<readingPlace> enter(readingWaiter& waiter, reading which = reading::later);

  // Takes a waiter that is closing out of the queue: true if it still waited, false if it was
  // not queued, or a place is already on its way to it (it gives that back when it comes).
  bool withdraw(readingWaiter& waiter);

  // Frees a place, or hands it to the next that waits.
  void leave(readingPlace place);

  // Called by a waiter once the place handed to it has reached it (its resumption runs): from
  // then on the place is its reading's.
  void handOverReceived();

  // Places held by readings: neither free nor on their way to a waiter. Once serving has ended
  // no reading runs, so a place still held then was lost (a connection ended without giving it
  // back), and would have kept every later report waiting.
  unsigned placesInReadings();

  // What the standby sees when it looks: whether a place is held and for how long the longest
  // held one has been, and how many places were taken in all (handed over included).
  struct holding {
    bool held = false;
    clock::duration longest{};
    std::uint64_t taken = 0;
  };
  holding look(clock::time_point now);

  // The standby's sleep: up to upTo, or until endWatching(); with wakeOnEntry also until a place
  // is taken after `taken` places were (so an entry between its look and this sleep wakes it at
  // once). False once watching has ended.
  bool sleepWatching(clock::duration upTo, bool wakeOnEntry, std::uint64_t taken);
  void endWatching();

 private:
  using queue = boost::intrusive::list<
      readingWaiter,
      boost::intrusive::member_hook<readingWaiter, boost::intrusive::list_member_hook<>,
                                    &readingWaiter::hook_>>;

  // A free place, taken, if nobody waits; with the mutex held.
  std::optional<readingPlace> takeFree();
  // A place's holder from now on: its time begins.
  readingPlace hold(readingPlace place, clock::time_point now);

  static constexpr clock::time_point freePlace = clock::time_point::max();

  std::mutex mutex_;  // guards everything below, and the hooks of the waiters queued
  std::vector<clock::time_point> heldSince_;  // per place: when taken, or freePlace
  unsigned free_ = 0;
  unsigned handedOver_ = 0;  // handed to a waiter, not yet received
  std::uint64_t taken_ = 0;
  queue firsts_;                  // first readings of their connections, in order
  queue later_;                   // the others, in order
  bool lastWentToFirst_ = false;  // the last place handed over went to firsts_
  // The standby's sleep: whether an entry should wake it, and whether serving has ended.
  std::condition_variable watcherWake_;
  bool watcherIdle_ = false;
  bool watchEnded_ = false;
};

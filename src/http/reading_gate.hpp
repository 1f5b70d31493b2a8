#pragma once

// How many requests may be inside readings of the host at once, and who waits for a place. The
// server gives it one place fewer than it has threads (the standby included), so that at no
// moment are all threads inside readings: when the system is slow to answer one (a failing
// drive), or never answers, accepting and answering requests that need no reading go on, and
// the requests that need one wait their turn without holding a thread. Places are handed over
// in the order the requests came, so a connection pipelining reports cannot keep one for
// itself, with one exception: a connection's first reading (a load balancer's probe opens a
// connection for each) goes before the waiting later readings of connections that had one
// already, every other place. So however many connections pipeline reports over a slow drive,
// a probe waits for about two readings, not one per connection, and those connections still
// get every other place.

#include <deque>
#include <functional>
#include <mutex>

class readingGate {
 public:
  explicit readingGate(unsigned places = 1) : free_(places) {}

  // Sets the number of places; before any is taken.
  void setPlaces(unsigned places);

  // Takes a place if one is free and nobody waits for one.
  bool tryEnter();

  // Whether a reading is the first of its connection.
  enum class reading { firstOfConnection, later };

  // Takes a place if one is free and nobody waits (true); otherwise queues resume, which is
  // called, on the thread that frees a place, once that place is the caller's (false).
  bool enterOrQueue(std::function<void()> resume, reading which = reading::later);

  // Frees a place, or hands it to the first that waits.
  void leave();

 private:
  std::mutex mutex_;  // guards everything below
  unsigned free_;
  std::deque<std::function<void()>> firsts_;  // first readings of their connections, in order
  std::deque<std::function<void()>> later_;   // the others, in order
  bool lastWentToFirst_ = false;              // the last place handed over went to firsts_
};

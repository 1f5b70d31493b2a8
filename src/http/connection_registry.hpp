#pragma once

// Every open connection, by where it stands, so that room can be made when the process runs out
// of descriptors: a connection in the middle of a request is judged by how long that request
// has been in progress (since its first byte, or since the answer before it in a pipeline; a
// connection that has sent nothing counts from its accept), never by its last byte, so that
// sending a byte now and then keeps no connection from being closed; a connection waiting for
// its next request is judged by when it was last answered. The connections closed first are
// the requests in progress for longest, whatever they hold (a request head cut short, a body
// that stopped coming, nothing sent since connecting), together with keep-alive connections
// answered longer ago than a keep-alive client polls; the keep-alive connections answered more
// recently only once no request is in progress at all, the least recent first. A request that
// began, or a connection answered, within the quiet time is never closed for room. So a
// keep-alive client that polls, even once a minute, is closed last.
//
// It tells the memory policy of each connection listed and unlisted, which gives back what a
// crowd of clients held once most of them have left.

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

class httpSession;

// A connection's place in the registry, kept inside the connection so that listing it allocates
// nothing. Only the registry reads or changes it, under the registry's mutex.
class connectionEntry {
 public:
  explicit connectionEntry(httpSession& owner) : owner_(owner) {}
  connectionEntry(const connectionEntry&) = delete;
  connectionEntry& operator=(const connectionEntry&) = delete;

 private:
  friend class connectionRegistry;
  boost::intrusive::list_member_hook<> hook_;
  httpSession& owner_;
  std::chrono::steady_clock::time_point since_;
  bool inRequest_ = true;
  bool asked_ = false;  // asked to close since it last changed where it stands
};

class connectionRegistry {
 public:
  using clock = std::chrono::steady_clock;

  // Lists a connection as in the middle of a request that began at since (accepted, or its
  // first bytes, or the answer before it), or as waiting for its next request after it was
  // answered at since. Called when that changes, with since never earlier than the last call's.
  enum class standing { inRequest, answered };
  void stand(connectionEntry& entry, standing where, clock::time_point since);

  // Takes a connection off the list; nothing if it is not listed. A connection calls it before
  // it is destroyed, so that the registry never holds a connection that is gone.
  void remove(connectionEntry& entry);

  // Asks up to count connections to close, on their own executors, in the order above: requests
  // in progress for at least `quiet` and connections answered `keepAliveGrace` or more before
  // now, the longest first; then, only while no request is in progress at all, connections
  // answered at least `quiet` before now, the least recent first. Returns how many were asked.
  // Passed over: connections asked already, and connections being destroyed.
  std::size_t closeStalled(std::size_t count, clock::time_point now, clock::duration quiet,
                           clock::duration keepAliveGrace);

  // The earliest moment closeStalled can find a connection to ask, with these times; nullopt
  // when none is listed that was not asked.
  std::optional<clock::time_point> nextStall(clock::duration quiet,
                                             clock::duration keepAliveGrace) const;

  // For a connection that was asked to close while one of its handlers ran: a later call may
  // ask it again.
  void askAgainLater(connectionEntry& entry);

  std::size_t size() const;

 private:
  using list = boost::intrusive::list<
      connectionEntry,
      boost::intrusive::member_hook<connectionEntry, boost::intrusive::list_member_hook<>,
                                    &connectionEntry::hook_>,
      boost::intrusive::constant_time_size<true>>;

  mutable std::mutex mutex_;  // guards both lists and every listed entry's fields
  list inRequest_;            // by when the request began, earliest first
  list answered_;             // by when the connection was answered, earliest first
};

// Connections closed to make room since the process started, for the agent's own figures.
std::uint64_t connectionsClosedForRoom();
void countClosedForRoom();

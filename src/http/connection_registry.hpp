#pragma once

// Every open connection, in the order of when it last made progress (received bytes, or was
// accepted), so that room can be made when the process runs out of descriptors: the connections
// closed first are those that have made no progress for longest, whatever they hold (a request
// head cut short, a body that stopped coming, nothing sent since connecting, an idle keep-alive
// connection), and one that received bytes within the quiet time is never closed for room. A
// keep-alive client that asked for a report a moment ago is closed last.
//
// It also keeps the number of connections and their peak, so that memory held for a crowd of
// clients is given back to the system once most of them have left.

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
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
  std::chrono::steady_clock::time_point progressAt_;
  bool asked_ = false;  // asked to close since it last made progress
};

class connectionRegistry {
 public:
  using clock = std::chrono::steady_clock;

  // Lists a connection as the one that made progress last, at now; for a new connection and on
  // every read that brought bytes.
  void progressed(connectionEntry& entry, clock::time_point now);

  // Takes a connection off the list; nothing if it is not listed. A connection calls it before
  // it is destroyed, so that the registry never holds a connection that is gone. When the
  // connections have fallen to a quarter of a peak of many, the memory they held is given
  // back to the system.
  void remove(connectionEntry& entry);

  // Asks up to count of the connections that have made no progress for longest, and none in
  // the last `quiet` before now, to close, on their own executors; returns how many were asked.
  // Passed over: connections asked already, and connections being destroyed.
  std::size_t closeStalled(std::size_t count, clock::time_point now, clock::duration quiet);

  // When the connection that made progress least recently, and was not asked to close, will
  // have been quiet for `quiet`: the earliest moment closeStalled can find one. nullopt when
  // none is listed.
  std::optional<clock::time_point> nextStall(clock::duration quiet) const;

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

  mutable std::mutex mutex_;
  list listed_;  // least recent progress first
  std::size_t peak_ = 0;
};

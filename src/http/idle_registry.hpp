#pragma once

// The idle-connection registry: the connections that wait for a request with nothing of one
// received, oldest first. When the process runs out of descriptors the oldest of them are asked
// to close, so that a client that holds connections open without using them cannot shut
// everyone else out. A connection with part of a request received, or answers still to send, is
// never listed.

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <mutex>

class httpSession;

// A connection's place in the registry, kept inside the connection so that listing it allocates
// nothing. Only the registry reads or changes it, under the registry's mutex.
class idleEntry {
 public:
  explicit idleEntry(httpSession& owner) : owner_(owner) {}
  idleEntry(const idleEntry&) = delete;
  idleEntry& operator=(const idleEntry&) = delete;

 private:
  friend class idleRegistry;
  boost::intrusive::list_member_hook<> hook_;
  httpSession& owner_;
  bool asked_ = false;  // asked to close since it was listed
};

class idleRegistry {
 public:
  // Lists a connection as the newest idle one; nothing if it is listed already.
  void add(idleEntry& entry);

  // Takes a connection off the list; nothing if it is not listed. A connection calls it before
  // it is destroyed, so that the registry never holds a connection that is gone.
  void remove(idleEntry& entry);

  // Asks up to count of the oldest idle connections to close, on their own executors, and
  // returns how many were asked. Passed over: connections asked already, and connections being
  // destroyed.
  std::size_t closeOldest(std::size_t count);

  // For a connection that was asked to close while one of its handlers ran: it is asked again
  // by a later eviction if it is still listed.
  void askAgainLater(idleEntry& entry);

 private:
  using list = boost::intrusive::list<
      idleEntry,
      boost::intrusive::member_hook<idleEntry, boost::intrusive::list_member_hook<>,
                                    &idleEntry::hook_>,
      boost::intrusive::constant_time_size<false>>;

  std::mutex mutex_;
  list waiting_;  // oldest first
};

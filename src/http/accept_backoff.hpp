#pragma once

// What the listener does after an accept fails for want of descriptors (or another reason it
// cannot mend itself): it pauses, 5 ms at first and twice as long after each failure up to a
// second, and keeps that pause until accepts have gone on without a failure for a second after
// it, or many have succeeded since the last failure (a queue of clients taken in), so that a client
// churning connections at the limit cannot restart it at every accept. The first failure of a
// shortage is logged, then at most one line a second, which says how many failures were not logged:
// the log stays small however long the shortage lasts.

#include <chrono>
#include <cstdint>
#include <optional>

#include "log/thinned_log.hpp"

struct acceptBackoff {
  using clock = std::chrono::steady_clock;

  // What to do about one failure: wait this long before accepting again, and log a line when
  // logSkipped is set, saying that many failures since the last line went unlogged.
  struct step {
    std::chrono::milliseconds delay;
    std::optional<std::uint64_t> logSkipped;
  };

  step failed(clock::time_point now);

  // An accept that succeeded.
  void succeeded() { ++successes; }

  std::chrono::milliseconds delay{0};
  clock::time_point lastFailure{};
  thinnedLog lines;
  std::uint64_t successes = 0;  // accepts that succeeded since the last failure
};

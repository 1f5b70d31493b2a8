#pragma once

// The rule for the lines of a failure that repeats (an accept refused at the descriptor limit, a
// connection closed for want of memory): the first is logged, then at most one a second, which
// says how many were left out since the line before, so that a failure that lasts cannot flood
// the log. A plain record: its owner says what guards it.

#include <chrono>
#include <cstdint>
#include <optional>

struct thinnedLog {
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds every{1};

  std::optional<clock::time_point> lastLine;
  std::uint64_t skipped = 0;  // lines left out since the last one

  // Whether a line goes out at `now`, and then how many were left out before it. afresh starts
  // over (a new shortage): its line goes out, and what the last one left out is not counted.
  std::optional<std::uint64_t> due(clock::time_point now, bool afresh = false) {
    if (!afresh && lastLine && now - *lastLine < every) {
      ++skipped;
      return std::nullopt;
    }
    const std::uint64_t left = afresh ? 0 : skipped;
    skipped = 0;
    lastLine = now;
    return left;
  }
};

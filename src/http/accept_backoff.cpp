#include "http/accept_backoff.hpp"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

constexpr auto firstDelay = 5ms;
constexpr auto longestDelay = 1s;
// A shortage is over once accepts have gone on this long after a pause without a failure.
constexpr auto calm = 1s;
// Accepts that, succeeding between two failures, show the shortage was over: a crowd taken in
// at once (which may take the last descriptors itself until its connections are read), not one
// client churning at the limit.
constexpr std::uint64_t manyAccepts = 16;

}  // namespace

acceptBackoff::step acceptBackoff::failed(clock::time_point now) {
  const bool newShortage =
      delay == 0ms || now - lastFailure >= delay + calm || successes >= manyAccepts;
  successes = 0;
  delay = newShortage ? std::chrono::milliseconds(firstDelay)
                      : std::min<std::chrono::milliseconds>(delay * 2, longestDelay);
  lastFailure = now;
  return {delay, lines.due(now, newShortage)};
}

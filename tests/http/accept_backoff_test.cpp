// How accepting reacts to a failure: the pause and the thinned log.

#include "http/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

// A churn of failures at the descriptor limit: the pause grows and is kept while failures keep
// coming, and the log gets the first failure and then a line a second at most.
TEST(AcceptBackoff, PauseGrowsAndTheLogIsThinned) {
  using clock = acceptBackoff::clock;
  acceptBackoff backoff;
  const clock::time_point start{};
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::uint64_t> logged;  // each logged line's count of failures not logged
  // 100 failures a second for 8 s: accepts in between succeed, which keeps nothing from it.
  for (int i = 0; i < 800; ++i) {
    const auto step = backoff.failed(start + i * 10ms);
    delays.push_back(step.delay);
    if (step.logSkipped) logged.push_back(*step.logSkipped);
  }
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 9),
            (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms,
                                                    640ms, 1000ms}));
  EXPECT_EQ(delays.back(), 1000ms);
  ASSERT_EQ(logged.size(), 8u);
  EXPECT_EQ(logged[0], 0u);
  for (std::size_t i = 1; i < logged.size(); ++i) EXPECT_EQ(logged[i], 99u) << i;

  // A second of accepts after the pause ends the shortage: the next failure starts over, and is
  // logged.
  const auto kept = backoff.failed(start + 7990ms + 1999ms);
  EXPECT_EQ(kept.delay, 1000ms);
  const auto later = backoff.failed(start + 7990ms + 1999ms + 2s);
  EXPECT_EQ(later.delay, 5ms);
  EXPECT_EQ(later.logSkipped, std::optional<std::uint64_t>(0));

  // So does a queue of clients taken in between two failures; one accept is a churning client.
  EXPECT_EQ(backoff.failed(start + 10s).delay, 10ms);
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(start + 10s + 10ms).delay, 20ms);
  for (int i = 0; i < 16; ++i) backoff.succeeded();
  EXPECT_EQ(backoff.failed(start + 10s + 30ms).delay, 5ms);
}

#include <gtest/gtest.h>

#include <cstddef>

#include "memory/memory_policy.hpp"

// What a buffer holds up to idleBufferBytes never counts, so a crowd of idle connections holds
// none of the budget; growth beyond it counts, shrinking gives it back, and the budget is passed
// only when the total goes over it.
TEST(RequestBudget, CountsOnlyWhatIsBeyondAnIdleBuffer) {
  const std::size_t start = requestBytesHeld();
  struct step {
    std::size_t before, after;
    std::size_t held;  // beyond start, after the step
  };
  const step steps[] = {
      {0, 4096, 0},
      {4096, idleBufferBytes, 0},
      {idleBufferBytes, idleBufferBytes + 1000, 1000},
      {idleBufferBytes + 1000, 64 * 1024, 64 * 1024 - idleBufferBytes},
      {64 * 1024, 64 * 1024, 64 * 1024 - idleBufferBytes},
      {64 * 1024, 8192, 0},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(countRequestBuffer(s.before, s.after)) << s.before << " -> " << s.after;
    EXPECT_EQ(requestBytesHeld() - start, s.held) << s.before << " -> " << s.after;
  }
}

TEST(RequestBudget, PassedOnlyWhenTheTotalGoesOverIt) {
  const std::size_t start = requestBytesHeld();
  const std::size_t room = requestBytesBudget - start;
  ASSERT_TRUE(countRequestBuffer(0, idleBufferBytes + room));  // exactly the budget
  EXPECT_FALSE(countRequestBuffer(0, idleBufferBytes + 1));    // one byte over
  EXPECT_TRUE(countRequestBuffer(idleBufferBytes + 1, 0));     // shrinking always succeeds
  EXPECT_TRUE(countRequestBuffer(idleBufferBytes + room, idleBufferBytes + room - 10));
  EXPECT_TRUE(countRequestBuffer(0, idleBufferBytes + 10));  // back within it
  countRequestBuffer(idleBufferBytes + room - 10, 0);
  countRequestBuffer(idleBufferBytes + 10, 0);
  EXPECT_EQ(requestBytesHeld(), start);
}

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "memory/memory_policy.hpp"

using namespace std::chrono_literals;

namespace {

// Waits up to two seconds for the count of give-backs to reach at least `count`.
std::size_t givenBackOnceAt(std::size_t count) {
  for (auto waited = 0ms; memoryGivenBack() < count && waited < 2s; waited += 5ms) {
    std::this_thread::sleep_for(5ms);
  }
  return memoryGivenBack();
}

}  // namespace

// A close that takes a crowd down to a quarter never trims on the closing thread (a serving
// thread): it only wakes the thread that gives memory back, which does it once it runs.
TEST(GiveBack, ClosesNeverTrimOnTheirOwnThread) {
  const std::size_t before = memoryGivenBack();
  for (int i = 0; i < 400; ++i) connectionOpened();
  for (int i = 0; i < 400; ++i) connectionClosed();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(memoryGivenBack(), before);

  auto givingBack = startGivingBackMemory();
  ASSERT_TRUE(givingBack.has_value()) << givingBack.error().text();
  // The falls to 100 and to 25 were both asked for before the thread came: one give-back.
  EXPECT_EQ(givenBackOnceAt(before + 1), before + 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(memoryGivenBack(), before + 1);
}

// Connections opened (+) and closed (-) in steps, and the counts of open connections at which
// memory is given back: at each fall to a quarter of a peak of 64 or more, that count becoming
// the peak, and when the last has closed after such a fall.
TEST(GiveBack, AtEachFallToAQuarterOfAPeakOfMany) {
  const struct {
    const char* name;
    std::vector<int> steps;
    std::vector<std::size_t> givenBackAt;
  } cases[] = {
      {"too few to count", {+63, -63}, {}},
      {"the fewest that count", {+64, -64}, {16, 0}},
      {"not yet a quarter", {+100, -74, -26}, {25, 0}},
      {"a crowd, to a quarter and a quarter of that", {+400, -400}, {100, 25, 0}},
      {"down to 30, then more come and go", {+100, -70, +50, -55, -25}, {25, 0}},
      {"a larger crowd", {+4000, -4000}, {1000, 250, 62, 0}},
  };
  auto givingBack = startGivingBackMemory();
  ASSERT_TRUE(givingBack.has_value()) << givingBack.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = memoryGivenBack();
    std::size_t open = 0;
    std::size_t given = 0;
    for (const int by : c.steps) {
      for (int i = 0; i < (by > 0 ? by : -by); ++i) {
        if (by > 0) {
          connectionOpened();
          ++open;
          continue;
        }
        connectionClosed();
        --open;
        if (given < c.givenBackAt.size() && open == c.givenBackAt[given]) {
          ++given;
          EXPECT_EQ(givenBackOnceAt(before + given), before + given) << "at " << open;
        }
      }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(memoryGivenBack() - before, c.givenBackAt.size());
  }
}

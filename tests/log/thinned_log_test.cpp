// The lines of a failure that repeats: the first, then one a second with the count left out.

#include "log/thinned_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(ThinnedLog, TheFirstLineThenOneASecondWithTheCountLeftOut) {
  const thinnedLog::clock::time_point start{};
  const struct {
    std::chrono::milliseconds at;
    bool afresh;
    std::optional<std::uint64_t> line;  // none: left out
  } steps[] = {
      {0ms, false, 0},     {10ms, false, {}},   {500ms, false, {}}, {999ms, false, {}},
      {1000ms, false, 3},  {1500ms, false, {}}, {2600ms, false, 1}, {5000ms, false, 0},
      {5100ms, false, {}}, {5200ms, true, 0},  // a new shortage: its line at once, nothing owed
      {5300ms, false, {}}, {6200ms, false, 1},
  };
  thinnedLog lines;
  for (const auto& step : steps) {
    EXPECT_EQ(lines.due(start + step.at, step.afresh), step.line) << step.at.count() << " ms";
  }
}

}  // namespace

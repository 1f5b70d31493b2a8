/*
 * Checks how buildUptime splits a count of seconds into days, hours, minutes and seconds and words
 * them, with plural names even for 1.
 */
#include "health/uptime.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(BuildUptime, BreaksSecondsIntoParts) {
  struct testCase {
    std::int64_t secs;
    std::int64_t days, hours, minutes, seconds;
    const char* total;
  };
  // 90061 is 86400 + 3600 + 60 + 1, one of each part; 86399 is the last second before a full day.
  // The last row is over the 32-bit range and shows that days are not capped.
  const std::vector<testCase> cases = {
      {0, 0, 0, 0, 0, "0 days, 0 hours, 0 minutes, 0 seconds"},
      {754, 0, 0, 12, 34, "0 days, 0 hours, 12 minutes, 34 seconds"},
      {86400, 1, 0, 0, 0, "1 days, 0 hours, 0 minutes, 0 seconds"},
      {86399, 0, 23, 59, 59, "0 days, 23 hours, 59 minutes, 59 seconds"},
      {90061, 1, 1, 1, 1, "1 days, 1 hours, 1 minutes, 1 seconds"},
      {3600, 0, 1, 0, 0, "0 days, 1 hours, 0 minutes, 0 seconds"},
      {10'000'000'000, 115740, 17, 46, 40, "115740 days, 17 hours, 46 minutes, 40 seconds"},
  };
  for (const auto& c : cases) {
    const UptimeInfo u = buildUptime(c.secs);
    EXPECT_EQ(u.TotalSeconds, c.secs);
    EXPECT_EQ(u.Days, c.days) << c.secs;
    EXPECT_EQ(u.Hours, c.hours) << c.secs;
    EXPECT_EQ(u.Minutes, c.minutes) << c.secs;
    EXPECT_EQ(u.Seconds, c.seconds) << c.secs;
    EXPECT_EQ(u.Total, c.total);
  }
}

/*
 * Runs severityOf over a table of log messages and compares each result with the level listed
 * beside it. A single test walks the whole table, so covering another message takes only another
 * row. Because the check does not stop the loop, one run reports every row that gets the wrong
 * level.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "app/log_severity.hpp"

namespace {

// The message is a view onto a string literal, which lives as long as the program, so the
// constexpr table holds no dangling text.
struct severityCase {
  std::string_view message;
  logSeverity expected;
};

// Every message text the agent writes, with the level the Event Log gets for it.
constexpr severityCase cases[] = {
    {"server failed: listen tcp 0.0.0.0:9632: bind: Only one usage of each socket address",
     logSeverity::error},
    {"health_check failed: disk: GetDiskFreeSpaceExW C:\\: The device is not ready.",
     logSeverity::error},
    {"encode response: out of memory", logSeverity::error},
    {"cpu sampler: cannot start its task: resource unavailable", logSeverity::error},
    {"cpu sampler: initial read failed: GetSystemTimes: Access is denied.", logSeverity::warning},
    {"cpu sampler: read failed: GetSystemTimes: Access is denied.", logSeverity::warning},
    {"http: Accept error: Too many open files; retrying in 5ms", logSeverity::warning},
    {"config C:\\ProgramData\\brellan-agent\\config.json: invalid character 'x' at line 1",
     logSeverity::warning},
    {"loaded config from C:\\ProgramData\\brellan-agent\\config.json", logSeverity::information},
    {"config not found, using defaults 0.0.0.0:9632", logSeverity::information},
    {"Brellan Agent running on http://0.0.0.0:9632/health_check (windows/amd64)",
     logSeverity::information},
    // Only the start of a message decides: the same words later on change nothing.
    {"loaded config from C:\\server failed: \\config.json", logSeverity::information},
    {"Brellan Agent running on http://[::1]:9632/health_check (health_check failed: )",
     logSeverity::information},
    {"", logSeverity::information},
};

// The part before the first colon is not enough to choose a level: "cpu sampler: cannot start its
// task" is an error, while "cpu sampler: read failed" is a warning.
TEST(LogSeverity, EachMessageGetsItsLevel) {
  for (const auto& c : cases) {
    EXPECT_EQ(severityOf(c.message), c.expected) << c.message;
  }
}

}  // namespace

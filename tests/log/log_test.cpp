#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "system/process.hpp"

TEST(LogLine, FormatsLocalTimeThenMessage) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogLine(t, "server failed: boom"), "2026/01/05 07:03:09 server failed: boom\n");
  // A message that already ends its line gets no second newline.
  EXPECT_EQ(formatLogLine(t, "done\n"), "2026/01/05 07:03:09 done\n");
}

// The default sink: standard error itself, where the lines of concurrent writers must come out
// whole and apart.
TEST(LogLine, ConcurrentWritersNeverInterleave) {
  standardErrorCapture standardError;
  constexpr int threads = 8;
  constexpr int linesPerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      const std::string message = "writer " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < linesPerThread; ++i) logInfo(message);
    });
  }
  for (auto& w : writers) w.join();
  const std::vector<std::string> lines = standardError.lines();

  const std::regex messageShape(R"(writer (\d) ([a-z]{300}))");
  for (const auto& line : lines) {
    const std::optional<std::string> message = logLineMessage(line);
    ASSERT_TRUE(message.has_value()) << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*message, m, messageShape)) << line;
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
}

TEST(LogSink, TakesEachMessageWithItsLineUntilReplacedThenStandardErrorAgain) {
  standardErrorCapture standardError;
  {
    const logCapture outer;
    logInfo("one");
    {
      const logCapture inner;
      logInfo("two");
      EXPECT_EQ(inner.messages(), std::vector<std::string>{"two"});
      EXPECT_TRUE(inner.wellFormed());
    }
    logInfo("three\n");  // a message that ends its own line gets no second newline
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "three\n"}));
    const std::vector<std::string> lines = outer.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(logLineMessage(lines[0]), "one");
    EXPECT_EQ(logLineMessage(lines[1]), "three");
  }
  logInfo("four");
  const std::vector<std::string> lines = standardError.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logLineMessage(lines[0]), "four");
}

// The level goes to the sink beside the message; the line itself is the same for every level.
TEST(LogSink, EachCallSaysItsLevelAndTheLineCarriesNone) {
  standardErrorCapture standardError;
  {
    const logCapture log;
    logInfo("information");
    logWarning("warning");
    logError("error");
    EXPECT_EQ(log.levels(),
              (std::vector<logLevel>{logLevel::information, logLevel::warning, logLevel::error}));
    EXPECT_TRUE(log.wellFormed());
  }
  logWarning("warning on standard error");
  logError("error on standard error");
  const std::vector<std::string> lines = standardError.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(logLineMessage(lines[0]), "warning on standard error");
  EXPECT_EQ(logLineMessage(lines[1]), "error on standard error");
}

TEST(LogSink, ConcurrentWritersReachTheSinkOneAtATime) {
  const logCapture log;
  constexpr int threads = 8;
  constexpr int linesPerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < linesPerThread; ++i) logInfo("writer " + std::to_string(t));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(log.messages().size(), static_cast<std::size_t>(threads * linesPerThread));
  EXPECT_TRUE(log.wellFormed());
}

// The fatal path is the agent's own failure: its line is an error, and then the process ends
// with status 1.
TEST(LogFatal, WritesAnErrorThenEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        setLogSink([](logLevel level, std::string_view message, std::string_view) {
          const std::string_view name = level == logLevel::error ? "error" : "not an error";
          platform::writeStandardError(std::string(name) + ": " + std::string(message) + "\n");
        });
        logFatal("server failed: boom");
      },
      testing::ExitedWithCode(1), "error: server failed: boom");
}

/*
 * Tests how a log line is built and how lines from several threads reach stderr. The first test
 * passes formatLogLine a fixed time, so the expected text does not depend on the clock. The second
 * captures stderr while threads call logLine, then cuts the output at newlines and checks every
 * piece.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.hpp"

TEST(LogLine, FormatsLocalTimeThenMessage) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 must print as 2026/01.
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

TEST(LogLine, ConcurrentWritersNeverInterleave) {
  testing::internal::CaptureStderr();
  constexpr int threads = 8;
  constexpr int linesPerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      const std::string message = "writer " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < linesPerThread; ++i) logLine(message);
    });
  }
  for (auto& w : writers) w.join();
  const std::string output = testing::internal::GetCapturedStderr();

  // The writer number is a single digit here, so more than ten threads would need a wider pattern.
  const std::regex lineShape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer (\d) ([a-z]{300}))");
  std::size_t start = 0;
  int lines = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    // This must end the test: npos + 1 wraps to 0, and the loop would start over forever.
    ASSERT_NE(end, std::string::npos);
    const std::string line = output.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineShape)) << line;
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
    ++lines;
    start = end + 1;
  }
  // Lost lines leave no malformed text behind, so only the total of 8 * 200 = 1600 reveals them.
  EXPECT_EQ(lines, threads * linesPerThread);
}

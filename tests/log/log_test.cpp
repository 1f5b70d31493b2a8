#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "system/process.hpp"

using namespace std::chrono_literals;

namespace {

// A sink that keeps what reaches it and, while held, keeps the logger's thread inside it, as a
// write to a pipe nobody reads does; it can let a given number of calls through. It takes over
// the logger for its lifetime; at its end it lets go (so that a failed test cannot leave the
// logger stuck) and puts the previous sink back.
class holdingSink {
 public:
  explicit holdingSink(bool held)
      : allowed_(held ? 0 : unlimited),
        previous_(setLogSink([this](logLevel level, std::string_view message,
                                    std::string_view line) { take(level, message, line); })) {}
  ~holdingSink() {
    release();
    setLogSink(std::move(previous_));
  }
  holdingSink(const holdingSink&) = delete;
  holdingSink& operator=(const holdingSink&) = delete;

  // Whether the logger's thread has come into the sink `calls` times within the time-out.
  bool waitUntilEntered(std::size_t calls, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= calls; });
  }

  // Lets that many more calls through.
  void allow(std::size_t calls) {
    std::lock_guard lock(mu_);
    allowed_ += calls;
    changed_.notify_all();
  }

  void release() {
    std::lock_guard lock(mu_);
    allowed_ = unlimited;
    changed_.notify_all();
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

  std::vector<logLevel> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static constexpr std::size_t unlimited = static_cast<std::size_t>(-1) / 2;

  void take(logLevel level, std::string_view message, std::string_view line) {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return messages_.size() < allowed_; });
    levels_.push_back(level);
    messages_.emplace_back(message);
    lines_.emplace_back(line);
  }

  mutable std::mutex mu_;  // guards every member below but previous_
  std::condition_variable changed_;
  std::size_t allowed_;  // calls let through, in all
  std::size_t entered_ = 0;
  std::vector<logLevel> levels_;
  std::vector<std::string> messages_;
  std::vector<std::string> lines_;
  // Declared last: the logger may call take() as soon as the sink is installed.
  logSink previous_;
};

}  // namespace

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
// whole and apart. Writers faster than the sink may overrun the queue: every line is then either
// written or counted in a dropped-lines line.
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
  std::size_t written = 0;
  std::size_t dropped = 0;
  for (const auto& line : lines) {
    const std::optional<std::string> message = logLineMessage(line);
    ASSERT_TRUE(message.has_value()) << line;
    if (const std::optional<std::size_t> count = droppedLogLines(*message)) {
      dropped += *count;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*message, m, messageShape)) << line;
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
    ++written;
  }
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(threads * linesPerThread));
  // The queue takes that many before it can overflow: they are never dropped.
  EXPECT_GE(written, logQueueCapacity);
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
  std::size_t written = 0;
  std::size_t dropped = 0;
  for (const std::string& message : log.messages()) {
    const std::optional<std::size_t> count = droppedLogLines(message);
    if (count) dropped += *count;
    written += count ? 0 : 1;
  }
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(threads * linesPerThread));
  // The queue takes that many before it can overflow: they are never dropped.
  EXPECT_GE(written, logQueueCapacity);
  EXPECT_TRUE(log.wellFormed());
}

// A sink stuck in a write holds up no caller: the lines behind the one it is writing wait in the
// queue, those beyond its room are counted, and once the sink writes again it gets every queued
// line in order, then the count, then what is logged from then on: also a line logged when the
// sink has made a little room but not yet caught up.
TEST(LogQueue, CallersGoOnWhileTheSinkIsStuckThenEveryQueuedLineAndTheDroppedCountArrive) {
  struct dropCase {
    std::size_t beyondTheQueue;
    bool afterLoggedWhileCatchingUp;
    std::string notice;
  };
  const dropCase cases[] = {
      {1, false, "1 log line dropped: the log could not be written"},
      {40, false, "40 log lines dropped: the log could not be written"},
      {40, true, "40 log lines dropped: the log could not be written"},
  };
  for (const dropCase& c : cases) {
    SCOPED_TRACE(c.notice + (c.afterLoggedWhileCatchingUp ? ", then a line while catching up"
                                                          : ", then a line once caught up"));
    holdingSink sink(true);
    // From another thread, as a serving thread logs: line 0 holds the logger's thread in the
    // sink, the next ones fill the queue behind it, then overrun it.
    const std::size_t count = 1 + logQueueCapacity + c.beyondTheQueue;
    auto logging = std::async(std::launch::async, [&sink, count] {
      logInfo("line 0");
      if (!sink.waitUntilEntered(1, 10s)) return false;
      for (std::size_t i = 1; i < count; ++i) logWarning("line " + std::to_string(i));
      return true;
    });
    const bool returned = logging.wait_for(10s) == std::future_status::ready;
    if (!returned) sink.release();
    ASSERT_TRUE(returned) << "a log call waited for the stuck sink";
    ASSERT_TRUE(logging.get()) << "the sink never got the first line";

    // A flush gives up after its time-out while the sink stays stuck.
    const auto flushStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(flushLog(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - flushStart, 200ms);
    EXPECT_TRUE(sink.messages().empty());

    if (c.afterLoggedWhileCatchingUp) {
      // Two lines out, and the thread stuck again in the third: room for two in the queue.
      sink.allow(2);
      ASSERT_TRUE(sink.waitUntilEntered(3, 10s));
      logInfo("after");
      sink.release();
    } else {
      sink.release();
      EXPECT_TRUE(flushLog(10s));
      logInfo("after");
    }
    EXPECT_TRUE(flushLog(10s));

    std::vector<std::string> expected;
    std::vector<logLevel> expectedLevels;
    for (std::size_t i = 0; i <= logQueueCapacity; ++i) {
      expected.push_back("line " + std::to_string(i));
      expectedLevels.push_back(i == 0 ? logLevel::information : logLevel::warning);
    }
    expected.insert(expected.end(), {c.notice, "after"});
    expectedLevels.insert(expectedLevels.end(), {logLevel::warning, logLevel::information});
    EXPECT_EQ(sink.messages(), expected);
    EXPECT_EQ(sink.levels(), expectedLevels);
    for (const std::string& line : sink.lines()) ASSERT_TRUE(logLineMessage(line)) << line;
  }
}

// The time of a line is when it was logged, however long it then waited for the sink.
TEST(LogQueue, ALineIsStampedWhenLoggedNotWhenWritten) {
  holdingSink sink(true);
  logInfo("holding the logger's thread");
  ASSERT_TRUE(sink.waitUntilEntered(1, 10s));
  const std::time_t before = std::time(nullptr);
  logInfo("stamped");
  const std::time_t after = std::time(nullptr);
  std::set<std::string> stamps;
  for (std::time_t t = before; t <= after; ++t) {
    stamps.insert(formatLogLine(platform::localTime(t), "stamped"));
  }
  // Queued until the clock has passed into a later second.
  while (std::time(nullptr) <= after) std::this_thread::sleep_for(20ms);
  sink.release();
  ASSERT_TRUE(flushLog(10s));
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(stamps.contains(lines[1])) << lines[1];
}

// Replacing a sink (the Event Log's at a service stop) hands it the lines logged for it first,
// and only then gives it back to the caller, who may close what it writes to.
TEST(LogQueue, ReplacingASinkDeliversItsQueuedLinesBeforeReturningIt) {
  holdingSink first(true);
  logInfo("for the first, one");
  logInfo("for the first, two");
  EXPECT_TRUE(first.waitUntilEntered(1, 10s));
  auto replacing = std::async(std::launch::async, [] { return std::make_unique<logCapture>(); });
  EXPECT_EQ(replacing.wait_for(300ms), std::future_status::timeout)
      << "the sink was replaced while lines for it were still queued";
  first.release();
  const std::unique_ptr<logCapture> second = replacing.get();
  EXPECT_EQ(first.messages(),
            (std::vector<std::string>{"for the first, one", "for the first, two"}));
  logInfo("for the second");
  EXPECT_EQ(second->messages(), std::vector<std::string>{"for the second"});
  EXPECT_EQ(first.messages().size(), 2u);
}

// How the process ends with lines still queued: std::exit (and a return from main) and logFatal
// wait for them while the sink writes, and end all the same, a moment later, when it is stuck.
// Run as a fresh process each (threadsafe death tests): a forked child would have no logger
// thread.
TEST(LogEnd, QueuedLinesGoOutBeforeTheProcessEndsAndAStuckSinkDelaysItOnlyBriefly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const logSink writing = [](logLevel level, std::string_view message, std::string_view) {
    // Slow, as a busy pipe is, so that lines are still queued when the end comes.
    std::this_thread::sleep_for(20ms);
    const std::string_view name = level == logLevel::error ? "error" : "not an error";
    platform::writeStandardError(std::string(name) + ": " + std::string(message) + "\n");
  };
  const logSink stuck = [](logLevel, std::string_view, std::string_view) {
    for (;;) std::this_thread::sleep_for(1h);
  };
  struct endCase {
    const char* name;
    const logSink* sink;
    bool fatal;
    int status;
    const char* output;  // what standard error must show (GoogleTest's simple regular expression)
  };
  const endCase cases[] = {
      {"exit, sink writing", &writing, false, 3, "not an error: line 9"},
      {"logFatal, sink writing", &writing, true, 1, "error: server failed: boom"},
      {"exit, sink stuck", &stuck, false, 3, ""},
      {"logFatal, sink stuck", &stuck, true, 1, ""},
  };
  for (const endCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          setLogSink(*c.sink);
          for (int i = 0; i < 10; ++i) logInfo("line " + std::to_string(i));
          if (c.fatal) logFatal("server failed: boom");
          std::exit(3);
        },
        testing::ExitedWithCode(c.status), c.output);
    // A stuck sink costs the exit its second of waiting, not for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

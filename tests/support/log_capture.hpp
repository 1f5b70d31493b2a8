#pragma once

// What the agent logs, as tests see it.
//
// logCapture takes over the logger's sink for its lifetime and keeps every message with its whole
// line; nothing reaches standard error meanwhile. standardErrorCapture is for the tests of the
// logger's default sink itself: it holds what the process writes to standard error. Both check
// lines with logLineMessage, the one place that knows the shape of a log line.
//
// The logger hands lines to its sink on a thread of its own: every reading of a capture first
// waits (flushLog) for what was logged before it to arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

// Long enough for any sink that writes at all; a capture read after it reads what has arrived.
inline void waitForLoggedLines() {
  flushLog(std::chrono::seconds(10));
}

// The message of a log line as the logger writes it, "YYYY/MM/DD HH:MM:SS message\n"; nullopt
// for a line of any other shape (no stamp, no newline at its end, a line break inside).
inline std::optional<std::string> logLineMessage(std::string_view line) {
  constexpr std::string_view stamp = "dddd/dd/dd dd:dd:dd ";
  if (line.size() <= stamp.size() || line.back() != '\n') return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return std::nullopt;
  }
  const std::string_view message = line.substr(stamp.size(), line.size() - stamp.size() - 1);
  if (message.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(message);
}

// The count of lines a "N log lines dropped" message says the logger had to drop (its queue
// full while the sink was slow); nullopt for any other message.
inline std::optional<std::size_t> droppedLogLines(const std::string& message) {
  static const std::regex shape(R"((\d+) log lines? dropped: the log could not be written)");
  std::smatch m;
  if (!std::regex_match(message, m, shape)) return std::nullopt;
  return std::stoul(m[1].str());
}

// Collects what is logged while it lives, then puts back the sink it replaced. Safe to read
// while other threads log.
class logCapture {
 public:
  logCapture()
      : previous_(setLogSink([this](logLevel level, std::string_view message,
                                    std::string_view line) { keep(level, message, line); })) {}
  ~logCapture() { setLogSink(std::move(previous_)); }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // The messages in the order they were logged, as the code under test wrote them.
  std::vector<std::string> messages() const {
    waitForLoggedLines();
    std::lock_guard lock(mu_);
    return messages_;
  }

  // The level each message was logged at, in the same order.
  std::vector<logLevel> levels() const {
    waitForLoggedLines();
    std::lock_guard lock(mu_);
    return levels_;
  }

  // The level of the first message equal to this one; nullopt when none was logged.
  std::optional<logLevel> levelOf(std::string_view message) const {
    waitForLoggedLines();
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i] == message) return levels_[i];
    }
    return std::nullopt;
  }

  // The whole lines, time stamp and newline included, as they would have reached standard error.
  std::vector<std::string> lines() const {
    waitForLoggedLines();
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Every line is "YYYY/MM/DD HH:MM:SS <its message>\n", and the logger never handed over a line
  // while another was still being taken: lines of concurrent tasks stay apart.
  testing::AssertionResult wellFormed() const {
    waitForLoggedLines();
    if (overlapped_) return testing::AssertionFailure() << "two lines were handed over at once";
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (logLineMessage(lines_[i]) != messages_[i]) {
        return testing::AssertionFailure() << "line " << i << " is not the stamped message \""
                                           << messages_[i] << "\": \"" << lines_[i] << "\"";
      }
    }
    return testing::AssertionSuccess();
  }

 private:
  void keep(logLevel level, std::string_view message, std::string_view line) {
    if (inSink_.fetch_add(1) != 0) overlapped_ = true;
    // A logger that failed to keep its lines apart would let another thread in here.
    std::this_thread::yield();
    {
      std::lock_guard lock(mu_);
      levels_.push_back(level);
      messages_.emplace_back(message);
      lines_.emplace_back(line);
    }
    inSink_.fetch_sub(1);
  }

  mutable std::mutex mu_;
  std::vector<logLevel> levels_;
  std::vector<std::string> messages_;
  std::vector<std::string> lines_;
  std::atomic<int> inSink_ = 0;
  std::atomic<bool> overlapped_ = false;
  // Declared last: the logger may call keep() as soon as the sink is installed, so everything
  // keep() uses must exist by then.
  logSink previous_;
};

// Holds what the process writes to standard error while it lives. Only one can exist at a time.
class standardErrorCapture {
 public:
  // Lines logged before it are written first, where standard error was.
  standardErrorCapture() {
    waitForLoggedLines();
    testing::internal::CaptureStderr();
  }
  ~standardErrorCapture() {
    if (!capturing_) return;
    waitForLoggedLines();
    testing::internal::GetCapturedStderr();
  }
  standardErrorCapture(const standardErrorCapture&) = delete;
  standardErrorCapture& operator=(const standardErrorCapture&) = delete;

  // Ends the capture and returns what was written, cut after each newline; a last piece without
  // one is kept as it is, so that it fails the line check.
  std::vector<std::string> lines() {
    waitForLoggedLines();
    std::string output;
    if (capturing_) output = testing::internal::GetCapturedStderr();
    capturing_ = false;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < output.size();) {
      const std::size_t end = output.find('\n', start);
      const std::size_t next = end == std::string::npos ? output.size() : end + 1;
      lines.push_back(output.substr(start, next - start));
      start = next;
    }
    return lines;
  }

 private:
  bool capturing_ = true;
};

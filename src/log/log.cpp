#include "log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "system/process.hpp"

std::string formatLogLine(const std::tm& t, std::string_view message) {
  char stamp[32];
  const int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(length) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(length)).append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

// The lock serialises writers, so a line is never split by another thread's line even when the
// system writes it in more than one piece.
struct logState {
  std::mutex mutex;
  logSink sink;
};

logState& state() {
  static logState instance;
  return instance;
}

void writeLine(logLevel level, std::string_view message) {
  const std::string line = formatLogLine(platform::localTime(std::time(nullptr)), message);
  logState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(level, message, line);
  } else {
    platform::writeStandardError(line);
  }
}

}  // namespace

void logInfo(std::string_view message) {
  writeLine(logLevel::information, message);
}

void logWarning(std::string_view message) {
  writeLine(logLevel::warning, message);
}

void logError(std::string_view message) {
  writeLine(logLevel::error, message);
}

void logFatal(std::string_view message) {
  writeLine(logLevel::error, message);
  std::_Exit(1);
}

logSink setLogSink(logSink sink) {
  logState& s = state();
  std::lock_guard lock(s.mutex);
  std::swap(s.sink, sink);
  return sink;
}

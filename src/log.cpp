#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform.hpp"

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

// Serialises writers, so a line is never split by another thread's line even when the
// system writes it in more than one piece.
std::mutex& stderrMutex() {
  static std::mutex mutex;
  return mutex;
}

void writeLine(std::string_view message) {
  const std::string line = formatLogLine(platform::localTime(std::time(nullptr)), message);
  std::lock_guard lock(stderrMutex());
  platform::writeStandardError(line);
}

}  // namespace

void logLine(std::string_view message) {
  writeLine(message);
}

void logFatal(std::string_view message) {
  writeLine(message);
  std::_Exit(1);
}

#include "http/memory_shortage.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "log/log.hpp"
#include "memory/memory_policy.hpp"

namespace {

constexpr auto logEvery = std::chrono::seconds(1);

struct shortageLog {
  std::mutex mutex;  // guards both fields
  std::chrono::steady_clock::time_point lastLine{};
  unsigned long skipped = 0;
};

// Writes line, with the count of lines left out since the last one, unless one went out less
// than logEvery ago.
void logAtMostEverySecond(shortageLog& s, const char* line) noexcept {
  unsigned long skipped = 0;
  {
    const std::lock_guard lock(s.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (s.lastLine != std::chrono::steady_clock::time_point{} && now - s.lastLine < logEvery) {
      ++s.skipped;
      return;
    }
    s.lastLine = now;
    skipped = s.skipped;
    s.skipped = 0;
  }
  try {
    std::string text = line;
    if (skipped > 0) text += " (" + std::to_string(skipped) + " more since the last line)";
    logWarning(text);
  } catch (...) {
    // No memory for the line either: the count goes on in the next one.
    const std::lock_guard lock(s.mutex);
    s.skipped += skipped + 1;
  }
}

}  // namespace

void connectionOutOfMemory() noexcept {
  static shortageLog state;
  logAtMostEverySecond(state, "http: connection closed: out of memory");
}

void connectionOverRequestBudget() noexcept {
  static shortageLog state;
  static const std::string line = "http: connection closed: requests in progress hold over " +
                                  std::to_string(requestBytesBudget >> 20) + " MiB";
  logAtMostEverySecond(state, line.c_str());
}

/*
 * Limits out-of-memory log lines to one a second across threads: under a lock each call either
 * adds to a shared count or claims the next line and takes that count, then writes unlocked.
 */
#include "http/memory_shortage.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "log/log.hpp"

namespace {

constexpr auto logEvery = std::chrono::seconds(1);

struct shortageLog {
  std::mutex mutex;  // guards both fields
  std::chrono::steady_clock::time_point lastLine{};
  unsigned long skipped = 0;
};

shortageLog& state() {
  static shortageLog instance;
  return instance;
}

}  // namespace

void connectionOutOfMemory() noexcept {
  shortageLog& s = state();
  unsigned long skipped = 0;
  {
    const std::lock_guard lock(s.mutex);
    const auto now = std::chrono::steady_clock::now();
    // A zero lastLine means no line yet. Calls at 0, 300, 600 and 1200 ms log, count, count, then
    // log "2 more".
    if (s.lastLine != std::chrono::steady_clock::time_point{} && now - s.lastLine < logEvery) {
      ++s.skipped;
      return;
    }
    s.lastLine = now;
    skipped = s.skipped;
    s.skipped = 0;
  }
  try {
    std::string line = "http: connection closed: out of memory";
    if (skipped > 0) line += " (" + std::to_string(skipped) + " more since the last line)";
    logWarning(line);
  } catch (...) {
    // No memory for the line either: the count goes on in the next one.
    const std::lock_guard lock(state().mutex);
    // Added, not assigned, since other threads may have counted meanwhile; the 1 is this call's
    // own unwritten line.
    s.skipped += skipped + 1;
  }
}

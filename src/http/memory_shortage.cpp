#include "http/memory_shortage.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "log/thinned_log.hpp"
#include "memory/memory_policy.hpp"

namespace {

struct shortageLog {
  std::mutex mutex;  // guards lines
  thinnedLog lines;
};

// Writes line, with the count of lines left out since the last one, unless one went out less
// than a second ago.
void logAtMostEverySecond(shortageLog& s, const char* line) noexcept {
  std::optional<std::uint64_t> skipped;
  {
    const std::lock_guard lock(s.mutex);
    skipped = s.lines.due(thinnedLog::clock::now());
  }
  if (!skipped) return;
  try {
    std::string text = line;
    if (*skipped > 0) text += " (" + std::to_string(*skipped) + " more since the last line)";
    logWarning(text);
  } catch (...) {
    // No memory for the line either: the count goes on in the next one.
    const std::lock_guard lock(s.mutex);
    s.lines.skipped += *skipped + 1;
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

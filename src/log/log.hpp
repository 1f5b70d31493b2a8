#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// The process-wide logger: every message becomes one line, "YYYY/MM/DD HH:MM:SS message" in
// local time, handed whole to the sink under one lock, so that lines from concurrent tasks never
// interleave. The sink is standard error unless another one is set.
//
// Each call site says how serious its message is. Standard error shows only the line; logs that
// keep a level beside the text (the Windows Event Log) use it.

// Failures of the agent are errors; failures it recovers from on its own, and configuration files
// it skipped, are warnings; everything else is information.
enum class logLevel { information, warning, error };

void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

// Writes the line as an error, then ends the process at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

// The line as it would be written for a given local time (used by the logger; exposed for tests).
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// Receives each message with its level and its whole line (stamp and newline included). Called
// under the logger's lock, one call at a time; it must not log itself.
using logSink =
    std::function<void(logLevel level, std::string_view message, std::string_view line)>;

// Replaces the sink; an empty one restores standard error. Returns the sink it replaced.
logSink setLogSink(logSink sink);

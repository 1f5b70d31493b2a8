#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// The process-wide logger: every message becomes one line, "YYYY/MM/DD HH:MM:SS message" in
// local time, handed whole to the sink under one lock, so that lines from concurrent tasks never
// interleave. The sink is standard error unless another one is set.

void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

// The line as it would be written for a given local time (used by logLine; exposed for tests).
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// Receives each message and its whole line (stamp and newline included). Called under the
// logger's lock, one call at a time; it must not log itself.
using logSink = std::function<void(std::string_view message, std::string_view line)>;

// Replaces the sink; an empty one restores standard error. Returns the sink it replaced.
logSink setLogSink(logSink sink);

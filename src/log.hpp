#pragma once

#include <string>
#include <string_view>

// The process-wide logger: every message becomes one line on standard error,
// "YYYY/MM/DD HH:MM:SS message", local time, written with one write so that lines from
// concurrent tasks never interleave.

void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

// The line as it would be written for a given local time (used by logLine; exposed for tests).
std::string formatLogLine(const struct tm& localTime, std::string_view message);

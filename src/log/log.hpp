#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// The process-wide logger: every message becomes one line, "YYYY/MM/DD HH:MM:SS message" in
// local time, stamped when it is logged. The sink is standard error unless another one is set.
//
// A log call never waits for the sink: it puts the line on a short queue that a thread of the
// logger's own hands to the sink, one line at a time and in order, so that a log nobody reads
// (a full pipe, a stalled collector) cannot hold up a serving thread or a reading. When the
// queue is full the line is dropped and counted, and once the sink takes lines again it gets
// one saying how many were lost. Lines still queued are written when the process exits
// normally (std::exit, or a return from main), for at most a second. When the system refuses
// the logger its thread, each call writes its line itself, as before.
//
// Each call site says how serious its message is. Standard error shows only the line; logs that
// keep a level beside the text (the Windows Event Log) use it.

// Failures of the agent are errors; failures it recovers from on its own, and configuration files
// it skipped, are warnings; everything else is information.
enum class logLevel { information, warning, error };

// Lines waiting for the sink, at most. Each is a sentence of the agent's own (a hundred bytes or
// so; a few KiB for the longest path a config line can name), so a full queue holds tens of KiB:
// room for a startup's lines and a burst of failures while the sink is briefly slow, and little
// held for a log nobody reads.
inline constexpr std::size_t logQueueCapacity = 256;

void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

// Logs the line as an error, waits a moment for it to be written (a second at most, so that a
// stalled log cannot keep the process alive), then ends the process at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

// The line as it would be written for a given local time (used by the logger; exposed for tests).
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// Lines dropped since the process started, because the sink did not take them in time.
std::uint64_t logLinesDropped();

// Waits until every line logged before the call has been handed to its sink, or until the
// time-out has passed; true when they all were.
bool flushLog(std::chrono::milliseconds timeout);

// Receives each message with its level and its whole line (stamp and newline included). Called
// on the logger's own thread, one call at a time; it must neither log nor set a sink itself.
using logSink =
    std::function<void(logLevel level, std::string_view message, std::string_view line)>;

// Replaces the sink for the lines logged from now on; an empty one restores standard error.
// Returns the sink it replaced, once every line logged for that one has reached it: the caller
// may then end what it writes to. That wait has no time-out (a sink that never returns holds it
// for ever); replacing standard error never waits.
logSink setLogSink(logSink sink);

#include "log/log.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// How long the end of the process waits for queued lines: a sink that writes at all takes
// microseconds a line (an Event Log report, milliseconds), and a stalled one must not keep a
// stopping process alive.
constexpr std::chrono::milliseconds exitFlushTimeout{1000};

// A sink shared by the lines logged for it; null stands for standard error.
using sharedSink = std::shared_ptr<const logSink>;

struct queuedLine {
  logLevel level;
  std::string message;
  std::string line;
  sharedSink sink;  // the one current when the line was logged
};

// Who writes lines: nobody yet (until the first one is logged), the logger's thread, or, when the
// system would not start that thread, each caller itself.
enum class writerMode { notStarted, thread, caller };

struct logState {
  // Guards every member below. Never held while the thread calls a sink, so that a log call
  // waits for nothing but this; held across the call in caller mode, where it keeps the lines
  // of concurrent callers apart.
  std::mutex mutex;
  // The thread sleeps here while there is nothing to write.
  std::condition_variable work;
  // flushLog and setLogSink wait here for the thread to finish lines.
  std::condition_variable progress;
  writerMode mode = writerMode::notStarted;
  sharedSink sink;
  std::deque<queuedLine> queue;
  // Lines refused for want of room since the last notice: the next entry queued is the notice.
  std::size_t dropped = 0;
  std::uint64_t droppedEver = 0;  // for the agent's own figures
  // Entries ever queued (lines and dropped-line notices), and those the thread has finished.
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
};

// Never destroyed: the thread may still sleep on the condition variable, or be stuck writing to
// a stalled pipe, while the process ends, and must not find its state gone.
logState& state() {
  static logState& instance = *new logState;
  return instance;
}

void deliver(const logSink* sink, logLevel level, std::string_view message, std::string_view line) {
  if (sink != nullptr) {
    (*sink)(level, message, line);
  } else {
    platform::writeStandardError(line);
  }
}

std::string droppedLinesMessage(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " log line" : " log lines") +
         " dropped: the log could not be written";
}

// Caller holds the lock.
void push(logState& s, logLevel level, std::string message, std::string line) {
  s.queue.push_back({level, std::move(message), std::move(line), s.sink});
  ++s.queued;
  s.work.notify_one();
}

// Turns the count of dropped lines into the line that says so, queued where the lines were lost:
// after those logged before them, before any logged after. Caller holds the lock.
void queueDroppedNotice(logState& s) {
  std::string message = droppedLinesMessage(s.dropped);
  std::string line = formatLogLine(platform::localTime(std::time(nullptr)), message);
  s.dropped = 0;
  push(s, logLevel::warning, std::move(message), std::move(line));
}

// Caller holds the lock.
void enqueue(logState& s, logLevel level, std::string message, std::string line) {
  if (s.dropped > 0 && s.queue.size() < logQueueCapacity) queueDroppedNotice(s);
  if (s.queue.size() >= logQueueCapacity) {
    ++s.dropped;
    ++s.droppedEver;
    return;
  }
  push(s, level, std::move(message), std::move(line));
}

// The thread's whole life: one line at a time, taken out under the lock, written without it.
void writeQueued(logState& s) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] { return !s.queue.empty() || s.dropped > 0; });
    // Lines were dropped and everything before them is out: say so now, not at the next line.
    if (s.queue.empty()) queueDroppedNotice(s);
    {
      const queuedLine next = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      deliver(next.sink.get(), next.level, next.message, next.line);
    }
    // Counted only once the line, and its hold on the sink, are gone: a sink being replaced
    // is no longer used by the time setLogSink returns it.
    lock.lock();
    ++s.written;
    s.progress.notify_all();
  }
}

// The count of written entries at which every line logged so far is out, the notice owed for
// lines already dropped included (it is the next entry queued). Caller holds the lock.
std::uint64_t everythingQueued(const logState& s) {
  return s.queued + (s.dropped > 0 ? 1 : 0);
}

void flushAtExit() {
  flushLog(exitFlushTimeout);
}

// Caller holds the lock.
void startWriter(logState& s) {
  try {
    std::thread(writeQueued, std::ref(s)).detach();
  } catch (const std::system_error&) {
    s.mode = writerMode::caller;
    return;
  }
  s.mode = writerMode::thread;
  // Runs on std::exit and on a return from main, before the process ends; not on _Exit.
  std::atexit(flushAtExit);
}

void writeLine(logLevel level, std::string_view message) {
  // Stamped now, however long the line then waits; made before the lock is taken, so that
  // callers hold it only to queue.
  std::string line = formatLogLine(platform::localTime(std::time(nullptr)), message);
  std::string text(message);
  logState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.mode == writerMode::notStarted) startWriter(s);
  if (s.mode == writerMode::caller) {
    deliver(s.sink.get(), level, text, line);
    return;
  }
  enqueue(s, level, std::move(text), std::move(line));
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
  flushLog(exitFlushTimeout);
  std::_Exit(1);
}

std::uint64_t logLinesDropped() {
  logState& s = state();
  const std::lock_guard lock(s.mutex);
  return s.droppedEver;
}

bool flushLog(std::chrono::milliseconds timeout) {
  logState& s = state();
  std::unique_lock lock(s.mutex);
  if (s.mode != writerMode::thread) return true;
  const std::uint64_t target = everythingQueued(s);
  return s.progress.wait_for(lock, timeout, [&] { return s.written >= target; });
}

logSink setLogSink(logSink sink) {
  logState& s = state();
  std::unique_lock lock(s.mutex);
  const sharedSink replaced =
      std::exchange(s.sink, sink ? std::make_shared<const logSink>(std::move(sink)) : sharedSink{});
  if (replaced == nullptr) return {};
  // The lines logged for the replaced sink are queued before any for the new one.
  const std::uint64_t target = s.queued;
  if (s.mode == writerMode::thread) s.progress.wait(lock, [&] { return s.written >= target; });
  return *replaced;
}

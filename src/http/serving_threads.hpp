#pragma once

// The threads that serve: N threads running one io_context, and a standby thread that serves
// beside them only while they are held up. The serving-progress counters let the standby tell a
// held-up server from an idle one without waking it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/error.hpp"

// Whether a standby thread serves beside the serving threads while they are held up.
enum class standby : bool { off, on };

// What the serving threads are doing: how many of them are answering requests, and how many
// times they finished; and the standby's wake-up.
struct servingProgress {
  std::atomic<unsigned> answering{0};
  std::atomic<std::uint64_t> finished{0};
  // Set while the standby sleeps its long idle look; the first answer after that wakes it, so
  // that it looks again soon (a reading that hangs at once is noticed as quickly as one that
  // hangs under load). Read without the lock on every answer; changed under it.
  std::atomic<bool> standbyIdle{false};
  std::mutex mutex;  // guards ended, and the changes of standbyIdle
  std::condition_variable wake;
  bool ended = false;  // serving is over: the standby ends

  // Called by a serving thread that begins to answer while the standby sleeps its idle look.
  void wakeStandby();
};

// True on the standby thread only.
extern thread_local constinit bool onStandbyThread;

// Runs answer() counted in progress as a serving thread answering requests. Answering runs the
// routes' handlers, the one place where a reading can be slow; the standby's own answering does
// not count.
template <class Answer>
auto answerCounted(servingProgress& progress, Answer&& answer) {
  if (onStandbyThread) return answer();
  if (progress.standbyIdle.load(std::memory_order_relaxed)) progress.wakeStandby();
  progress.answering.fetch_add(1, std::memory_order_relaxed);
  auto result = answer();
  progress.finished.fetch_add(1, std::memory_order_relaxed);
  progress.answering.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

// Runs ioc on `threads` threads (the caller's included) until it stops. standby::on adds a thread
// that serves beside them only while one of them has been answering a request for 20 ms and
// none has finished one (held up by a reading the system is slow to answer).
// Fails, having stopped and joined the threads it started, when the system refuses a thread.
Result<void> runServingThreads(boost::asio::io_context& ioc, unsigned threads, standby withStandby,
                               servingProgress& progress);

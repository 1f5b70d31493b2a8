#include "http/serving_threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

thread_local constinit bool onStandbyThread = false;

namespace {

// How long the serving threads may be away from the queue before the standby thread serves
// beside them: long enough that a busy moment never calls it in, short enough that new
// connections do not wait long behind a reading the system is slow to answer.
constexpr auto standbyAfter = 200ms;
// How often the standby looks while no request was being answered at its last look: each look
// wakes it, and the agent spends most of its life idle.
constexpr auto standbyIdleLook = 500ms;

// Tells the standby to end, once the serving threads have returned.
struct standbyEnd {
  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;
};

// The standby thread: every standbyAfter it looks whether a serving thread is answering a
// request and none has finished one since the last look; while that lasts, it serves beside
// them, so that a reading that is slow to answer does not hold up everyone else. Looking wakes
// nobody: an idle server stays asleep.
void standBy(boost::asio::io_context& ioc, const servingProgress& progress, standbyEnd& end) {
  onStandbyThread = true;
  bool helping = false;
  bool answering = false;
  for (;;) {
    const auto finished = progress.finished.load(std::memory_order_relaxed);
    if (helping) {
      ioc.run_for(standbyAfter);
    } else {
      std::unique_lock lock(end.mutex);
      const auto look = answering ? standbyAfter : standbyIdleLook;
      if (end.wake.wait_for(lock, look, [&end] { return end.ended; })) return;
    }
    if (ioc.stopped()) return;
    answering = progress.answering.load(std::memory_order_relaxed) > 0;
    helping = answering && progress.finished.load(std::memory_order_relaxed) == finished;
  }
}

}  // namespace

void runServingThreads(boost::asio::io_context& ioc, unsigned threads, bool withStandby,
                       servingProgress& progress) {
  standbyEnd end;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
    workers.emplace_back([&ioc] { ioc.run(); });
  }
  if (withStandby) {
    workers.emplace_back([&] { standBy(ioc, progress, end); });
  }
  ioc.run();
  {
    // The io_context only stops when the server stops.
    std::lock_guard lock(end.mutex);
    end.ended = true;
  }
  end.wake.notify_all();
  for (auto& worker : workers) worker.join();
}

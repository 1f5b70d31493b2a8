#include "http/serving_threads.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/memory_shortage.hpp"

using namespace std::chrono_literals;

thread_local constinit bool onStandbyThread = false;

namespace {

// How long the serving threads may be away from the queue before the standby thread serves
// beside them: a reading normally takes microseconds, so this is long enough that a busy moment
// never calls it in, and short enough that new connections and requests that need no reading
// hardly notice a reading the system is slow to answer (a look every 20 ms while requests are
// answered costs nothing measurable).
constexpr auto standbyAfter = 20ms;
// How often the standby looks while no request was being answered at its last look: each look
// wakes it, and the agent spends most of its life idle.
constexpr auto standbyIdleLook = 500ms;

// The standby thread: every standbyAfter it looks whether a serving thread is answering a
// request and none has finished one since the last look; then it serves beside them, so that a
// reading that is slow to answer does not hold up everyone else, and goes on serving for as long
// as a serving thread is answering at its looks (a drive that stays slow). Looking wakes nobody:
// an idle server stays asleep, looked at every standbyIdleLook, until a request comes.
void standBy(boost::asio::io_context& ioc, servingProgress& progress) {
  onStandbyThread = true;
  bool helping = false;
  bool busy = false;  // requests were answered, or being answered, at the last look
  for (;;) {
    const auto finished = progress.finished.load(std::memory_order_relaxed);
    if (helping) {
      try {
        ioc.run_for(standbyAfter);
      } catch (const std::bad_alloc&) {
        connectionOutOfMemory();
      }
      // What the standby's last handlers queued to run next on its own thread (a connection's
      // continuation) Asio moves to the shared queue without waking anyone: the standby has left,
      // and a serving thread waiting for events would not see it until its next event, which
      // may never come. Posted from outside, a no-op wakes one to take it.
      boost::asio::post(ioc, [] {});
    } else if (busy) {
      std::unique_lock lock(progress.mutex);
      if (progress.wake.wait_for(lock, standbyAfter, [&] { return progress.ended; })) return;
    } else {
      std::unique_lock lock(progress.mutex);
      progress.standbyIdle = true;
      progress.wake.wait_for(lock, standbyIdleLook,
                             [&] { return progress.ended || !progress.standbyIdle; });
      if (progress.ended) return;
      if (!progress.standbyIdle) {
        busy = true;  // a request came: the next look is a short one away
        continue;
      }
      progress.standbyIdle = false;
    }
    if (ioc.stopped()) return;
    const bool answering = progress.answering.load(std::memory_order_relaxed) > 0;
    const bool moved = progress.finished.load(std::memory_order_relaxed) != finished;
    helping = answering && (helping || !moved);
    busy = answering || moved;
  }
}

// Runs ioc until it stops. A handler that memory ran out in, and that did not handle that itself
// (a connection's handlers close their connection), is dropped and serving goes on: Asio lets
// run() be called again after a handler threw.
void serveSurvivingShortages(boost::asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::bad_alloc&) {
      connectionOutOfMemory();
    }
  }
}

}  // namespace

void servingProgress::wakeStandby() {
  {
    std::lock_guard lock(mutex);
    if (!standbyIdle) return;
    standbyIdle = false;
  }
  wake.notify_one();
}

Result<void> runServingThreads(boost::asio::io_context& ioc, unsigned threads, standby withStandby,
                               servingProgress& progress) {
  {
    std::lock_guard lock(progress.mutex);
    progress.ended = false;
  }
  std::vector<std::thread> workers;
  const auto endAll = [&] {
    {
      std::lock_guard lock(progress.mutex);
      progress.ended = true;
    }
    progress.wake.notify_all();
    for (auto& worker : workers) worker.join();
  };
  // A thread the system refuses (a process limit, no memory for its stack) ends serving with
  // the reason, the threads already started stopped and joined.
  try {
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
      workers.emplace_back([&ioc] { serveSurvivingShortages(ioc); });
    }
    if (withStandby == standby::on) {
      workers.emplace_back([&] { standBy(ioc, progress); });
    }
  } catch (const std::system_error& e) {
    ioc.stop();
    endAll();
    return fail(std::string("cannot start a serving thread: ") + e.what());
  }
  serveSurvivingShortages(ioc);
  endAll();  // the io_context only stops when the server stops
  return {};
}

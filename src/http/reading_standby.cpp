#include "http/reading_standby.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "http/memory_shortage.hpp"
#include "http/serving_threads.hpp"

using namespace std::chrono_literals;

namespace {

// How long a reading place may be held before the standby serves beside the serving threads: a
// reading normally takes microseconds, so this is long enough that a busy moment never calls it
// in, and short enough that new connections and requests that need no reading hardly notice a
// reading the system is slow to answer (a look every 20 ms while readings are taken costs
// nothing measurable).
constexpr auto standbyAfter = 20ms;
// How often the standby looks while no place was held or taken at its last look: each look
// wakes it, and the agent spends most of its life idle. The first place taken after that wakes
// it, so that a reading that hangs at once is noticed as quickly as one that hangs under load.
constexpr auto standbyIdleLook = 500ms;

// Every standbyAfter while readings are taken, it looks whether a place has been held for
// standbyAfter; then it serves beside the serving threads, so that a reading that is slow to
// answer does not hold up everyone else, and goes on serving for as long as a place is held at
// its looks (a drive that stays slow).
//
// Its own readings need no exception: it looks only between its spells of serving, when a
// reading it ran has given its place back, so a place held at a look is always one that holds
// a serving thread (or one handed over and waiting for a thread to take it up). And a reading
// that hangs on the standby itself still leaves a serving thread free: the places are one fewer
// than the threads, the standby included.
void standBy(boost::asio::io_context& ioc, readingGate& readings) {
  bool helping = false;
  bool busy = false;  // a place was held, or taken, at the last look
  auto seen = readings.look(readingGate::clock::now());
  for (;;) {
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
    } else if (!readings.sleepWatching(busy ? standbyAfter : standbyIdleLook, !busy, seen.taken)) {
      return;
    }
    if (ioc.stopped()) return;
    const auto last = seen;
    seen = readings.look(readingGate::clock::now());
    helping = seen.held && (helping || seen.longest >= standbyAfter);
    busy = seen.held || seen.taken != last.taken;
  }
}

}  // namespace

Result<void> serveWithReadingStandby(boost::asio::io_context& ioc, unsigned threads,
                                     readingGate& readings) {
  std::thread watcher;
  try {
    watcher = std::thread([&] { standBy(ioc, readings); });
  } catch (const std::system_error& e) {
    ioc.stop();
    return fail(std::string("cannot start a serving thread: ") + e.what());
  }
  auto served = runServingThreads(ioc, threads);
  readings.endWatching();  // the io_context only stops when the server stops
  watcher.join();
  return served;
}

// When the heap's free memory and the connections' spares go back to the system: at each fall
// of the connections open to a quarter of a peak of many, and at the close of the last one after
// such a fall, on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "memory/memory_policy.hpp"
#include "system/memory.hpp"

namespace {

struct givingBack {
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peak{0};
  std::mutex mutex;  // guards due
  std::condition_variable_any wake;
  bool due = false;                    // a fall from a peak has not been given back yet
  std::atomic<bool> untilNone{false};  // a fall was given back: the last close gives back too
  std::atomic<std::size_t> given{0};   // give-backs done, for the tests
};

givingBack& theGivingBack() {
  static givingBack instance;
  return instance;
}

void giveBackWhenDue(std::stop_token stop) {
  givingBack& state = theGivingBack();
  std::unique_lock lock(state.mutex);
  while (state.wake.wait(lock, stop, [&] { return state.due; })) {
    state.due = false;
    lock.unlock();
    releaseConnectionSpares();
    platform::releaseFreeMemory();
    state.given.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace

void prepareHeap() {
  platform::prepareHeapForServing();
}

void connectionOpened() noexcept {
  givingBack& state = theGivingBack();
  const std::size_t open = state.open.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = state.peak.load(std::memory_order_relaxed);
  while (open > peak && !state.peak.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
  }
}

void connectionClosed() noexcept {
  givingBack& state = theGivingBack();
  const std::size_t open = state.open.fetch_sub(1, std::memory_order_relaxed) - 1;
  const std::size_t peak = state.peak.load(std::memory_order_relaxed);
  // Read before it is cleared: a probe's close nearly always leaves none open.
  const bool lastOfACrowd = open == 0 && state.untilNone.load(std::memory_order_relaxed) &&
                            state.untilNone.exchange(false, std::memory_order_relaxed);
  if (!lastOfACrowd) {
    if (peak < manyConnections || open * 4 > peak) return;
    // Another close may have taken this fall already, or connections come since.
    std::size_t seen = peak;
    if (!state.peak.compare_exchange_strong(seen, open, std::memory_order_relaxed)) return;
    state.untilNone.store(open > 0, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(state.mutex);
    state.due = true;
  }
  state.wake.notify_one();
}

std::size_t memoryGivenBack() {
  return theGivingBack().given.load(std::memory_order_relaxed);
}

Result<std::jthread> startGivingBackMemory() {
  try {
    return std::jthread(giveBackWhenDue);
  } catch (const std::system_error& e) {
    return failWith(makeSystemError(e.code(), e.what()));
  }
}

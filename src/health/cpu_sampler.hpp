#pragma once

// The system-wide CPU busy percentage over the last sampling interval. A background task reads
// the cumulative CPU times once per interval and stores the busy share between two readings;
// requests only read the stored value, so they never wait for a measurement.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/error.hpp"
#include "health/readings.hpp"
#include "system/operations.hpp"

// The busy percentage between two readings, 0 to 100, truncated; nullopt when nothing can be
// worked out: no previous reading, or no time passed between the two.
std::optional<std::int64_t> cpuPercentBetween(cpuTimes previous, cpuTimes current);

// What the sampling task keeps from one tick to the next: the last good reading, or zeros after
// a failed initial reading.
struct samplingState {
  cpuTimes previous;
};

// The state after the initial reading.
samplingState samplingStart(const Result<cpuTimes>& initial);

// One tick: takes this tick's reading into the state and returns the percentage to store,
// when one was worked out. A failed reading changes nothing.
std::optional<std::int64_t> samplingTick(samplingState& state, const Result<cpuTimes>& reading);

// Ticks fall due at start + k * interval for k = 1, 2, ... Given the due time of the last tick
// handled (start before the first), the due time of the next one to handle. A result at or
// before now means a tick is already waiting: handle it at once. However many ticks fell due
// while the task was busy, only one waits; the others are dropped, so the tick after it is
// the next whole interval after now, never a burst. interval must be positive.
std::chrono::steady_clock::time_point nextTickDue(std::chrono::steady_clock::time_point start,
                                                  std::chrono::nanoseconds interval,
                                                  std::chrono::steady_clock::time_point lastDue,
                                                  std::chrono::steady_clock::time_point now);

class cpuSampler {
 public:
  explicit cpuSampler(systemOperations& ops) : ops_(ops) {}
  // Stops the sampling task and waits for it. Production keeps its sampler for the life of
  // the process; tests use this so that no task outlives its fake operations.
  ~cpuSampler();
  cpuSampler(const cpuSampler&) = delete;
  cpuSampler& operator=(const cpuSampler&) = delete;

  // Starts the sampling task and returns at once. Fails for a non-positive interval, for a
  // second call, and when the system cannot start a thread.
  Result<void> start(std::chrono::nanoseconds interval);

  // The last computed percentage; 0 until the first one.
  std::int64_t get() const;

 private:
  void run(std::chrono::nanoseconds interval);
  // Waits until the given time; false when the sampler is stopping.
  bool sleepUntil(std::chrono::steady_clock::time_point when);

  systemOperations& ops_;

  mutable std::shared_mutex mu_;
  std::int64_t percent_ = 0;

  std::mutex stopMu_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread task_;
};

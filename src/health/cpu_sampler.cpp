#include "health/cpu_sampler.hpp"

#include <string>
#include <system_error>

#include "log/log.hpp"

std::optional<std::int64_t> cpuPercentBetween(cpuTimes previous, cpuTimes current) {
  // A zero previous sample is the placeholder for a failed initial reading, not a reading.
  if (previous.total == 0 && previous.idle == 0) return std::nullopt;
  // Cumulative times never go back; if they seem to, the interval cannot be measured, and the
  // unsigned difference would otherwise read as an interval of almost 2^64 units.
  if (current.total < previous.total) return std::nullopt;
  const std::uint64_t totalDelta = current.total - previous.total;
  const std::uint64_t idleDelta = current.idle - previous.idle;
  if (totalDelta == 0) return std::nullopt;
  // Kernel time includes idle time, so idle cannot grow faster than the total. If the counters
  // say it did, they show no busy time at all: 0, rather than letting the unsigned busy value
  // wrap around to a huge number that would read as 100.
  if (idleDelta > totalDelta) return 0;
  const std::uint64_t busy = totalDelta - idleDelta;
  const auto pct =
      static_cast<std::int64_t>(static_cast<double>(busy) / static_cast<double>(totalDelta) * 100);
  if (pct < 0) return 0;
  if (pct > 100) return 100;
  return pct;
}

samplingState samplingStart(const Result<cpuTimes>& initial) {
  return {initial ? *initial : cpuTimes{}};
}

std::optional<std::int64_t> samplingTick(samplingState& state, const Result<cpuTimes>& reading) {
  if (!reading) return std::nullopt;
  const auto percent = cpuPercentBetween(state.previous, *reading);
  state.previous = *reading;
  return percent;
}

std::chrono::steady_clock::time_point nextTickDue(std::chrono::steady_clock::time_point start,
                                                  std::chrono::nanoseconds interval,
                                                  std::chrono::steady_clock::time_point lastDue,
                                                  std::chrono::steady_clock::time_point now) {
  // The latest tick that has fallen due by now; if it is newer than the last one handled, it is
  // the one waiting, and those between them were dropped.
  const auto passed = now > start ? (now - start) / interval : 0;
  const auto latest = start + passed * interval;
  if (latest > lastDue) return latest;
  return lastDue + interval;
}

cpuSampler::~cpuSampler() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  if (task_.joinable()) task_.join();
}

Result<void> cpuSampler::start(std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return fail("cpu sampler: the interval must be positive");
  }
  if (task_.joinable()) return fail("cpu sampler: already started");
  try {
    task_ = std::thread([this, interval] { run(interval); });
  } catch (const std::system_error& e) {
    return fail(std::string("cpu sampler: cannot start its task: ") + e.what());
  }
  return {};
}

std::int64_t cpuSampler::get() const {
  std::shared_lock lock(mu_);
  return percent_;
}

bool cpuSampler::sleepUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(stopMu_);
  return !stopSignal_.wait_until(lock, when, [this] { return stopping_; });
}

void cpuSampler::run(std::chrono::nanoseconds interval) {
  const auto initial = readCPUTimes(ops_);
  if (!initial) logWarning("cpu sampler: initial read failed: " + initial.error().text());
  samplingState state = samplingStart(initial);

  const auto start = std::chrono::steady_clock::now();
  auto due = start;
  for (;;) {
    due = nextTickDue(start, interval, due, std::chrono::steady_clock::now());
    if (!sleepUntil(due)) return;

    const auto reading = readCPUTimes(ops_);
    if (!reading) logWarning("cpu sampler: read failed: " + reading.error().text());
    if (const auto computed = samplingTick(state, reading)) {
      std::unique_lock lock(mu_);
      percent_ = *computed;
    }
  }
}

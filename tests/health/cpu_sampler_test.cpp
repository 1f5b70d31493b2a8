/*
 * Checks how CPU load is worked out from successive total and idle counters, and how a background
 * task does so on a timer. The arithmetic, the sampling steps and the tick schedule are first
 * tried as plain functions over tables, with no thread or clock. The sampler itself then runs on
 * scripted readings numbered by call, so each expected value and log line follows from the script.
 * Log checks come after the sampler's scope has ended, when its task can add nothing more.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "health/cpu_sampler.hpp"
#include "support/forwarding_operations.hpp"
#include "support/log_capture.hpp"
#include "system/error_codes.hpp"

using namespace std::chrono_literals;

namespace {

Result<cpuTimes> good(std::uint64_t total, std::uint64_t idle) {
  return cpuTimes{total, idle};
}
Result<cpuTimes> failed() {
  return fail("GetSystemTimes failed");
}

// Drives the task's steps over a sequence of readings: the initial one, then one per tick.
// Returns what get() would report after each tick.
std::vector<std::int64_t> reportedAfterEachTick(const Result<cpuTimes>& initial,
                                                const std::vector<Result<cpuTimes>>& ticks) {
  samplingState state = samplingStart(initial);
  // Starts at 0, which is also what the sampler reports before its first computation.
  std::int64_t stored = 0;
  std::vector<std::int64_t> reported;
  for (const auto& reading : ticks) {
    // The condition asks whether there is a result, not whether it is nonzero: a computed 0
    // replaces the stored value, while no result keeps it.
    if (const auto computed = samplingTick(state, reading)) stored = *computed;
    reported.push_back(stored);
  }
  return reported;
}

// One row: ticks and reported must have the same length, as each tick yields one reported value.
struct sequenceCase {
  const char* name;
  Result<cpuTimes> initial;
  std::vector<Result<cpuTimes>> ticks;
  std::vector<std::int64_t> reported;
};

// In the first row the total grows by 1000 and idle by 750, so 250 of 1000 is busy: 25. Next the
// total grows by 2000 and idle by 500: 75. After a failed reading the span reaches back to the
// last good one: from 2000/1000 to 4000/1100 is 1900 busy of 2000, so 95. The truncation row pins
// floating-point behaviour: 0.29 times 100 falls just below 29 in doubles and gives 28.
TEST(CpuSamplerSteps, SequencesOfReadings) {
  const std::vector<sequenceCase> cases = {
      {"a good reading gives the busy share since the previous one",
       good(1000, 500),
       {good(2000, 1250), good(4000, 1750)},
       {25, 75}},
      {"failed initial reading: the first tick only sets the previous sample",
       failed(),
       {good(1000, 400), good(2000, 900)},
       {0, 50}},
      {"readings that keep failing leave 0", failed(), {failed(), failed()}, {0, 0}},
      {"zero total delta keeps the value, and the next tick measures from that reading",
       good(1000, 500),
       {good(2000, 1250), good(2000, 1250), good(2000, 1300), good(3000, 1400)},
       {25, 25, 25, 90}},
      {"a failed reading between good ones: the next spans back to the last good sample",
       good(1000, 500),
       {good(2000, 1000), failed(), good(4000, 1100)},
       {50, 50, 95}},
      {"fully busy then fully idle",
       good(1000, 500),
       {good(2000, 500), good(3000, 1500)},
       {100, 0}},
      {"29, 57 and 58 percent truncate to 28, 56 and 57",
       good(100, 100),
       {good(200, 171), good(300, 214), good(400, 256)},
       {28, 56, 57}},
      {"idle growing faster than the total counts as no busy time",
       good(1000, 500),
       {good(2000, 750), good(3000, 1900), good(4000, 2400)},
       {75, 0, 50}},
      {"a total that goes back measures nothing, and the next tick measures from it",
       good(2000, 500),
       {good(3000, 750), good(1000, 400), good(2000, 900)},
       {75, 75, 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportedAfterEachTick(c.initial, c.ticks), c.reported) << c.name;
  }
}

// The deltas are unsigned and wrap. Idle going from top to 0 is a delta of 1, not a huge fall, so
// nearly all the time is busy, and the share is too close to 1 for a double to tell apart: 100,
// not 99. Idle going from 3 to 1 wraps to almost the whole range, more than the total delta of 5,
// which leaves no busy time.
TEST(CpuSamplerSteps, CountersAtTheEdgesOfTheirRange) {
  constexpr std::uint64_t top = ~std::uint64_t{0};
  struct edgeCase {
    const char* name;
    cpuTimes previous, current;
    // Empty means nothing could be measured, which callers must keep apart from a measured 0.
    std::optional<std::int64_t> percent;
  };
  const std::vector<edgeCase> cases = {
      {"a huge busy delta", {1, 1}, {top, 2}, 100},
      {"idle wrapping past the top still counts as a delta", {1, top}, {top, 0}, 100},
      {"idle going back makes the idle delta wrap: no busy time", {top - 5, 3}, {top, 1}, 0},
      {"idle delta of the whole range over a tiny total", {5, 5}, {6, top}, 0},
      {"zero total delta at the top", {top, top}, {top, 0}, std::nullopt},
      {"a zero previous sample is no sample", {0, 0}, {top, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpuPercentBetween(c.previous, c.current), c.percent) << c.name;
  }
}

// Each row fits one rule: the next tick is the later of lastDue + 1 and now rounded down to a
// whole interval. With lastDue 1 and now 4.5, ticks 2 and 3 are dropped and tick 4 is handled
// late.
TEST(CpuSamplerTicker, NextDueTick) {
  using clock = std::chrono::steady_clock;
  // Away from the clock's epoch, so a schedule counted from zero instead of from start would not
  // pass by luck.
  const clock::time_point start{100s};
  const std::chrono::nanoseconds interval = 20ms;
  // Turns a count of intervals into a time point: 1.4 is 28 ms after start. The cast is needed
  // because multiplying by a double gives a duration that does not convert to whole nanoseconds by
  // itself.
  const auto at = [&](double intervals) {
    return start + std::chrono::duration_cast<std::chrono::nanoseconds>(intervals * interval);
  };
  struct dueCase {
    const char* name;
    // All three are in intervals since start, not in milliseconds.
    double lastDue, now, next;
  };
  const std::vector<dueCase> cases = {
      {"the first tick is one interval after the start", 0, 0, 1},
      {"waiting for the first tick", 0, 0.3, 1},
      {"a tick exactly due is handled now", 0, 1, 1},
      {"ticks stay on whole intervals after a short task", 1, 1.4, 2},
      {"late for the first tick: it is waiting", 0, 1.5, 1},
      {"a long stall leaves one tick waiting and drops the rest", 1, 4.5, 4},
      {"after the waiting tick comes the next whole interval, not a burst", 4, 4.6, 5},
      {"a tick that fell due while handling the waiting one waits too", 4, 5.1, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTickDue(start, interval, at(c.lastDue), at(c.now)), at(c.next)) << c.name;
  }
}

// GetSystemTimes answered from a function of the call number (0 for the initial reading):
// a reading, or a failure with the given last-error code. The sampler asks for nothing else;
// the other operations stay the host's.
struct scriptedReading {
  std::optional<cpuTimes> times;
  std::uint32_t lastError = 0;
};

// The script runs with the lock held, so it must not call calls(), which takes the same
// non-recursive mutex.
class scriptedSystemTimes final : public forwardingOperations {
 public:
  explicit scriptedSystemTimes(std::function<scriptedReading(int)> script)
      : script_(std::move(script)) {}

  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  systemCall<bool> getSystemTimes(filetime& idle, filetime& kernel, filetime& user) override {
    std::lock_guard lock(mu_);
    // The script sees the number before it is raised, so the initial reading is call 0. Failed
    // readings are counted as well.
    const scriptedReading reading = script_(calls_++);
    if (!reading.times) return {false, reading.lastError};
    // Kernel time includes idle time; split the busy time between kernel and user.
    const std::uint64_t busy = reading.times->total - reading.times->idle;
    idle = filetimeFrom(reading.times->idle);
    // Halving loses the odd unit, so user takes the remainder and kernel plus user is again the
    // total. Total 1000 with idle 499 gives busy 501, kernel 749 and user 251.
    kernel = filetimeFrom(reading.times->idle + busy / 2);
    user = filetimeFrom(busy - busy / 2);
    return {true, 0};
  }

 private:
  // Guards the count, which the sampler's task raises while the test thread reads it.
  std::mutex mu_;
  int calls_ = 0;
  std::function<scriptedReading(int)> script_;
};

// Polls until the condition holds. The limit only bounds a failing run; a passing one returns
// within about a millisecond of success.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CpuSampler, ReportsZeroUntilTheFirstComputation) {
  // Both counters grow steadily, so a tick that did compute would give 50 and be told apart from
  // the initial 0.
  scriptedSystemTimes ops([](int call) {
    return scriptedReading{cpuTimes{1000u * (call + 1), 500u * (call + 1)}};
  });
  cpuSampler sampler(ops);
  EXPECT_EQ(sampler.get(), 0);
  ASSERT_TRUE(sampler.start(1h).has_value());
  // The reading is made in the background, so get() is checked only once it is known to have been
  // asked for.
  ASSERT_TRUE(waitFor([&] { return ops.calls() >= 1; }, 10s));
  EXPECT_EQ(sampler.get(), 0);
  EXPECT_EQ(ops.calls(), 1);
  // The destructor wakes the task from its hour-long wait.
}

TEST(CpuSampler, StartRejectsBadUse) {
  scriptedSystemTimes ops([](int) { return scriptedReading{std::nullopt, 0}; });
  const logCapture log;
  {
    cpuSampler sampler(ops);
    // A refused interval must not count as a start: no reading is made, and the later start with a
    // valid interval still succeeds.
    EXPECT_FALSE(sampler.start(0s).has_value());
    EXPECT_FALSE(sampler.start(-1s).has_value());
    EXPECT_EQ(ops.calls(), 0);
    EXPECT_TRUE(sampler.start(1h).has_value());
    const auto again = sampler.start(1h);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "cpu sampler: already started");
  }
  // Only the one task that started made its initial reading, and it failed.
  EXPECT_EQ(ops.calls(), 1);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"cpu sampler: initial read failed: GetSystemTimes failed"});
  // The sampler carries on: a warning.
  EXPECT_EQ(log.levels(), std::vector<logLevel>{logLevel::warning});
}

TEST(CpuSampler, SamplesInTheBackgroundAndLogsFailures) {
  constexpr auto interval = 20ms;
  constexpr std::uint32_t accessDenied = 5;
  // Initial read fails without a code; tick 1 sets the previous sample; tick 2 fails with a
  // code; tick 3 computes 75 over the span back to tick 1, and so does every tick after it.
  scriptedSystemTimes ops([](int call) -> scriptedReading {
    if (call == 0) return {std::nullopt, 0};
    if (call == 2) return {std::nullopt, accessDenied};
    // Call 2 fails, so later calls are shifted down by one to keep the counters in even steps:
    // call 1 gives 1000/500 and call 3 gives 2000/750. That is 250 idle of 1000, hence 75, and
    // each further step adds the same amounts.
    const std::uint64_t step = call == 1 ? 1 : call - 1;
    return {cpuTimes{1000 * step, 500 + 250 * (step - 1)}};
  });

  const logCapture log;
  std::chrono::steady_clock::duration untilComputed{};
  {
    cpuSampler sampler(ops);
    // Taken before start, so the measured time cannot come out shorter than the sampler's own and
    // fail the lower bound below.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(sampler.start(interval).has_value());

    std::atomic<bool> done = false;
    std::atomic<int> outOfPlace = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!done) {
          const auto value = sampler.get();
          // Only the value before the first computation and the one after it are allowed; anything
          // else would be a torn or wrongly computed value.
          if (value != 0 && value != 75) ++outOfPlace;
          std::this_thread::yield();
        }
      });
    }
    // Kept in a variable and checked after the joins: an ASSERT here would return while the reader
    // threads are still joinable, and destroying them would end the process.
    const bool computed = waitFor([&] { return sampler.get() == 75; }, 10s);
    untilComputed = std::chrono::steady_clock::now() - started;
    // Let a few more ticks write while the readers keep reading.
    waitFor([&] { return ops.calls() >= 8; }, 10s);
    done = true;
    for (auto& r : readers) r.join();

    EXPECT_TRUE(computed);
    EXPECT_EQ(outOfPlace, 0);
    EXPECT_EQ(sampler.get(), 75);
  }

  // The value comes at the third tick, and ticks are whole intervals apart.
  EXPECT_GE(untilComputed, 3 * interval);

  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "cpu sampler: initial read failed: GetSystemTimes failed",
                                "cpu sampler: read failed: " + windowsError(accessDenied).message(),
                            }));
  // A failed read is a warning with or without an error code, as sampling goes on after both.
  EXPECT_EQ(log.levels(), (std::vector<logLevel>{logLevel::warning, logLevel::warning}));
  EXPECT_TRUE(log.wellFormed());
}

}  // namespace

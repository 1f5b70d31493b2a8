/*
 * Checks how one health report is gathered and served, with canned system readings in place of
 * real ones. collectStats reads uptime, memory and disk through the fake, adds the sampler's CPU
 * figure, and yields a filled record or an error wrapped with the reading's name. reportHandler
 * turns that result into a JSON answer or a fixed 503 and logs the cause of a failure. The failure
 * tests take good readings and replace one. The time formatter is tested on its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <regex>
#include <thread>

#include "base/time_text.hpp"
#include "health/endpoint.hpp"
#include "health/report_assembly.hpp"
#include "support/fake_operations.hpp"
#include "support/log_capture.hpp"
#include "system/error_codes.hpp"
#include "system/operations.hpp"
#include "system/platform_tag.hpp"

namespace {

constexpr std::uint64_t GB = 1ull << 30;

class Assembly : public testing::Test {
 protected:
  Assembly() : sampler(ops) {
    // 754'999 ms is 754 whole seconds; the 999 left over must not round it up to 755. The second
    // value is the error code, 0 for success.
    ops.answerTickCount({754'999, 0});
    // 8.25 of 16 GB available leaves 7.75 used, expected as 7.7: the figure is cut to one decimal,
    // not rounded to 7.8.
    ops.answerMemory(memoryFigures(16 * GB, 8 * GB + GB / 4, 48));
    // Used space is the total less the last value, 100 - 71 = 29 GB; counting from the 60 would
    // give 40.
    ops.answerDisk({true, 0, 60 * GB, 100 * GB, 71 * GB});
  }
  // Must stay declared before sampler, whose constructor takes it: members are built in
  // declaration order.
  fakeOperations ops;
  cpuSampler sampler;  // never started: reads 0
};

}  // namespace

TEST_F(Assembly, CompleteReportFromEveryReading) {
  const auto stats = collectStats(ops, sampler);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_TRUE(std::regex_match(stats->TimeNow, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(stats->Platform, platformTag);
  EXPECT_EQ(stats->Uptime.TotalSeconds, 754);
  EXPECT_EQ(stats->Uptime.Total, "0 days, 0 hours, 12 minutes, 34 seconds");
  EXPECT_EQ(stats->Memory.SizeGB, 16);
  EXPECT_EQ(stats->Memory.UsedGB, 7.7);
  EXPECT_EQ(stats->Memory.UsedPercent, 48);
  EXPECT_EQ(stats->Disk.Size, 100);
  EXPECT_EQ(stats->Disk.Used, 29);
  // 29 of 100 is expected as 28: in doubles 0.29 * 100 is 28.999999999999996, which cuts to 28.
  // Exact integer arithmetic would give 29 and fail here.
  EXPECT_EQ(stats->Disk.UsedPercent, 28);
  EXPECT_EQ(stats->CPU.UsedPercent, 0);
}

// The call counts show the order of the readings, uptime, memory, disk, and that none is taken
// after a failure: a bad uptime leaves both counters at 0, a bad memory answer leaves the disk
// unread.
TEST_F(Assembly, FirstFailureStopsAndIsWrapped) {
  const struct {
    const char* name;
    std::function<void(fakeOperations&)> breakIt;
    std::string text;
    int memoryCalls, diskCalls;
  } cases[] = {
      {"uptime",
       [](fakeOperations& f) {
         f.answerTickCount({0, 5});
       },
       "uptime: " + windowsError(5).message(), 0, 0},
      {"memory", [](fakeOperations& f) { f.answerMemory(memoryFigures(0, 0, 0)); },
       "memory: TotalPhys is zero", 1, 0},
      {"memory code", [](fakeOperations& f) { f.answerMemory(memoryFailure(0)); },
       "memory: GlobalMemoryStatusEx failed", 1, 0},
      {"disk",
       [](fakeOperations& f) {
         f.answerDisk({true, 0, 0, 0, 0});
       },
       "disk: total disk bytes is zero", 1, 1},
  };
  for (const auto& c : cases) {
    fakeOperations broken;
    broken.answerTickCount({1000, 0});
    broken.answerMemory(memoryFigures(16 * GB, 8 * GB, 50));
    broken.answerDisk({true, 0, GB, 2 * GB, GB});
    c.breakIt(broken);
    const auto stats = collectStats(broken, sampler);
    ASSERT_FALSE(stats) << c.name;
    EXPECT_EQ(stats.error().text(), c.text);
    ASSERT_NE(stats.error().inner, nullptr);
    // The inner error has the text after the first colon and space: "TotalPhys is zero" inside
    // "memory: TotalPhys is zero".
    EXPECT_EQ(stats.error().inner->text(), c.text.substr(c.text.find(": ") + 2));
    EXPECT_EQ(broken.memoryCalls(), c.memoryCalls) << c.name;
    EXPECT_EQ(broken.diskCalls(), c.diskCalls) << c.name;
  }
}

TEST(TimeUTC, WholeSecondsTruncated) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned m, unsigned d) { return sys_days{year{y} / m / d}; };
  EXPECT_EQ(formatTimeUTC(at(2026, 12, 31) + 23h + 59min + 59s + 999ms), "2026-12-31T23:59:59Z");
  EXPECT_EQ(formatTimeUTC(at(1970, 1, 1) + 0s), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatTimeUTC(at(2024, 2, 29) + 7h + 5min + 3s + 1us), "2024-02-29T07:05:03Z");
}

TEST(TimeUTC, EverySecondGetsItsOwnText) {
  // The text of a second is kept for the next call: going back and forth, and to the next
  // second by a nanosecond, must never hand out the text of another second.
  using namespace std::chrono;
  // Adding 366 days leads to the same time of day on another date, so a kept text matched by clock
  // time alone would fail.
  const auto noon = sys_days{year{2026} / 12 / 14} + 12h;
  const struct {
    system_clock::time_point when;
    const char* text;
  } calls[] = {
      {noon, "2026-12-14T12:00:00Z"},
      {noon + 999ms, "2026-12-14T12:00:00Z"},
      {noon + 1s, "2026-12-14T12:00:01Z"},
      {noon, "2026-12-14T12:00:00Z"},
      {noon - 1ns, "2026-12-14T11:59:59Z"},
      {noon + days{366}, "2027-12-15T12:00:00Z"},
      {noon + 1s - 1ns, "2026-12-14T12:00:00Z"},
  };
  for (const auto& c : calls) EXPECT_EQ(formatTimeUTC(c.when), c.text);
}

TEST_F(Assembly, EndpointAnswersJsonOrTheFixedError) {
  httpResponse response;
  reportHandler(ops, sampler, response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_TRUE(response.body.starts_with("{\"time_now\":\""));
  EXPECT_EQ(response.body.find('\n'), response.body.size() - 1);

  ops.answerDisk(diskFailure(3));
  httpResponse failed;
  failed.contentType = "text/plain";
  const logCapture log;
  reportHandler(ops, sampler, failed);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.contentType, "application/json");
  // The client is not told the cause, which goes to the log. Unlike the report, this body has no
  // closing newline.
  EXPECT_EQ(failed.body, R"({"error":"failed to collect metrics"})");
  EXPECT_EQ(failed.body.size(), 37u);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"health_check failed: disk: " + windowsError(3).message()});
  // A request the agent could not answer is an error.
  EXPECT_EQ(log.levels(), std::vector<logLevel>{logLevel::error});
  EXPECT_TRUE(log.wellFormed());
}

TEST_F(Assembly, ConcurrentFailingRequestsLogWholeLines) {
  ops.answerMemory(memoryFailure(0));
  const logCapture log;
  std::vector<std::thread> requests;
  for (int t = 0; t < 8; ++t) {
    requests.emplace_back([this] {
      for (int i = 0; i < 100; ++i) {
        httpResponse response;
        reportHandler(ops, sampler, response);
      }
    });
  }
  // After the joins each of the 8 * 100 = 800 requests has finished, so written and dropped lines
  // can be summed up to that number.
  for (auto& r : requests) r.join();
  // Requests faster than the sink may overrun the logger's queue: each line is then either
  // written whole or counted in a dropped-lines line.
  std::size_t written = 0;
  std::size_t dropped = 0;
  for (const auto& message : log.messages()) {
    // A dropped-lines line carries a count and stands for that many failures, so it is added up
    // instead of compared.
    if (const std::optional<std::size_t> count = droppedLogLines(message)) {
      dropped += *count;
      continue;
    }
    EXPECT_EQ(message, "health_check failed: memory: GlobalMemoryStatusEx failed");
    ++written;
  }
  EXPECT_EQ(written + dropped, 800u);
  // The queue takes that many before it can overflow: they are never dropped.
  EXPECT_GE(written, logQueueCapacity);
  EXPECT_TRUE(log.wellFormed());
}

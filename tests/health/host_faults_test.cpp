// Faults of the host, seen through fake system operations: a reading that keeps failing is
// logged once per request or tick and changes nothing else.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "health/cpu_sampler.hpp"
#include "health/endpoint.hpp"
#include "http/connection.hpp"
#include "support/fake_operations.hpp"
#include "support/http_responses.hpp"
#include "support/log_capture.hpp"
#include "system/error_codes.hpp"

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t GB = 1ull << 30;

}  // namespace

TEST(HostFaults, SamplerKeepsItsValueThroughReadingsThatKeepFailing) {
  fakeOperations ops;
  // Initial reading, one good tick (50 percent), then every reading fails with code 5.
  ops.scriptSystemTimes({{true, 0, 500, 800, 200}, {true, 0, 1000, 1600, 400}, timesFailure(5)});

  int calls = 0;
  const logCapture log;
  {
    cpuSampler sampler(ops);
    ASSERT_TRUE(sampler.start(5ms).has_value());
    std::atomic<bool> done = false;
    std::atomic<int> wrong = 0;
    std::thread reader([&] {
      bool seen = false;
      while (!done) {
        const auto value = sampler.get();
        if (value == 50) seen = true;
        if (value != 50 && (seen || value != 0)) ++wrong;  // 0, then 50 for good
        std::this_thread::sleep_for(100us);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ops.systemTimesCalls() < 12 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    done = true;
    reader.join();
    EXPECT_EQ(sampler.get(), 50);
    EXPECT_EQ(wrong, 0);
  }  // the task stops here, so no reading is logged after the count below
  calls = ops.systemTimesCalls();

  ASSERT_GE(calls, 12);
  const auto messages = log.messages();
  EXPECT_TRUE(log.wellFormed());
  // One line per failed tick, each the same, and nothing else.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(calls - 2));
  for (const auto& message : messages) {
    EXPECT_EQ(message, "cpu sampler: read failed: " + windowsError(5).message());
  }
}

TEST(HostFaults, FailingRequestsLeaveTheNextAnswersUntouched) {
  fakeOperations ops;
  ops.answerTickCount({3'600'000, 0});
  ops.answerMemory(memoryFigures(16 * GB, 8 * GB, 50));
  // The disk reading fails, recovers for one request, then fails for good.
  ops.scriptDisk({diskFailure(21), {true, 0, 60 * GB, 100 * GB, 60 * GB}, diskFailure(0)});
  cpuSampler sampler(ops);  // not started: 0
  routeTable routes;
  registerHealthCheck(routes, ops, sampler);

  // Pipelined on one connection, whose answer buffers are reused from request to request.
  std::string input;
  for (int i = 0; i < 4; ++i) input += "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  httpConnection connection(routes);
  std::string out;
  const logCapture log;
  EXPECT_EQ(connection.feed(input, out), input.size());

  const std::regex head(
      "HTTP/1\\.1 \\d{3} [^\r]*\r\nContent-Type: application/json\r\nDate: [^\r]*\r\n"
      "Content-Length: \\d+\r\n");
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  for (const auto& r : splitResponses(out)) {
    EXPECT_TRUE(std::regex_match(r.Head, head)) << r.Head;
    statuses.push_back(r.Status);
    bodies.push_back(r.Body);
  }
  ASSERT_EQ(statuses, (std::vector<int>{503, 200, 503, 503}));
  EXPECT_EQ(bodies[0], metricsFailedBody);
  EXPECT_TRUE(bodies[1].starts_with("{\"time_now\":\"")) << bodies[1];
  EXPECT_TRUE(
      bodies[1].ends_with("\"disk\":{\"size\":100,\"used\":40,\"used_percent\":40},"
                          "\"memory\":{\"size_gb\":16,\"used_gb\":8,\"used_percent\":50},"
                          "\"cpu\":{\"used_percent\":0}}\n"))
      << bodies[1];
  EXPECT_EQ(bodies[2], metricsFailedBody);

  // One line per failed request, with the reading's own cause.
  const auto messages = log.messages();
  EXPECT_TRUE(log.wellFormed());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "health_check failed: disk: " + windowsError(21).message());
  EXPECT_EQ(messages[1], messages[2]);
  EXPECT_TRUE(messages[1].starts_with("health_check failed: disk: ")) << messages[1];
  EXPECT_EQ(sampler.get(), 0);
}

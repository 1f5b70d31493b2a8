/*
 * Drives stopControl through orderings of stop requests, the server becoming ready and the server
 * going away, and counts how often the stop function runs. The first test replays fixed sequences
 * on one thread and also compares the return values. The second lets threads race, so it checks
 * only what must hold in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/stop_control.hpp"

namespace {

// One step of a service's life, in the order the test lists them.
enum class step { request, ready, gone };

struct stopCase {
  const char* name;
  std::vector<step> steps;
  int expectedStops;                  // calls of the server's stop function
  // A gone step adds no entry, so ready, gone, request expects two values.
  std::vector<bool> expectedReturns;  // of each request and ready step, in order
};

TEST(StopControl, StopsTheServerExactlyOnceWhateverTheOrder) {
  // In "stop before listening" the request comes when no stop function is known yet and returns
  // true; serverReady then returns false, and the count must be 1 by the end.
  const stopCase cases[] = {
      {"stop while running", {step::ready, step::request}, 1, {true, true}},
      {"stop before listening", {step::request, step::ready}, 1, {true, false}},
      {"second stop ignored", {step::ready, step::request, step::request}, 1, {true, true, false}},
      {"stop after the server is gone", {step::ready, step::gone, step::request}, 0, {true, true}},
      {"never stopped", {step::ready}, 0, {true}},
      {"two stops before listening",
       {step::request, step::request, step::ready},
       1,
       {true, false, false}},
  };
  for (const auto& c : cases) {
    stopControl control;
    int stops = 0;
    std::vector<bool> returns;
    for (const step s : c.steps) {
      switch (s) {
        case step::request:
          returns.push_back(control.requestStop());
          break;
        case step::ready:
          returns.push_back(control.serverReady([&stops] { ++stops; }));
          break;
        case step::gone:
          control.serverGone();
          break;
      }
    }
    EXPECT_EQ(stops, c.expectedStops) << c.name;
    EXPECT_EQ(returns, c.expectedReturns) << c.name;
  }
}

TEST(StopControl, ConcurrentRequestsStopOnce) {
  for (int round = 0; round < 50; ++round) {
    stopControl control;
    int stops = 0;  // only ever changed under the control's lock
    std::thread server([&] { control.serverReady([&stops] { ++stops; }); });
    std::vector<std::thread> requesters;
    // Return values are ignored because which request comes first changes from round to round.
    for (int i = 0; i < 4; ++i) requesters.emplace_back([&] { control.requestStop(); });
    // Every thread must be joined before stops, a plain int, is read.
    server.join();
    for (auto& t : requesters) t.join();
    EXPECT_TRUE(control.stopRequested());
    EXPECT_EQ(stops, 1) << "round " << round;
  }
}

}  // namespace

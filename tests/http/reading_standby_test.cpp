// The standby that serves beside the serving threads while a reading place is held.

#include "http/reading_standby.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "http/reading_gate.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A handler the standby runs as one of its spells of serving ends may queue its connection's
// next step to run on the standby's own thread: that step still runs, on the serving thread,
// although nothing else happens to wake it.
TEST(ReadingStandby, WhatTheStandbyQueuedWhenItsSpellEndedStillRuns) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  readingGate readings(1);
  std::thread serving([&] { (void)serveWithReadingStandby(ioc, 1, readings); });
  // The standby sleeps its idle look until a place is taken.
  std::this_thread::sleep_for(50ms);
  std::promise<void> answering;
  std::promise<void> nextStep;
  auto stepRan = nextStep.get_future();
  // The serving thread holds a reading place for 100 ms: the standby serves beside it.
  asio::post(ioc, [&] {
    const auto place = readings.tryEnter();
    answering.set_value();
    std::this_thread::sleep_for(100ms);
    if (place) readings.leave(*place);
  });
  answering.get_future().wait();
  std::this_thread::sleep_for(40ms);
  // Taken by the standby; it lasts past the serving thread's answer and the standby's spell,
  // then queues its connection's next step to run after it on the same thread, as an operation
  // that completes at once does for a continuation.
  asio::post(ioc, [&] {
    std::this_thread::sleep_for(100ms);
    asio::defer(ioc, [&] { nextStep.set_value(); });
  });
  const bool ran = stepRan.wait_for(2s) == std::future_status::ready;
  work.reset();
  ioc.stop();
  serving.join();
  EXPECT_TRUE(ran);
}

// The shared test helpers do what the other tests take them to do.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_operations.hpp"
#include "support/forwarding_operations.hpp"
#include "support/http_responses.hpp"
#include "support/scoped_environment.hpp"
#include "system/operations.hpp"
#include "system/process.hpp"

namespace {

// The fake gets a different number for almost every figure, so a wrapper that swapped two
// out-parameters or lost an error code would show up as a wrong value.
TEST(ForwardingOperations, HandsEveryOperationOnWithItsArguments) {
  fakeOperations inner;
  inner.answerTickCount({42, 7});
  inner.answerMemory(memoryFigures(16, 8, 50));
  // The disk answer is a failed call that still fills its figures: the wrapper must hand on 1, 2
  // and 3 along with the failure and its code 21.
  inner.answerDisk({false, 21, 1, 2, 3});
  // Each time has bits above the lower 32. A copy that kept only the low half would give 1, 5 and
  // 7.
  inner.answerSystemTimes({true, 6, 0x1'0000'0001, 0x3'0000'0005, 0x2'0000'0007});
  forwardingOperations forwarding(inner);

  const auto ticks = forwarding.getTickCount64();
  EXPECT_EQ(ticks.result, 42u);
  EXPECT_EQ(ticks.lastError, 7u);

  memoryStatusEx status{};
  status.Length = 64;
  const auto memory = forwarding.globalMemoryStatusEx(status);
  EXPECT_TRUE(memory.result);
  EXPECT_EQ(status.TotalPhys, 16u);
  EXPECT_EQ(status.AvailPhys, 8u);
  EXPECT_EQ(status.MemoryLoad, 50u);
  // The fake notes the Length it was called with, so 64 here proves that the caller's own record
  // went in, not a fresh one.
  EXPECT_EQ(inner.memoryLengths(), std::vector<std::uint32_t>{64});

  std::uint64_t freeToCaller = 0, totalBytes = 0, totalFreeBytes = 0;
  const auto disk =
      forwarding.getDiskFreeSpaceEx(u"D:\\", freeToCaller, totalBytes, totalFreeBytes);
  EXPECT_FALSE(disk.result);
  EXPECT_EQ(disk.lastError, 21u);
  EXPECT_EQ(freeToCaller, 1u);
  EXPECT_EQ(totalBytes, 2u);
  EXPECT_EQ(totalFreeBytes, 3u);
  EXPECT_EQ(inner.diskRoots(), std::vector<std::u16string>{u"D:\\"});

  filetime idle{}, kernel{}, user{};
  const auto times = forwarding.getSystemTimes(idle, kernel, user);
  EXPECT_TRUE(times.result);
  EXPECT_EQ(times.lastError, 6u);
  EXPECT_EQ(filetimeValue(idle), 0x1'0000'0001u);
  EXPECT_EQ(filetimeValue(kernel), 0x3'0000'0005u);
  EXPECT_EQ(filetimeValue(user), 0x2'0000'0007u);
}

// Two fakes are stacked, and the call counts of both tell which one gave an answer.
TEST(FakeOperations, PassesOnOnlyWhatItWasNotToldToAnswer) {
  fakeOperations inner;
  inner.answerTickCount({1000, 0});
  fakeOperations outer(inner);

  EXPECT_EQ(outer.getTickCount64().result, 1000u);
  EXPECT_EQ(outer.tickCountCalls(), 1);
  EXPECT_EQ(inner.tickCountCalls(), 1);

  outer.scriptTickCount({{5, 0}, {6, 2}});
  EXPECT_EQ(outer.getTickCount64().result, 5u);
  const auto repeated = outer.getTickCount64();
  EXPECT_EQ(repeated.result, 6u);
  EXPECT_EQ(repeated.lastError, 2u);
  EXPECT_EQ(outer.getTickCount64().result, 6u);  // the last answer repeats
  // Three and not four: a new script starts the count again, so the call made before it is no
  // longer included.
  EXPECT_EQ(outer.tickCountCalls(), 3);
  EXPECT_EQ(inner.tickCountCalls(), 1);

  outer.scriptTickCount({});  // back to the operations underneath
  EXPECT_EQ(outer.getTickCount64().result, 1000u);
  EXPECT_EQ(inner.tickCountCalls(), 2);
}

TEST(ScopedEnvironmentVariable, RestoresTheValueOrItsAbsence) {
  const std::string name = "BRELLAN_SUPPORT_TEST_VARIABLE";
  // Removes the variable first, so the checks below start from a known absence whatever the
  // process inherited.
  const scopedEnvironmentVariable unset(name, std::nullopt);
  {
    const scopedEnvironmentVariable set(name, "first");
    EXPECT_EQ(platform::environmentVariable(name), "first");
    {
      const scopedEnvironmentVariable changed(name, "second");
      EXPECT_EQ(platform::environmentVariable(name), "second");
      {
        // Each object saves the value it finds when it is built, so the end of this scope brings
        // back "second", not "first".
        const scopedEnvironmentVariable removed(name, std::nullopt);
        EXPECT_EQ(platform::environmentVariable(name), std::nullopt);
      }
      EXPECT_EQ(platform::environmentVariable(name), "second");
    }
    EXPECT_EQ(platform::environmentVariable(name), "first");
  }
  EXPECT_EQ(platform::environmentVariable(name), std::nullopt);
}

// The responses follow each other with nothing between them: only the length 4 tells that "pong"
// ends where the next status line starts. The third announces no length and so has no body.
TEST(SplitResponses, ReadsEachResponseByItsLength) {
  const auto responses = splitResponses(
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"
      "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
      "HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].Status, 200);
  EXPECT_EQ(responses[0].Head, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n");
  EXPECT_EQ(responses[0].Body, "pong");
  EXPECT_EQ(responses[1].Status, 404);
  EXPECT_EQ(responses[1].Body, "");
  EXPECT_EQ(responses[2].Status, 204);
}

TEST(SplitResponses, FailsOnWhatIsNotAWholeResponse) {
  EXPECT_NONFATAL_FAILURE(splitResponses("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"),
                          "truncated head");
  EXPECT_NONFATAL_FAILURE(splitResponses("HTTP/2 200 OK\r\n\r\n"), "bad status line");
  EXPECT_NONFATAL_FAILURE(splitResponses("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npong"),
                          "5 announced");
  // The length 2 takes "po" as the body, and the split goes on with "ng" as if it were the next
  // head.
  EXPECT_NONFATAL_FAILURE(splitResponses("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\npong"),
                          "truncated head: ng");
}

}  // namespace

// The operations of the machine the tests run on: the real kernel32 in the Windows build,
// the Linux stand-in in the Linux build.

#include "system/operations.hpp"
#include "system/error_codes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
constexpr bool realKernel32 = true;
#else
constexpr bool realKernel32 = false;
#endif

namespace {

// The figures differ from machine to machine, so the checks are on how they relate to each other
// and not on exact values.
TEST(HostOperations, AnswerWithPlausibleFigures) {
  systemOperations& ops = hostOperations();

  const auto ticks = ops.getTickCount64();
  EXPECT_GT(ticks.result, 0u);

  memoryStatusEx memory{};
  // The caller must fill in the size before the call: a wrong one is refused, as
  // RejectWhatTheSystemRejects shows.
  memory.Length = sizeof(memory);
  const auto memoryCall = ops.globalMemoryStatusEx(memory);
  ASSERT_TRUE(memoryCall.result) << windowsError(memoryCall.lastError).message();
  EXPECT_EQ(memory.Length, 64u);
  EXPECT_GT(memory.TotalPhys, 0u);
  EXPECT_LE(memory.AvailPhys, memory.TotalPhys);
  EXPECT_LE(memory.MemoryLoad, 100u);
  // The paging figure includes physical memory, so it cannot be smaller even on a machine without
  // swap.
  EXPECT_GE(memory.TotalPageFile, memory.TotalPhys);

  for (const char16_t* root : {u"C:\\", u"c:\\"}) {
    std::uint64_t freeToCaller = 0, total = 0, totalFree = 0;
    const auto disk = ops.getDiskFreeSpaceEx(root, freeToCaller, total, totalFree);
    ASSERT_TRUE(disk.result) << windowsError(disk.lastError).message();
    EXPECT_GT(total, 0u);
    EXPECT_LE(totalFree, total);
    // Quotas or reserved space can leave the caller less than the whole free space, but not more.
    EXPECT_LE(freeToCaller, totalFree);
  }

  filetime idle{}, kernel{}, user{};
  const auto times = ops.getSystemTimes(idle, kernel, user);
  ASSERT_TRUE(times.result) << windowsError(times.lastError).message();
  // Kernel time already includes idle time, so these two make the whole. Adding idle as well would
  // count it twice.
  const std::uint64_t total = filetimeValue(kernel) + filetimeValue(user);
  EXPECT_GT(total, 0u);
  EXPECT_GE(total, filetimeValue(idle));
  EXPECT_GE(filetimeValue(kernel), filetimeValue(idle));
}

TEST(HostOperations, CountersMoveForward) {
  systemOperations& ops = hostOperations();
  const std::uint64_t firstTick = ops.getTickCount64().result;
  filetime idle{}, kernel{}, user{};
  ASSERT_TRUE(ops.getSystemTimes(idle, kernel, user).result);
  // Kept apart because the second reading overwrites the same three records.
  const std::uint64_t firstTotal = filetimeValue(kernel) + filetimeValue(user);

  // Keep a processor busy for a tenth of a second: the CPU counters (10 ms steps) must move.
  while (ops.getTickCount64().result < firstTick + 100) {
  }
  ASSERT_TRUE(ops.getSystemTimes(idle, kernel, user).result);
  EXPECT_GT(filetimeValue(kernel) + filetimeValue(user), firstTotal);
}

// Four threads make 300 rounds of two calls each, 2400 calls in all. Each thread has its own
// records, so the operations behind hostOperations() and the atomic counter are all they share.
TEST(HostOperations, SafeFromManyThreads) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      systemOperations& ops = hostOperations();
      for (int i = 0; i < 300; ++i) {
        memoryStatusEx memory{};
        memory.Length = sizeof(memory);
        filetime idle{}, kernel{}, user{};
        // A call that reports success but leaves the total at zero counts as a failure too.
        if (!ops.globalMemoryStatusEx(memory).result || memory.TotalPhys == 0) ++failures;
        if (!ops.getSystemTimes(idle, kernel, user).result || filetimeValue(kernel) == 0) {
          ++failures;
        }
      }
    });
  }
  // All threads must have ended before the counter is read, and destroying a thread that was not
  // joined would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(HostOperations, RejectWhatTheSystemRejects) {
  systemOperations& ops = hostOperations();

  // A record whose Length is not the record's size.
  memoryStatusEx memory{};
  memory.Length = 32;
  const auto memoryCall = ops.globalMemoryStatusEx(memory);
  EXPECT_FALSE(memoryCall.result);
  EXPECT_EQ(memoryCall.lastError, 87u);  // ERROR_INVALID_PARAMETER

  // A drive that does not exist.
  std::uint64_t freeToCaller = 0, total = 0, totalFree = 0;
  // Relies on the test machine having no drive Q.
  const auto disk = ops.getDiskFreeSpaceEx(u"Q:\\", freeToCaller, total, totalFree);
  EXPECT_FALSE(disk.result);
  EXPECT_EQ(disk.lastError, 3u);  // ERROR_PATH_NOT_FOUND
}

TEST(SystemErrorMessage, IsOneLineOfText) {
  for (std::uint32_t code : {2u, 3u, 5u, 8u, 13u, 87u}) {
    const std::string message = windowsError(code).message();
    EXPECT_FALSE(message.empty()) << code;
    // Windows ends its own message texts with a line break, which would split a log line if it
    // were kept.
    EXPECT_FALSE(message.ends_with('\n') || message.ends_with('\r')) << code << ": " << message;
  }
  // A code without a known text falls back to its number in decimal, in both builds: 0x2FFF'FFFF
  // is 805306367.
  EXPECT_EQ(windowsError(0x2FFF'FFFF).message(), "winapi error #805306367");
}

TEST(SystemErrorMessage, StandInUsesWindowsWording) {
  if (realKernel32) GTEST_SKIP() << "the system's own messages are used";
  EXPECT_EQ(windowsError(2).message(), "The system cannot find the file specified.");
  EXPECT_EQ(windowsError(3).message(), "The system cannot find the path specified.");
  EXPECT_EQ(windowsError(5).message(), "Access is denied.");
  EXPECT_EQ(windowsError(13).message(), "The data is invalid.");
  EXPECT_EQ(windowsError(87).message(), "The parameter is incorrect.");
  EXPECT_EQ(windowsError(12345).message(), "winapi error #12345");
}

}  // namespace

/*
 * Checks how uptime, memory, disk and CPU readings turn raw Windows answers into reported figures
 * or errors. A test hands the fake operations an answer, calls the reader and compares the result;
 * where it matters, the fake also tells what the reader passed in. Failures follow one pattern: a
 * nonzero error code gives the system's message for it, and a zero code gives a fixed text naming
 * the call. Error codes beside a successful answer are ignored.
 */
#include "health/readings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_operations.hpp"
#include "support/scoped_environment.hpp"
#include "system/error_codes.hpp"
#include "system/operations.hpp"

namespace {

constexpr std::uint64_t GB = std::uint64_t{1} << 30;
constexpr std::uint64_t MB = std::uint64_t{1} << 20;

// ---- uptime

TEST(ReadUptime, DropsMillisecondsBelowAWholeSecond) {
  struct testCase {
    std::uint64_t milliseconds;
    std::int64_t seconds;
  };
  // The last row is the largest 64-bit count. It must be divided while still unsigned: converted
  // to a signed number first it would be -1 and give 0 seconds, whereas the quotient fits easily.
  for (const auto& c : std::vector<testCase>{{999, 0},
                                             {1000, 1},
                                             {754'999, 754},
                                             {86'400'000, 86400},
                                             {~std::uint64_t{0}, 18'446'744'073'709'551}}) {
    fakeOperations fake;
    fake.answerTickCount({c.milliseconds, 0});
    const auto uptime = readUptime(fake);
    ASSERT_TRUE(uptime.has_value()) << c.milliseconds;
    EXPECT_EQ(uptime->TotalSeconds, c.seconds) << c.milliseconds;
  }
}

TEST(ReadUptime, ZeroIsAFailureOnlyWithAnErrorCode) {
  fakeOperations fake;
  // A tick count of 0 is a valid answer just after boot, so the value alone cannot tell success
  // from failure; the error code decides.
  fake.answerTickCount({0, 0});
  const auto zero = readUptime(fake);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->TotalSeconds, 0);
  EXPECT_EQ(zero->Total, "0 days, 0 hours, 0 minutes, 0 seconds");

  fake.answerTickCount({0, 5});
  const auto failed = readUptime(fake);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), windowsError(5).message());

  // A code left behind by a call that did answer is not a failure.
  fake.answerTickCount({90'061'000, 5});
  const auto answered = readUptime(fake);
  ASSERT_TRUE(answered.has_value());
  // 90,061 seconds is 86,400 + 3,600 + 60 + 1, one of each unit. The units stay plural even for 1.
  EXPECT_EQ(answered->Total, "1 days, 1 hours, 1 minutes, 1 seconds");
}

// ---- memory

TEST(ReadMemory, Failures) {
  struct testCase {
    const char* name;
    memoryAnswer answer;
    std::string message;
  };
  // Plausible figures with ok cleared: the reader must go by the result of the call and not by
  // whether the record looks filled in.
  memoryAnswer failedButFilled = memoryFigures(16 * GB, 8 * GB, 50);
  failedButFilled.ok = false;
  const std::vector<testCase> cases = {
      {"no code", memoryFailure(0), "GlobalMemoryStatusEx failed"},
      {"code", memoryFailure(87), windowsError(87).message()},
      {"figures ignored on failure", failedButFilled, "GlobalMemoryStatusEx failed"},
      {"zero total", memoryFigures(0, 0, 0), "TotalPhys is zero"},
  };
  for (const auto& c : cases) {
    fakeOperations fake;
    fake.answerMemory(c.answer);
    const auto memory = readMemory(fake);
    ASSERT_FALSE(memory.has_value()) << c.name;
    EXPECT_EQ(memory.error().text(), c.message) << c.name;
  }
}

TEST(ReadMemory, FiguresAreTruncatedNeverRounded) {
  struct testCase {
    const char* name;
    std::uint64_t total;
    std::uint64_t available;
    std::uint32_t load;
    MemoryInfo want;
  };
  const std::vector<testCase> cases = {
      {"7.25 GB used", 16 * GB, 16 * GB - (7 * GB + GB / 4), 45, {16, 7.2, 45}},
      {"exactly 8 GB used", 16 * GB, 8 * GB, 50, {16, 8, 50}},
      {"just under 8 GB used", 16 * GB, 8 * GB + 1, 49, {16, 7.9, 49}},
      {"a little less than 16 GB seen", 16 * GB - 300 * MB, 4 * GB, 73, {15, 11.7, 73}},
      {"nothing used", 4 * GB, 4 * GB, 0, {4, 0, 0}},
      {"all used", 4 * GB, 0, 100, {4, 4, 100}},
      // The percentage is the system's own, not worked out from the bytes.
      {"load taken as reported", 10 * GB, 5 * GB, 93, {10, 5, 93}},
      // More available than installed would wrap around; nothing is in use then.
      {"available above total", 8 * GB, 9 * GB, 0, {8, 0, 0}},
  };
  for (const auto& c : cases) {
    fakeOperations fake;
    fake.answerMemory(memoryFigures(c.total, c.available, c.load));
    const auto memory = readMemory(fake);
    ASSERT_TRUE(memory.has_value()) << c.name;
    EXPECT_EQ(memory->SizeGB, c.want.SizeGB) << c.name;
    // An exact comparison: the truncated figure must be the very floating-point value the literal
    // stands for, not merely close to it.
    EXPECT_EQ(memory->UsedGB, c.want.UsedGB) << c.name;
    EXPECT_EQ(memory->UsedPercent, c.want.UsedPercent) << c.name;
  }
}

TEST(ReadMemory, PassesARecordOfLength64AndIgnoresACodeOnSuccess) {
  fakeOperations fake;
  memoryAnswer answer = memoryFigures(8 * GB, 6 * GB, 25);
  answer.lastError = 5;
  fake.answerMemory(answer);
  const auto memory = readMemory(fake);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->UsedGB, 2);
  // GlobalMemoryStatusEx fails unless the record's length field is set beforehand, and 64 is the
  // size of that record. The single entry also shows that the call was made once.
  EXPECT_EQ(fake.memoryLengths(), std::vector<std::uint32_t>{64});
}

// ---- disk

diskAnswer diskFigures(std::uint64_t total, std::uint64_t totalFree) {
  // The third field, the free space open to the caller, is set to half the real free space so that
  // using it by mistake shows. With 71 of 100 GB free it would give 64 GB used instead of 29.
  return {true, 0, totalFree / 2, total, totalFree};
}

// An unset and an empty variable both fall back to C:. The last row needs a real conversion from
// UTF-8 to UTF-16: two bytes become the single unit 00E9, while the error text keeps the UTF-8
// form.
TEST(ReadDisk, RootComesFromSystemDriveOnEveryCall) {
  struct testCase {
    std::optional<std::string> systemDrive;
    std::u16string root;
    std::string failure;
  };
  const std::vector<testCase> cases = {
      {"D:", u"D:\\", "GetDiskFreeSpaceExW failed for D:\\"},
      {std::nullopt, u"C:\\", "GetDiskFreeSpaceExW failed for C:\\"},
      {"", u"C:\\", "GetDiskFreeSpaceExW failed for C:\\"},
      {"\xC3\xA9:", u"\u00E9:\\", "GetDiskFreeSpaceExW failed for \xC3\xA9:\\"},
  };
  fakeOperations fake;
  // Failing without a code makes the error text name the root, so each row checks the root both in
  // the message and in the argument of the call.
  fake.answerDisk(diskFailure(0));
  std::vector<std::u16string> roots;
  for (const auto& c : cases) {
    // The variable changes between calls on the same fake, so a root remembered from the first row
    // would show up as D: in the later ones.
    const scopedEnvironmentVariable systemDrive("SystemDrive", c.systemDrive);
    const auto disk = readDisk(fake);
    ASSERT_FALSE(disk.has_value());
    EXPECT_EQ(disk.error().text(), c.failure);
    roots.push_back(c.root);
  }
  EXPECT_EQ(fake.diskRoots(), roots);
}

TEST(ReadDisk, ADriveWithANulIsRejectedBeforeTheCall) {
  fakeOperations fake;
  // The fake would answer successfully, so the failure below can only come from the check on the
  // drive.
  fake.answerDisk(diskFigures(100 * GB, 50 * GB));
  // The length is given because the literal would otherwise end at its NUL. Windows would stop
  // there too and report on C: instead of the drive that was asked for.
  const auto disk = readDiskOf(fake, std::string_view("C:\0D:", 5));
  ASSERT_FALSE(disk.has_value());
  EXPECT_EQ(disk.error().text(), "invalid argument");
  EXPECT_EQ(fake.diskCalls(), 0);
}

TEST(ReadDisk, Failures) {
  struct testCase {
    const char* name;
    diskAnswer answer;
    std::string message;
  };
  diskAnswer failedButFilled = diskFigures(100 * GB, 10 * GB);
  failedButFilled.ok = false;
  const std::vector<testCase> cases = {
      {"no code", diskFailure(0), "GetDiskFreeSpaceExW failed for C:\\"},
      {"path not found", diskFailure(3), windowsError(3).message()},
      {"access denied", diskFailure(5), windowsError(5).message()},
      {"figures ignored on failure", failedButFilled, "GetDiskFreeSpaceExW failed for C:\\"},
      {"zero total", diskFigures(0, 0), "total disk bytes is zero"},
  };
  // Pins the drive, as two of the expected messages contain the root.
  const scopedEnvironmentVariable systemDrive("SystemDrive", "C:");
  for (const auto& c : cases) {
    fakeOperations fake;
    fake.answerDisk(c.answer);
    const auto disk = readDisk(fake);
    ASSERT_FALSE(disk.has_value()) << c.name;
    EXPECT_EQ(disk.error().text(), c.message) << c.name;
  }
}

TEST(ReadDisk, Figures) {
  struct testCase {
    const char* name;
    diskAnswer answer;
    DiskInfo want;
  };
  // Size and used are cut to whole GB separately, and the percentage comes from the bytes. With
  // 512 MB in all and 256 MB free, both GB figures are 0 yet the share is 50; working from the GB
  // figures would divide by zero.
  const std::vector<testCase> cases = {
      // 29/100 is 0.29 in doubles, times 100 is 28.999999999999996.
      {"29 of 100 GB", diskFigures(100 * GB, 71 * GB), {100, 29, 28}},
      // Used comes from the used bytes: 29.5 GB -> 29, not 100 - 70 (the free GB) = 30.
      {"used from bytes", diskFigures(100 * GB, 70 * GB + GB / 2), {100, 29, 29}},
      {"empty", diskFigures(500 * GB, 500 * GB), {500, 0, 0}},
      {"full", diskFigures(500 * GB, 0), {500, 500, 100}},
      {"under 1 GB", diskFigures(512 * MB, 256 * MB), {0, 0, 50}},
      // The caller's quota does not change anything.
      {"quota ignored", {true, 0, 1, 200 * GB, 100 * GB}, {200, 100, 50}},
      {"success with a code", {true, 6, 0, 8 * GB, 2 * GB}, {8, 6, 75}},
      // More free than total would wrap around; nothing is in use then.
      {"free above total", diskFigures(10 * GB, 11 * GB), {10, 0, 0}},
  };
  // Removes the variable so the figures do not depend on the environment of the host running the
  // test.
  const scopedEnvironmentVariable systemDrive("SystemDrive", std::nullopt);
  for (const auto& c : cases) {
    fakeOperations fake;
    fake.answerDisk(c.answer);
    const auto disk = readDisk(fake);
    ASSERT_TRUE(disk.has_value()) << c.name;
    EXPECT_EQ(disk->Size, c.want.Size) << c.name;
    EXPECT_EQ(disk->Used, c.want.Used) << c.name;
    EXPECT_EQ(disk->UsedPercent, c.want.UsedPercent) << c.name;
  }
}

// ---- CPU times

TEST(ReadCPUTimes, FailuresAndTotals) {
  fakeOperations fake;
  fake.answerSystemTimes(timesFailure(0));
  auto times = readCPUTimes(fake);
  ASSERT_FALSE(times.has_value());
  EXPECT_EQ(times.error().text(), "GetSystemTimes failed");

  fake.answerSystemTimes(timesFailure(5));
  times = readCPUTimes(fake);
  ASSERT_FALSE(times.has_value());
  EXPECT_EQ(times.error().text(), windowsError(5).message());

  // Kernel time already includes idle time, so total is kernel + user. Figures beyond 32 bits
  // check that both halves of each filetime are used.
  const std::uint64_t idle = 0x1'0000'0001, kernel = 0x3'0000'0005, user = 0x2'0000'0007;
  // The right total is 0x5'0000'000C. Adding idle a second time would give 0x6'0000'000D, and
  // dropping the high halves would leave only 12.
  fake.answerSystemTimes({true, 0, idle, kernel, user});
  times = readCPUTimes(fake);
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->total, kernel + user);
  EXPECT_EQ(times->idle, idle);
}

}  // namespace

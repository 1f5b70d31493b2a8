/*
 * Feeds fixed /proc text and hand-made figures to the procfs functions, so the results do not
 * depend on the machine that runs the tests. Memory and CPU times each take two steps: a parser
 * turns text into the kernel's own units, then a converter turns those into bytes or 100 ns units,
 * grouped as Windows reports them. The steps are tested apart, which lets the converters be tried
 * at the edge of 64 bits without matching text. Input that a step cannot use gives a result
 * without a value, and the rejection tests check just that.
 */
#include "system/linux/procfs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The start of a real /proc/meminfo.
constexpr std::string_view memInfoText =
    "MemTotal:       24683572 kB\n"
    "MemFree:        24341456 kB\n"
    "MemAvailable:   24328004 kB\n"
    "Buffers:            2108 kB\n"
    "Cached:           144304 kB\n"
    "SwapCached:            0 kB\n"
    "Active(anon):         32 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2000000 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

// Lines such as MemFree and SwapCached begin like the wanted ones, so names must match in full.
// HugePages_Total has no unit and does no harm, because the unit is required only of the fields
// that are read.
TEST(ParseMemInfo, ReadsTheFourFigures) {
  const auto info = procfs::parseMemInfo(memInfoText);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->memTotalKB, 24683572u);
  EXPECT_EQ(info->memAvailableKB, 24328004u);
  EXPECT_EQ(info->swapTotalKB, 2097148u);
  EXPECT_EQ(info->swapFreeKB, 2000000u);
}

// Apart from the empty text, each case is the good text with one thing spoiled, so nothing else
// can explain the rejection.
TEST(ParseMemInfo, RejectsTextItCannotTrust) {
  const std::string good(memInfoText);
  // Changes the first occurrence only. The text to replace must be present: otherwise find gives
  // npos and replace throws std::out_of_range.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct testCase {
    const char* name;
    std::string text;
  };
  // The number beyond 64 bits is 2^64, just one more than the largest value, which the next test
  // expects to be accepted.
  const std::vector<testCase> cases = {
      {"empty", ""},
      {"cut before SwapFree", good.substr(0, good.find("SwapFree"))},
      // The last number is cut short and has no newline: it must not be read as 20.
      {"cut inside the SwapFree number", good.substr(0, good.find("SwapFree") + 18)},
      {"missing MemAvailable", replaced("MemAvailable:", "MemAvail:")},
      {"letters in a number", replaced("24683572", "2468x572")},
      {"negative number", replaced("24683572", "-24683572")},
      {"no unit", replaced("2097148 kB", "2097148")},
      {"other unit", replaced("2097148 kB", "2097148 MB")},
      {"trailing junk", replaced("2000000 kB", "2000000 kB x")},
      {"number beyond 64 bits", replaced("24683572", "18446744073709551616")},
      {"no number", replaced("24683572", "")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(procfs::parseMemInfo(c.text).has_value()) << c.name;
  }
}

// The fields come in another order, with a tab, a space or nothing after the colon. Lines that are
// not understood are passed over instead of failing the whole text.
TEST(ParseMemInfo, ToleratesOrderSpacingAndOtherLines) {
  const auto info = procfs::parseMemInfo(
      "SwapFree: 18446744073709551615 kB\n"  // the largest 64-bit number
      "garbage line without colon\n"
      "Unknown: whatever\n"
      "MemAvailable:\t10 kB\n"
      "SwapTotal:0 kB\n"
      "MemTotal: 20 kB\n"
      "MemTotal: 99 kB\n");  // the first of two wins
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->memTotalKB, 20u);
  EXPECT_EQ(info->memAvailableKB, 10u);
  EXPECT_EQ(info->swapTotalKB, 0u);
  EXPECT_EQ(info->swapFreeKB, 18446744073709551615u);
}

TEST(MemoryStatusFrom, BytesPagingAndLoad) {
  // The figures are total, available, swap total and swap free, in kB. Paging covers memory and
  // swap together: 1000 + 400 = 1400 in all and 250 + 100 = 350 available. The load is the used
  // share, (1000 - 250) * 100 / 1000 = 75.
  const auto status = procfs::memoryStatusFrom({1000, 250, 400, 100});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->TotalPhys, 1000u * 1024);
  EXPECT_EQ(status->AvailPhys, 250u * 1024);
  EXPECT_EQ(status->TotalPageFile, 1400u * 1024);
  EXPECT_EQ(status->AvailPageFile, 350u * 1024);
  EXPECT_EQ(status->MemoryLoad, 75u);
  EXPECT_GT(status->TotalVirtual, 0u);

  struct loadCase {
    procfs::memInfo info;
    std::uint32_t load;
  };
  for (const auto& c :
       std::vector<loadCase>{{{3, 2, 0, 0}, 33},    // truncated, not rounded
                             {{3, 0, 0, 0}, 100},   // nothing available
                             {{3, 3, 0, 0}, 0},     // nothing used
                             {{3, 9, 0, 0}, 0},     // more available than installed counts as all
                             {{0, 0, 0, 0}, 0}}) {  // no memory at all: no division by zero
    const auto s = procfs::memoryStatusFrom(c.info);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->MemoryLoad, c.load) << c.info.memTotalKB << " " << c.info.memAvailableKB;
    // For the case {3, 9} this holds only if the available figure is cut down to the total.
    // Without the cut, the unsigned difference 3 - 9 would wrap to a huge used amount.
    EXPECT_LE(s->AvailPhys, s->TotalPhys);
  }
}

TEST(MemoryStatusFrom, RejectsFiguresThatDoNotFitInBytes) {
  const std::uint64_t tooBig = (std::uint64_t{1} << 54);  // times 1024 is 2^64
  EXPECT_FALSE(procfs::memoryStatusFrom({tooBig, 0, 0, 0}).has_value());
  EXPECT_FALSE(procfs::memoryStatusFrom({1, 1, tooBig, 0}).has_value());
  // Each fits, but the sum of memory and swap does not.
  const std::uint64_t half = tooBig / 2 + 1;
  // In bytes each half is 2^63 + 1024, which fits, but together they make 2^64 + 2048.
  EXPECT_FALSE(procfs::memoryStatusFrom({half, 0, half, 0}).has_value());
  // The largest total that fits: (2^54 - 1) * 1024 is 2^64 - 1024.
  EXPECT_TRUE(procfs::memoryStatusFrom({tooBig - 1, 1, 0, 0}).has_value());
}

TEST(ParseCPUTicks, ReadsTheAggregateLine) {
  // The line has ten numbers, of which the first eight are checked; the two after them must not
  // upset the parse. The cpu0 line must be neither added nor taken instead.
  const auto ticks = procfs::parseCPUTicks(
      "cpu  13283 7 6222 97609 385 11 160 5 3 1\n"
      "cpu0 4185 0 2394 52159 38 0 52 0 0 0\n"
      "intr 1 2 3\n");
  ASSERT_TRUE(ticks.has_value());
  EXPECT_EQ(ticks->user, 13283u);
  EXPECT_EQ(ticks->nice, 7u);
  EXPECT_EQ(ticks->system, 6222u);
  EXPECT_EQ(ticks->idle, 97609u);
  EXPECT_EQ(ticks->iowait, 385u);
  EXPECT_EQ(ticks->irq, 11u);
  EXPECT_EQ(ticks->softirq, 160u);
  EXPECT_EQ(ticks->steal, 5u);

  // An old kernel's shorter line: the fields it lacks are zero.
  const auto old = procfs::parseCPUTicks("cpu 1 2 3 4\n");
  // Four numbers, up to idle, are the least that is accepted: the next test has a line of three
  // rejected.
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->idle, 4u);
  EXPECT_EQ(old->iowait, 0u);
  EXPECT_EQ(old->steal, 0u);
}

TEST(ParseCPUTicks, RejectsTextItCannotTrust) {
  struct testCase {
    const char* name;
    std::string_view text;
  };
  // In the line without a newline the final 16 could be the start of a longer number such as 160,
  // so the whole text is refused.
  const std::vector<testCase> cases = {
      {"empty", ""},
      {"no aggregate line", "cpu0 1 2 3 4 5 6 7 8\nintr 5\n"},
      {"cut off without newline", "cpu  13283 0 6222 97609 385 0 16"},
      {"too few fields", "cpu  1 2 3\n"},
      {"letters", "cpu  1 2 x 4 5 6 7 8\n"},
      {"number glued to junk", "cpu  1 2 3 4x 5\n"},
      {"negative", "cpu  1 -2 3 4\n"},
      {"beyond 64 bits", "cpu  1 2 3 99999999999999999999 5\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(procfs::parseCPUTicks(c.text).has_value()) << c.name;
  }
}

TEST(SystemTimesFrom, ConvertsTicksAndGroupsThemAsWindowsDoes) {
  procfs::cpuTicks t;
  // All eight counts differ, so a field put in the wrong group changes a sum.
  t.user = 1, t.nice = 2, t.system = 3, t.idle = 4, t.iowait = 5, t.irq = 6, t.softirq = 7,
  t.steal = 8;
  const auto times = procfs::systemTimesFrom(t, 100);
  ASSERT_TRUE(times.has_value());
  constexpr std::uint64_t tick = 100'000;  // one hundredth of a second in 100 ns units
  EXPECT_EQ(times->idle, (4 + 5) * tick);
  EXPECT_EQ(times->kernel, (3 + 6 + 7 + 4 + 5) * tick);  // kernel includes idle
  // Nice and steal count as user time. Kernel and user together give 25 + 11 = 36 ticks, the sum
  // of 1 to 8, so each tick is counted once.
  EXPECT_EQ(times->user, (1 + 2 + 8) * tick);

  // A rate that does not divide 10^7 evenly, and a tick count too large to multiply first.
  procfs::cpuTicks big;
  big.idle = 300'000'000'000'000;  // times 10^7 would overflow
  const auto odd = procfs::systemTimesFrom(big, 300);
  ASSERT_TRUE(odd.has_value());
  // At 300 ticks a second this is 10^12 seconds, or 10^19 units, which still fits. The result must
  // be exact: rounding one tick down to 33'333 units before multiplying would fall short.
  EXPECT_EQ(odd->idle, 10'000'000'000'000'000'000ULL);
  procfs::cpuTicks third;
  third.user = 1;
  // A third of a second is 3'333'333.3 units, and the fraction is dropped.
  EXPECT_EQ(procfs::systemTimesFrom(third, 3)->user, 3'333'333u);
}

TEST(SystemTimesFrom, RejectsOverflowAndZeroRate) {
  procfs::cpuTicks huge;
  huge.system = 18'000'000'000'000'000'000ULL;
  // The count itself fits in 64 bits, but at 100'000 units a tick the result does not.
  EXPECT_FALSE(procfs::systemTimesFrom(huge, 100).has_value());
  // Each part fits; their sum does not.
  procfs::cpuTicks parts;
  parts.idle = 1'000'000'000'000'000;  // 1.0e19 in 100 ns units at 1000 Hz
  parts.iowait = 1'000'000'000'000'000;
  // Idle and iowait are added into one figure: 2.0e19 is more than the largest 64-bit number,
  // about 1.8e19.
  EXPECT_FALSE(procfs::systemTimesFrom(parts, 1000).has_value());
  // A rate of zero would mean a division by zero, so it is refused even when every count is zero.
  EXPECT_FALSE(procfs::systemTimesFrom(procfs::cpuTicks{}, 0).has_value());
}

}  // namespace

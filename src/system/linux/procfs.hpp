#pragma once

// Pure parsers of the Linux /proc text that the Linux stand-in for kernel32 reads, and the
// conversions from its figures to the kernel32 records. No I/O and no allocation, so tests can
// feed them literal text. nullopt means the text cannot be trusted (truncated, garbled, missing
// a figure, or a figure too large to represent).

#include <cstdint>
#include <optional>
#include <string_view>

#include "system/operations.hpp"

namespace procfs {

// The /proc/meminfo figures the stand-in needs, in kB as the file gives them.
struct memInfo {
  std::uint64_t memTotalKB = 0;
  std::uint64_t memAvailableKB = 0;
  std::uint64_t swapTotalKB = 0;
  std::uint64_t swapFreeKB = 0;
};

// Only whole lines (ending in a newline) are read, so text cut off by a short buffer never
// yields a shortened number.
std::optional<memInfo> parseMemInfo(std::string_view text);

// GlobalMemoryStatusEx figures from /proc/meminfo (Length left 0 for the caller to set).
std::optional<memoryStatusEx> memoryStatusFrom(const memInfo& info);

// The aggregate "cpu " line of /proc/stat, in USER_HZ ticks. Kernels older than 2.6.11 stop
// after fewer fields; the missing ones read as 0, but the first four are required.
struct cpuTicks {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
};

std::optional<cpuTicks> parseCPUTicks(std::string_view text);

// GetSystemTimes figures in 100-nanosecond units; kernel includes idle, as on Windows.
struct systemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

std::optional<systemTimes> systemTimesFrom(const cpuTicks& ticks, std::uint64_t ticksPerSecond);

}  // namespace procfs

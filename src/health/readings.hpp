#pragma once

// The host readings: each calls one system operation and turns its figures into report
// figures. No state between calls; safe on any number of threads.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "health/report.hpp"
#include "system/operations.hpp"

Result<UptimeInfo> readUptime(systemOperations& ops);
Result<MemoryInfo> readMemory(systemOperations& ops);
// The system drive: the SystemDrive environment variable (read on every call), "C:" when it
// is unset or empty.
Result<DiskInfo> readDisk(systemOperations& ops);
// The same reading for a given drive such as "D:" (its root is the drive followed by "\").
Result<DiskInfo> readDiskOf(systemOperations& ops, std::string_view drive);

// The figures the memory and disk readings come from, in bytes as the system gives them (the
// failure rules are the readings' own), and the report's figures made of them.
struct memoryFigures {
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint32_t load = 0;  // the system's memory-load figure, 0-100
};
struct diskFigures {
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
};
Result<memoryFigures> readMemoryFigures(systemOperations& ops);
Result<diskFigures> readDiskFigures(systemOperations& ops);
Result<diskFigures> readDiskFiguresOf(systemOperations& ops, std::string_view drive);
MemoryInfo memoryInfo(const memoryFigures& figures);
DiskInfo diskInfo(const diskFigures& figures);

struct cpuTimes {
  std::uint64_t total = 0;  // kernel + user, 100-nanosecond units
  std::uint64_t idle = 0;
};
Result<cpuTimes> readCPUTimes(systemOperations& ops);

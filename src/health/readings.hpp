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

struct cpuTimes {
  std::uint64_t total = 0;  // kernel + user, 100-nanosecond units
  std::uint64_t idle = 0;
};
Result<cpuTimes> readCPUTimes(systemOperations& ops);

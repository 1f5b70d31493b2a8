#pragma once

// The health report and its JSON form.

#include <cstdint>
#include <string>

struct UptimeInfo {
  std::int64_t TotalSeconds = 0;
  std::int64_t Days = 0;
  std::int64_t Hours = 0;
  std::int64_t Minutes = 0;
  std::int64_t Seconds = 0;
  std::string Total;
};

struct DiskInfo {
  std::int64_t Size = 0;
  std::int64_t Used = 0;
  std::int64_t UsedPercent = 0;
};

struct MemoryInfo {
  std::int64_t SizeGB = 0;
  double UsedGB = 0;
  std::int64_t UsedPercent = 0;
};

struct CPUInfo {
  std::int64_t UsedPercent = 0;
};

struct Stats {
  std::string TimeNow;
  std::string Platform;
  UptimeInfo Uptime;
  DiskInfo Disk;
  MemoryInfo Memory;
  CPUInfo CPU;
};

// Appends the report's JSON text, compact, keys in declaration order, followed by exactly one
// newline.
void appendStatsJSON(std::string& out, const Stats& stats);

#include "health/report_assembly.hpp"

#include <cstdio>
#include <optional>

#include "health/readings.hpp"
#include "system/platform_tag.hpp"

Result<Stats> collectStats(systemOperations& ops, const cpuSampler& sampler) {
  auto uptime = readUptime(ops);
  if (!uptime) return std::unexpected(wrapError("uptime: ", std::move(uptime.error())));
  auto memory = readMemory(ops);
  if (!memory) return std::unexpected(wrapError("memory: ", std::move(memory.error())));
  auto disk = readDisk(ops);
  if (!disk) return std::unexpected(wrapError("disk: ", std::move(disk.error())));

  Stats stats;
  stats.TimeNow = formatTimeUTC(std::chrono::system_clock::now());
  stats.Platform = platformTag;
  stats.Uptime = std::move(*uptime);
  stats.Memory = *memory;
  stats.Disk = *disk;
  stats.CPU.UsedPercent = sampler.get();
  return stats;
}

std::string formatTimeUTC(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secondsSinceEpoch = floor<seconds>(when);
  // Formatting costs more than the rest of the report's figures together, and every request
  // in the same second asks for the same text: format once per second per thread.
  thread_local std::optional<sys_seconds> formattedSecond;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  if (formattedSecond != secondsSinceEpoch) {
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day date{day};
    const hh_mm_ss time{secondsSinceEpoch - day};
    const int written = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    length = static_cast<std::size_t>(written);
    formattedSecond = secondsSinceEpoch;
  }
  return std::string(text, length);
}

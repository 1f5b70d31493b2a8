/*
 * Builds one report from readings that can fail, taken in turn. A failure is added to the counter
 * that the metrics page shows, then returned early under a prefix; Stats is filled only once all
 * have succeeded.
 */
#include "health/report_assembly.hpp"

#include "base/time_text.hpp"
#include "health/metrics.hpp"
#include "health/readings.hpp"
#include "system/platform_tag.hpp"

Result<Stats> collectStats(systemOperations& ops, const cpuSampler& sampler) {
  auto uptime = readUptime(ops);
  if (!uptime) {
    countReadingFailure(reading::uptime);
    return std::unexpected(wrapError("uptime: ", std::move(uptime.error())));
  }
  // Reached only after uptime succeeded, so one report counts at most one failed reading.
  auto memory = readMemory(ops);
  if (!memory) {
    countReadingFailure(reading::memory);
    return std::unexpected(wrapError("memory: ", std::move(memory.error())));
  }
  auto disk = readDisk(ops);
  if (!disk) {
    countReadingFailure(reading::disk);
    return std::unexpected(wrapError("disk: ", std::move(disk.error())));
  }

  Stats stats;
  stats.TimeNow = formatTimeUTC(std::chrono::system_clock::now());
  stats.Platform = platformTag;
  stats.Uptime = std::move(*uptime);
  stats.Memory = *memory;
  stats.Disk = *disk;
  stats.CPU.UsedPercent = sampler.get();
  return stats;
}

#include "health/readings.hpp"

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "health/uptime.hpp"
#include "system/error_codes.hpp"
#include "system/operations.hpp"
#include "system/process.hpp"

namespace {

std::unexpected<Error> systemError(std::uint32_t code) {
  return failWith(makeSystemError(windowsError(code)));
}

// The shared rule for an operation that reported failure: the system's message for a nonzero
// last-error code, else the reading's own message.
std::unexpected<Error> operationFailed(std::uint32_t lastError, std::string fixedMessage) {
  if (lastError != 0) return systemError(lastError);
  return fail(std::move(fixedMessage));
}

// a - b, or 0 when b exceeds a. The system never reports more free than total, but a wrapped
// difference would turn into absurd figures (and an out-of-range percentage).
std::uint64_t usedBytes(std::uint64_t total, std::uint64_t free) {
  return free < total ? total - free : 0;
}

}  // namespace

Result<UptimeInfo> readUptime(systemOperations& ops) {
  const auto call = ops.getTickCount64();
  // 0 is a genuine answer unless the call also left an error code.
  if (call.result == 0 && call.lastError != 0) return systemError(call.lastError);
  return buildUptime(static_cast<std::int64_t>(call.result / 1000));
}

Result<memoryFigures> readMemoryFigures(systemOperations& ops) {
  memoryStatusEx status{};
  status.Length = sizeof(memoryStatusEx);
  const auto call = ops.globalMemoryStatusEx(status);
  if (!call.result) return operationFailed(call.lastError, "GlobalMemoryStatusEx failed");
  if (status.TotalPhys == 0) return fail("TotalPhys is zero");
  return memoryFigures{status.TotalPhys, usedBytes(status.TotalPhys, status.AvailPhys),
                       status.MemoryLoad};
}

MemoryInfo memoryInfo(const memoryFigures& figures) {
  // Three steps of 1/1024 are exact (powers of two); truncating at tenths never rounds up.
  const double usedGB =
      static_cast<double>(figures.usedBytes) * (1 / 1024.) * (1 / 1024.) * (1 / 1024.);
  const auto tenths = static_cast<std::int64_t>(usedGB * 10);

  MemoryInfo info;
  info.SizeGB = static_cast<std::int64_t>(figures.totalBytes >> 30);
  info.UsedGB = static_cast<double>(tenths) / 10;
  info.UsedPercent = figures.load;
  return info;
}

Result<MemoryInfo> readMemory(systemOperations& ops) {
  const auto figures = readMemoryFigures(ops);
  if (!figures) return failWith(figures.error());
  return memoryInfo(*figures);
}

Result<diskFigures> readDiskFigures(systemOperations& ops) {
  const std::string drive = platform::environmentVariable("SystemDrive").value_or("");
  return readDiskFiguresOf(ops, drive.empty() ? "C:" : drive);
}

Result<diskFigures> readDiskFiguresOf(systemOperations& ops, std::string_view drive) {
  std::string root(drive);
  root += '\\';
  // The system takes a NUL-terminated path; an embedded NUL would silently cut it short.
  if (root.find('\0') != std::string::npos) return fail("invalid argument");
  const std::u16string wideRoot = utf8ToUtf16(root);

  std::uint64_t freeToCaller = 0;  // per-user quotas do not change the figures
  std::uint64_t total = 0;
  std::uint64_t totalFree = 0;
  const auto call = ops.getDiskFreeSpaceEx(wideRoot.c_str(), freeToCaller, total, totalFree);
  if (!call.result) {
    return operationFailed(call.lastError, "GetDiskFreeSpaceExW failed for " + root);
  }
  if (total == 0) return fail("total disk bytes is zero");
  return diskFigures{total, usedBytes(total, totalFree)};
}

DiskInfo diskInfo(const diskFigures& figures) {
  DiskInfo info;
  info.Size = static_cast<std::int64_t>(figures.totalBytes >> 30);
  info.Used = static_cast<std::int64_t>(figures.usedBytes >> 30);
  // Division first: 29 of 100 gives 28.999999999999996 and so 28.
  info.UsedPercent = static_cast<std::int64_t>(static_cast<double>(figures.usedBytes) /
                                               static_cast<double>(figures.totalBytes) * 100);
  return info;
}

Result<DiskInfo> readDisk(systemOperations& ops) {
  const auto figures = readDiskFigures(ops);
  if (!figures) return failWith(figures.error());
  return diskInfo(*figures);
}

Result<DiskInfo> readDiskOf(systemOperations& ops, std::string_view drive) {
  const auto figures = readDiskFiguresOf(ops, drive);
  if (!figures) return failWith(figures.error());
  return diskInfo(*figures);
}

Result<cpuTimes> readCPUTimes(systemOperations& ops) {
  filetime idle{}, kernel{}, user{};
  const auto call = ops.getSystemTimes(idle, kernel, user);
  if (!call.result) return operationFailed(call.lastError, "GetSystemTimes failed");
  // Kernel time already includes idle time.
  return cpuTimes{filetimeValue(kernel) + filetimeValue(user), filetimeValue(idle)};
}

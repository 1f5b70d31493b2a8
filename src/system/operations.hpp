#pragma once

// The four system-information operations of kernel32 through which the readings see the host,
// as an interface, so that the readings can be handed a fake in tests:
// system/windows/operations.cpp calls the real kernel32.dll, system/linux/operations.cpp answers
// the same operations from Linux counters. A failed operation's last-error code is a Windows
// error code on both builds (system/error_codes.hpp gives it its text).

#include <cstddef>
#include <cstdint>

// MEMORYSTATUSEX: 64 bytes, little-endian, no gaps.
struct memoryStatusEx {
  std::uint32_t Length;
  std::uint32_t MemoryLoad;
  std::uint64_t TotalPhys;
  std::uint64_t AvailPhys;
  std::uint64_t TotalPageFile;
  std::uint64_t AvailPageFile;
  std::uint64_t TotalVirtual;
  std::uint64_t AvailVirtual;
  std::uint64_t AvailExtendedVirtual;
};
static_assert(sizeof(memoryStatusEx) == 64);
static_assert(offsetof(memoryStatusEx, MemoryLoad) == 4);
static_assert(offsetof(memoryStatusEx, TotalPhys) == 8);
static_assert(offsetof(memoryStatusEx, AvailPhys) == 16);
static_assert(offsetof(memoryStatusEx, TotalPageFile) == 24);
static_assert(offsetof(memoryStatusEx, AvailPageFile) == 32);
static_assert(offsetof(memoryStatusEx, TotalVirtual) == 40);
static_assert(offsetof(memoryStatusEx, AvailVirtual) == 48);
static_assert(offsetof(memoryStatusEx, AvailExtendedVirtual) == 56);

// FILETIME: a count of 100-nanosecond units split in two halves.
struct filetime {
  std::uint32_t LowDateTime;
  std::uint32_t HighDateTime;
};
static_assert(sizeof(filetime) == 8);

constexpr std::uint64_t filetimeValue(filetime t) {
  return (static_cast<std::uint64_t>(t.HighDateTime) << 32) | t.LowDateTime;
}

constexpr filetime filetimeFrom(std::uint64_t value) {
  return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

// What one call gave back, with the thread's last-error code captured right after the call
// (it is cleared right before, so 0 means the operation set none).
template <class T>
struct systemCall {
  T result;
  std::uint32_t lastError;
};

class systemOperations {
 public:
  virtual ~systemOperations() = default;

  // Milliseconds since the system started.
  virtual systemCall<std::uint64_t> getTickCount64() = 0;
  // status.Length must be 64; true on success with the record filled.
  virtual systemCall<bool> globalMemoryStatusEx(memoryStatusEx& status) = 0;
  // root: NUL-terminated UTF-16 path of a directory on the volume.
  virtual systemCall<bool> getDiskFreeSpaceEx(const char16_t* root, std::uint64_t& freeToCaller,
                                              std::uint64_t& totalBytes,
                                              std::uint64_t& totalFreeBytes) = 0;
  // Times summed over all processors since the system started; kernel includes idle.
  virtual systemCall<bool> getSystemTimes(filetime& idle, filetime& kernel, filetime& user) = 0;
};

// The operations of this host. Safe to use from any number of threads.
systemOperations& hostOperations();

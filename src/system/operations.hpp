#pragma once

// Everything the agent asks of the operating system besides sockets, in one place, with one
// implementation per platform: system/windows/ and system/linux/.
//
// The four system-information operations of kernel32 form an interface, so that the readings
// can be handed a fake in tests: system/windows/operations.cpp calls the real kernel32.dll,
// system/linux/operations.cpp answers the same operations from Linux counters. The process
// functions (environment, executable path, local time, standard error, error texts) are free
// functions in namespace platform.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The message for a last-error code of the operations: Windows' own text, in US English when
// available, else the system's default language, trailing line breaks removed, UTF-8;
// "winapi error #<code>" when there is none. On Windows this is platform::systemErrorText; the
// Linux stand-in, which reports Windows codes, keeps Windows' wording for the codes it uses.
std::string systemErrorMessage(std::uint32_t code);

namespace platform {

// Full path of the running executable, if the system can tell.
std::optional<std::filesystem::path> executablePath();

// The value of an environment variable in UTF-8; nullopt when it is not set.
std::optional<std::string> environmentVariable(std::string_view name);

// Sets (or, with nullopt, removes) an environment variable of this process.
void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value);

// Broken-down local time for a point in time.
std::tm localTime(std::time_t when);

// Writes the bytes to standard error with as few system calls as the system allows (one for
// a line of ordinary length). Never throws, and never ends the process.
void writeStandardError(std::string_view bytes) noexcept;

// The system's message for an error code of its own calls (errno on Linux, a Windows error
// code on Windows). The one place where a system code becomes text.
std::string systemErrorText(int code);

// Whether a listener sets SO_REUSEADDR, so that a restarted agent can bind while old
// connections wait out TIME_WAIT. On Windows the same option would let another process take
// over the port, so it stays off there.
extern const bool listenerReusesAddress;

// How many threads serve connections all the time. One on Linux: with epoll one thread waits
// for the system and hands each event to another that runs it, so two serving threads wake
// each other for nearly every event, which costs more CPU and spreads the latencies more than
// the second thread gains (measured against one thread on the same machine). One per core on
// Windows, where a completion port gives each completion straight to a waiting thread.
unsigned servingThreads();

// True when an accept failed with this code because of the one connection it was taking (the
// client reset it, or the network dropped it, while it waited in the listener's queue), not
// because of the listener or the process: the next connection can be accepted at once.
bool connectionLostBeforeAccept(int code);

// True when an accept failed with this code because the process or the system has no
// descriptor (or socket buffer) left for the new connection.
bool outOfDescriptors(int code);

// Readies the process for serving many clients, once at startup: raises the soft limit of open
// descriptors to the hard limit, has large memory blocks given back to the system when freed, and
// makes a write to a pipe whose reader has gone fail as an error (on Linux it would otherwise end
// the process with SIGPIPE), so that losing the log never ends the agent.
void prepareProcess();

}  // namespace platform

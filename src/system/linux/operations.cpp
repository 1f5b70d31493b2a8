// The four kernel32 operations answered from Linux counters, so that the Linux build reads the
// real host: boot time from CLOCK_BOOTTIME, memory from /proc/meminfo, the root file system
// as drive C:, and CPU times from /proc/stat. Failures carry Windows error codes, as the
// readings expect.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <span>
#include <string_view>

#include "base/checked.hpp"
#include "system/linux/operations.hpp"
#include "system/linux/posix.hpp"
#include "system/linux/procfs.hpp"
#include "system/linux/windows_codes.hpp"
#include "system/operations.hpp"

namespace {

std::uint32_t windowsErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return errorFileNotFound;
    case ENOTDIR:
      return errorPathNotFound;
    case EMFILE:
    case ENFILE:
      return errorTooManyOpenFiles;
    case EACCES:
    case EPERM:
      return errorAccessDenied;
    case ENOMEM:
      return errorNotEnoughMemory;
    case ENOSYS:
    case EOPNOTSUPP:
      return errorNotSupported;
    case EINVAL:
      return errorInvalidParameter;
    case ENAMETOOLONG:
      return errorFilenameTooLong;
    default:
      return errorGenFailure;
  }
}

// A /proc file kept open for the life of the process and read again from offset 0 on every
// call: the kernel regenerates the text for a read at 0. It is opened when the operations are
// first used, at startup, so that a client who exhausts the process's descriptors later cannot
// make the readings fail; an open that fails is tried again on the next call. Threads read
// through descriptors of their own, a few of them shared round the threads: reads of one
// descriptor wait for each other in the kernel (2 % of the CPU spun there with two serving
// threads), and the standby, called in because a reading is slow, must not then queue behind it.
class procFile {
 public:
  explicit procFile(std::filesystem::path path) : path_(std::move(path)) {
    for (auto& fd : fds_) descriptor(fd);
  }
  ~procFile() {
    for (auto& fd : fds_) {
      if (const int open = fd.load(); open >= 0) ::close(open);
    }
  }
  procFile(const procFile&) = delete;
  procFile& operator=(const procFile&) = delete;

  // The bytes read into buffer, or the Windows error code.
  struct readResult {
    std::string_view text;
    std::uint32_t error = 0;
  };

  readResult read(std::span<char> buffer) {
    const int fd = descriptor(fds_[threadSlot()]);
    if (fd < 0) return {{}, windowsErrorFromErrno(-fd)};
    // One read: the kernel generates the text whole and hands out as much as fits, so a short
    // read is all of it. Reading on to see the end would generate the whole text once more.
    const ssize_t n =
        retryInterrupted([&] { return ::pread(fd, buffer.data(), buffer.size(), 0); });
    if (n < 0) return {{}, windowsErrorFromErrno(errno)};
    return {std::string_view(buffer.data(), static_cast<std::size_t>(n)), 0};
  }

 private:
  static constexpr std::size_t descriptors = 4;

  // This thread's descriptor: threads take the slots in turn as they first read.
  static std::size_t threadSlot() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t slot = threads.fetch_add(1) % descriptors;
    return slot;
  }

  // The open descriptor, or minus errno.
  int descriptor(std::atomic<int>& slot) {
    int fd = slot.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    const int opened = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return -errno;
    if (slot.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) return opened;
    ::close(opened);  // another thread opened it first
    return fd;
  }

  const std::filesystem::path path_;
  std::array<std::atomic<int>, descriptors> fds_{-1, -1, -1, -1};
};

// True for "C:\" in either letter case, the only drive the stand-in knows.
bool isSystemDriveRoot(const char16_t* root) {
  return root != nullptr && (root[0] == u'C' || root[0] == u'c') && root[1] == u':' &&
         root[2] == u'\\' && root[3] == 0;
}

class linuxOperations final : public systemOperations {
 public:
  // The files the readings need are opened with the operations themselves.
  explicit linuxOperations(const std::filesystem::path& procRoot)
      : memInfo_(procRoot / "meminfo"), stat_(procRoot / "stat") {}

  // Counts suspended time too, as GetTickCount64 does.
  systemCall<std::uint64_t> getTickCount64() override {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return {0, windowsErrorFromErrno(errno)};
    const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
    const auto nanoseconds = static_cast<std::uint64_t>(now.tv_nsec);
    return {seconds * 1000 + nanoseconds / 1'000'000, 0};
  }

  systemCall<bool> globalMemoryStatusEx(memoryStatusEx& status) override {
    if (status.Length != sizeof(memoryStatusEx)) return {false, errorInvalidParameter};
    char buffer[4096];
    const auto read = memInfo_.read(buffer);
    if (read.error != 0) return {false, read.error};
    const auto info = procfs::parseMemInfo(read.text);
    if (!info) return {false, errorInvalidData};
    const auto filled = procfs::memoryStatusFrom(*info);
    if (!filled) return {false, errorInvalidData};
    const std::uint32_t length = status.Length;
    status = *filled;
    status.Length = length;
    return {true, 0};
  }

  systemCall<bool> getDiskFreeSpaceEx(const char16_t* root, std::uint64_t& freeToCaller,
                                      std::uint64_t& totalBytes,
                                      std::uint64_t& totalFreeBytes) override {
    if (!isSystemDriveRoot(root)) return {false, errorPathNotFound};
    struct statvfs fs {};
    if (::statvfs("/", &fs) != 0) return {false, windowsErrorFromErrno(errno)};
    const std::uint64_t unit = fs.f_frsize;
    const auto total = checkedMultiply(fs.f_blocks, unit);
    const auto free = checkedMultiply(fs.f_bfree, unit);
    const auto available = checkedMultiply(fs.f_bavail, unit);
    if (!total || !free || !available) return {false, errorInvalidData};
    freeToCaller = *available;
    totalBytes = *total;
    totalFreeBytes = *free;
    return {true, 0};
  }

  systemCall<bool> getSystemTimes(filetime& idle, filetime& kernel, filetime& user) override {
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return {false, errorNotSupported};
    // The aggregate line comes first and is short; the per-CPU lines after it are not needed.
    char buffer[4096];
    const auto read = stat_.read(buffer);
    if (read.error != 0) return {false, read.error};
    const auto ticks = procfs::parseCPUTicks(read.text);
    if (!ticks) return {false, errorInvalidData};
    const auto times = procfs::systemTimesFrom(*ticks, static_cast<std::uint64_t>(ticksPerSecond));
    if (!times) return {false, errorInvalidData};
    idle = filetimeFrom(times->idle);
    kernel = filetimeFrom(times->kernel);
    user = filetimeFrom(times->user);
    return {true, 0};
  }

 private:
  procFile memInfo_;
  procFile stat_;
};

}  // namespace

systemOperations& hostOperations() {
  static linuxOperations operations("/proc");
  return operations;
}

std::unique_ptr<systemOperations> procOperations(const std::filesystem::path& procRoot) {
  return std::make_unique<linuxOperations>(procRoot);
}

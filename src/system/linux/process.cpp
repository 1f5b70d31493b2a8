/*
 * Wraps POSIX calls and /proc to read and adjust the running process, keeping no state of its own.
 * Failures come back as nullopt or are dropped without a word to the caller.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "system/linux/posix.hpp"
#include "system/process.hpp"

namespace platform {

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<std::string> environmentVariable(std::string_view name) {
  // The view need not end in NUL, so getenv gets a copy; the value is copied below because a later
  // setenv may invalidate the pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

std::tm localTime(std::time_t when) {
  std::tm result{};
  ::localtime_r(&when, &result);
  return result;
}

void writeStandardError(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written =
        retryInterrupted([&] { return ::write(STDERR_FILENO, bytes.data(), bytes.size()); });
    // A zero result could repeat forever, so it ends the loop as an error does.
    if (written <= 0) return;
    // After 60 of 100 bytes, the next write starts at the remaining 40.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  // A soft limit of 1024 under a hard 4096 becomes 4096.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && files.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit still stops at the kernel's own ceiling.
      files.rlim_cur = 1 << 20;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
}

}  // namespace platform

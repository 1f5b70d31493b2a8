#pragma once

// A systemOperations whose answers tests choose: the result, the figures written to the
// caller's records, and the last-error code. Each operation follows a script of answers: call
// n gets answer n, and once the script runs out the last answer repeats. An operation given no
// answer goes on to the operations underneath (the host's unless the fake is built over other
// ones). The fake also records every call and what it was called with. Safe to use from several
// threads (a sampler's task, for instance).

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/forwarding_operations.hpp"
#include "system/operations.hpp"

struct tickAnswer {
  std::uint64_t milliseconds = 0;
  std::uint32_t lastError = 0;
};

struct memoryAnswer {
  bool ok = true;
  std::uint32_t lastError = 0;
  memoryStatusEx status{};  // copied into the caller's record (its Length kept), even on failure
};

struct diskAnswer {
  bool ok = true;
  std::uint32_t lastError = 0;
  std::uint64_t freeToCaller = 0;  // written to the caller's counts, even on failure
  std::uint64_t totalBytes = 0;
  std::uint64_t totalFreeBytes = 0;
};

struct timesAnswer {
  bool ok = true;
  std::uint32_t lastError = 0;
  std::uint64_t idle = 0;  // 100-nanosecond units, written even on failure
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// A failed answer that leaves the given last-error code (0: none).
inline memoryAnswer memoryFailure(std::uint32_t lastError) {
  return {false, lastError, {}};
}
inline diskAnswer diskFailure(std::uint32_t lastError) {
  return {false, lastError, 0, 0, 0};
}
inline timesAnswer timesFailure(std::uint32_t lastError) {
  return {false, lastError, 0, 0, 0};
}

// A memory record with the figures the readings use.
inline memoryAnswer memoryFigures(std::uint64_t totalPhys, std::uint64_t availPhys,
                                  std::uint32_t memoryLoad) {
  memoryAnswer answer;
  answer.status.MemoryLoad = memoryLoad;
  answer.status.TotalPhys = totalPhys;
  answer.status.AvailPhys = availPhys;
  return answer;
}

class fakeOperations final : public forwardingOperations {
 public:
  // Over the host's operations, or over the given ones.
  fakeOperations() = default;
  template <std::derived_from<systemOperations> Operations>
  explicit fakeOperations(Operations& target) : forwardingOperations(target) {}

  // Configuration: one answer for every call, or a script of answers in call order (an empty
  // one hands the operation back to the operations underneath). Either starts the call count of
  // that operation again.
  void answerTickCount(tickAnswer a) { set(ticks_, {a}); }
  void answerMemory(memoryAnswer a) { set(memory_, {a}); }
  void answerDisk(diskAnswer a) { set(disk_, {a}); }
  void answerSystemTimes(timesAnswer a) { set(times_, {a}); }
  void scriptTickCount(std::vector<tickAnswer> script) { set(ticks_, std::move(script)); }
  void scriptMemory(std::vector<memoryAnswer> script) { set(memory_, std::move(script)); }
  void scriptDisk(std::vector<diskAnswer> script) { set(disk_, std::move(script)); }
  void scriptSystemTimes(std::vector<timesAnswer> script) { set(times_, std::move(script)); }

  // What the fake saw, whether it answered the calls or passed them on.
  int tickCountCalls() const { return count(ticks_); }
  int memoryCalls() const { return count(memory_); }
  int diskCalls() const { return count(disk_); }
  int systemTimesCalls() const { return count(times_); }
  // The Length field of every record passed to globalMemoryStatusEx.
  std::vector<std::uint32_t> memoryLengths() const {
    std::lock_guard lock(mu_);
    return memoryLengths_;
  }
  // Every root passed to getDiskFreeSpaceEx, up to its terminating NUL.
  std::vector<std::u16string> diskRoots() const {
    std::lock_guard lock(mu_);
    return diskRoots_;
  }

  systemCall<std::uint64_t> getTickCount64() override {
    const std::optional<tickAnswer> a = next(ticks_);
    if (!a) return forwardingOperations::getTickCount64();
    return {a->milliseconds, a->lastError};
  }

  systemCall<bool> globalMemoryStatusEx(memoryStatusEx& status) override {
    std::optional<memoryAnswer> a;
    {
      std::lock_guard lock(mu_);
      memoryLengths_.push_back(status.Length);
      a = nextLocked(memory_);
    }
    if (!a) return forwardingOperations::globalMemoryStatusEx(status);
    const std::uint32_t length = status.Length;
    status = a->status;
    status.Length = length;
    return {a->ok, a->lastError};
  }

  systemCall<bool> getDiskFreeSpaceEx(const char16_t* root, std::uint64_t& freeToCaller,
                                      std::uint64_t& totalBytes,
                                      std::uint64_t& totalFreeBytes) override {
    std::optional<diskAnswer> a;
    {
      std::lock_guard lock(mu_);
      diskRoots_.emplace_back(root);
      a = nextLocked(disk_);
    }
    if (!a) {
      return forwardingOperations::getDiskFreeSpaceEx(root, freeToCaller, totalBytes,
                                                      totalFreeBytes);
    }
    freeToCaller = a->freeToCaller;
    totalBytes = a->totalBytes;
    totalFreeBytes = a->totalFreeBytes;
    return {a->ok, a->lastError};
  }

  systemCall<bool> getSystemTimes(filetime& idle, filetime& kernel, filetime& user) override {
    const std::optional<timesAnswer> a = next(times_);
    if (!a) return forwardingOperations::getSystemTimes(idle, kernel, user);
    idle = filetimeFrom(a->idle);
    kernel = filetimeFrom(a->kernel);
    user = filetimeFrom(a->user);
    return {a->ok, a->lastError};
  }

 private:
  // No answers: the calls go on to the operations underneath.
  template <class Answer>
  struct script {
    std::vector<Answer> answers;
    int calls = 0;
  };

  template <class Answer>
  void set(script<Answer>& s, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    s.answers = std::move(answers);
    s.calls = 0;
  }

  template <class Answer>
  int count(const script<Answer>& s) const {
    std::lock_guard lock(mu_);
    return s.calls;
  }

  template <class Answer>
  std::optional<Answer> next(script<Answer>& s) {
    std::lock_guard lock(mu_);
    return nextLocked(s);
  }

  // Counts the call and picks its answer, if the script has one. The caller holds mu_.
  template <class Answer>
  std::optional<Answer> nextLocked(script<Answer>& s) {
    ++s.calls;
    if (s.answers.empty()) return std::nullopt;
    return s.answers[std::min<std::size_t>(s.calls - 1, s.answers.size() - 1)];
  }

  mutable std::mutex mu_;
  script<tickAnswer> ticks_;
  script<memoryAnswer> memory_;
  script<diskAnswer> disk_;
  script<timesAnswer> times_;
  std::vector<std::uint32_t> memoryLengths_;
  std::vector<std::u16string> diskRoots_;
};

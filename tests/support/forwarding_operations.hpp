#pragma once

// A systemOperations that hands every operation to another one, the host's by default. Tests
// derive from it and override only the operations they want to answer themselves; the others
// keep working as they do underneath. An override reaches the operation underneath through
// forwardingOperations::<operation>.

#include <concepts>
#include <cstdint>

#include "system/operations.hpp"

class forwardingOperations : public systemOperations {
 public:
  forwardingOperations() : target_(hostOperations()) {}
  // A template, so that wrapping another wrapper never picks the copy constructor instead.
  template <std::derived_from<systemOperations> Operations>
  explicit forwardingOperations(Operations& target) : target_(target) {}
  forwardingOperations(const forwardingOperations&) = delete;
  forwardingOperations& operator=(const forwardingOperations&) = delete;

  systemCall<std::uint64_t> getTickCount64() override { return target_.getTickCount64(); }

  systemCall<bool> globalMemoryStatusEx(memoryStatusEx& status) override {
    return target_.globalMemoryStatusEx(status);
  }

  systemCall<bool> getDiskFreeSpaceEx(const char16_t* root, std::uint64_t& freeToCaller,
                                      std::uint64_t& totalBytes,
                                      std::uint64_t& totalFreeBytes) override {
    return target_.getDiskFreeSpaceEx(root, freeToCaller, totalBytes, totalFreeBytes);
  }

  systemCall<bool> getSystemTimes(filetime& idle, filetime& kernel, filetime& user) override {
    return target_.getSystemTimes(idle, kernel, user);
  }

 private:
  systemOperations& target_;
};

#pragma once

// Sets an environment variable of this process for one scope. The old value (or its absence)
// comes back in the destructor, so it is restored even when a failed assertion leaves the test
// early.

#include <optional>
#include <string>

#include "system/process.hpp"

class scopedEnvironmentVariable {
 public:
  // Sets the variable to value, or removes it when value is nullopt.
  scopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(platform::environmentVariable(name_)) {
    platform::setEnvironmentVariable(name_, value);
  }
  ~scopedEnvironmentVariable() { platform::setEnvironmentVariable(name_, saved_); }
  scopedEnvironmentVariable(const scopedEnvironmentVariable&) = delete;
  scopedEnvironmentVariable& operator=(const scopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

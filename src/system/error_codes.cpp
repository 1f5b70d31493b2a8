/*
 * Carries Windows codes in a std::error_category whose text comes from the platform's
 * windowsErrorText.
 */
#include "system/error_codes.hpp"

#include <string>

namespace {

class windowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    return platform::windowsErrorText(static_cast<std::uint32_t>(code));
  }
};

}  // namespace

// Categories compare by address, so every caller must get this one static instance.
const std::error_category& windowsCategory() {
  static const windowsErrorCategory category;
  return category;
}

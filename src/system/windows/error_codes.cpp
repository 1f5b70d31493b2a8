#include <windows.h>

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "system/error_codes.hpp"

namespace {

// FormatMessageW into a buffer the system allocates; 0 characters when it has no message.
std::string formatSystemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::u16string_view text(reinterpret_cast<const char16_t*>(buffer), length);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.remove_suffix(1);
  std::string message = utf16ToUtf8(text);
  LocalFree(buffer);
  return message;
}

std::string windowsErrorText(int code) {
  const auto value = static_cast<DWORD>(code);
  std::string message = formatSystemMessage(value, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = formatSystemMessage(value, 0);
  if (message.empty()) message = "winapi error #" + std::to_string(value);
  return message;
}

class windowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return windowsErrorText(code); }
};

}  // namespace

const std::error_category& windowsCategory() {
  static const windowsErrorCategory category;
  return category;
}

namespace platform {

std::error_code systemError(int code) {
  return windowsError(static_cast<std::uint32_t>(code));
}

}  // namespace platform

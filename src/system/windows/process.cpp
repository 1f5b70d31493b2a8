/*
 * Wraps wide Win32 calls so that callers pass and get UTF-8 text or filesystem paths. Names and
 * values going in pass through toWide; results are read into a local buffer that grows until they
 * fit.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "system/process.hpp"

namespace platform {

namespace {

// The unit-by-unit copy keeps surrogate pairs intact because wchar_t is 16 bits on Windows.
std::wstring toWide(std::string_view text) {
  const std::u16string wide = utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

std::optional<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A path that does not fit comes back cut, with length equal to the buffer's size, so only a
    // smaller length means a whole path. The sizes tried run 260, 520 and so on up to 33280.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> environmentVariable(std::string_view name) {
  const std::wstring key = toWide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also gives length 0, so a stale code left by an earlier call could pass for a
    // missing variable.
    SetLastError(0);
    const DWORD length =
        GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) {
      return utf16ToUtf8(
          std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
    }
    // Here length is the size needed, terminator included. The loop asks again, since the value
    // may have changed meanwhile.
    buffer.resize(length);
  }
}

void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = toWide(name);
  if (value) {
    SetEnvironmentVariableW(key.c_str(), toWide(*value).c_str());
  } else {
    SetEnvironmentVariableW(key.c_str(), nullptr);
  }
}

std::tm localTime(std::time_t when) {
  std::tm result{};
  localtime_s(&result, &when);
  return result;
}

void writeStandardError(std::string_view bytes) noexcept {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  // A write may take only part of the bytes; the rest goes out on the next round.
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

void prepareProcess() {
  // Nothing to do: sockets are handles, limited only by memory, and a failed write to a closed
  // pipe is an error return already. The heap's settings are the memory policy's
  // (prepareHeapForServing in system/windows/memory.cpp).
}

}  // namespace platform

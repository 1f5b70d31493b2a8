// The four operations from the real kernel32.dll. The library is loaded on first use from the
// system directory only (never the working or executable folder, which an attacker may
// control), and each procedure is looked up on its own first call.

#include <windows.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "system/operations.hpp"

namespace {

struct loadedLibrary {
  HMODULE module;
  DWORD error;  // why it could not be loaded; 0 when loaded
};

const loadedLibrary& kernel32() {
  static const loadedLibrary library = [] {
    SetLastError(0);
    HMODULE module = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Windows without the search flags (7 and Server 2008 R2 before KB2533623) refuses them
    // with ERROR_INVALID_PARAMETER. kernel32 is a known DLL, which Windows only ever loads from
    // the system directory, so the plain load is as safe there.
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
      SetLastError(0);
      module = LoadLibraryW(L"kernel32.dll");
    }
    const DWORD error = GetLastError();
    if (module != nullptr) return loadedLibrary{module, 0};
    return loadedLibrary{nullptr, error != 0 ? error : DWORD{ERROR_MOD_NOT_FOUND}};
  }();
  return library;
}

template <class Function>
struct procedure {
  Function* address;
  DWORD error;  // why it could not be resolved; 0 when resolved
};

template <class Function>
procedure<Function> resolve(const char* name) {
  const loadedLibrary& library = kernel32();
  if (library.module == nullptr) return {nullptr, library.error};
  SetLastError(0);
  const FARPROC address = GetProcAddress(library.module, name);
  const DWORD error = GetLastError();
  if (address == nullptr) return {nullptr, error != 0 ? error : DWORD{ERROR_PROC_NOT_FOUND}};
  // Through void(*)() so the compiler accepts the change of signature.
  return {reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(address)), 0};
}

// Runs one call with the last-error code cleared before it and captured right after it.
template <class Call>
auto withLastError(Call call) -> systemCall<std::invoke_result_t<Call>> {
  SetLastError(0);
  const auto result = call();
  const DWORD error = GetLastError();
  return {result, error};
}

using getTickCount64Function = ULONGLONG WINAPI();
using globalMemoryStatusExFunction = BOOL WINAPI(memoryStatusEx*);
using getDiskFreeSpaceExFunction = BOOL WINAPI(const wchar_t*, std::uint64_t*, std::uint64_t*,
                                               std::uint64_t*);
using getSystemTimesFunction = BOOL WINAPI(filetime*, filetime*, filetime*);

class windowsOperations final : public systemOperations {
 public:
  systemCall<std::uint64_t> getTickCount64() override {
    static const auto fn = resolve<getTickCount64Function>("GetTickCount64");
    if (fn.address == nullptr) return {0, fn.error};
    const auto call = withLastError([&] { return fn.address(); });
    return {call.result, call.lastError};
  }

  systemCall<bool> globalMemoryStatusEx(memoryStatusEx& status) override {
    static const auto fn = resolve<globalMemoryStatusExFunction>("GlobalMemoryStatusEx");
    if (fn.address == nullptr) return {false, fn.error};
    const auto call = withLastError([&] { return fn.address(&status); });
    return {call.result != FALSE, call.lastError};
  }

  systemCall<bool> getDiskFreeSpaceEx(const char16_t* root, std::uint64_t& freeToCaller,
                                      std::uint64_t& totalBytes,
                                      std::uint64_t& totalFreeBytes) override {
    static const auto fn = resolve<getDiskFreeSpaceExFunction>("GetDiskFreeSpaceExW");
    if (fn.address == nullptr) return {false, fn.error};
    // wchar_t and char16_t are the same 16-bit code units on Windows.
    const auto* path = reinterpret_cast<const wchar_t*>(root);
    const auto call = withLastError(
        [&] { return fn.address(path, &freeToCaller, &totalBytes, &totalFreeBytes); });
    return {call.result != FALSE, call.lastError};
  }

  systemCall<bool> getSystemTimes(filetime& idle, filetime& kernel, filetime& user) override {
    static const auto fn = resolve<getSystemTimesFunction>("GetSystemTimes");
    if (fn.address == nullptr) return {false, fn.error};
    const auto call = withLastError([&] { return fn.address(&idle, &kernel, &user); });
    return {call.result != FALSE, call.lastError};
  }
};

}  // namespace

systemOperations& hostOperations() {
  static windowsOperations operations;
  return operations;
}

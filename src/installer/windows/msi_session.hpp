#pragma once

// What every custom action uses of the installation it runs in: its properties, its log, its
// error messages, the data the immediate action hands the deferred ones, and the text of
// Windows' error codes. Custom actions are exported with CUSTOM_ACTION.

#include <windows.h>

// After windows.h, which they need.
#include <msi.h>
#include <msiquery.h>

#include <map>
#include <string>
#include <string_view>

#define CUSTOM_ACTION extern "C" __declspec(dllexport) UINT __stdcall

namespace installer {

// UTF-8 and UTF-16 as the agent converts them; wchar_t is UTF-16 on Windows.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view text);

// An error code for the log, in the agent's words and with its number: "Access is denied.
// (error 5)".
std::string windowsText(DWORD code);

// One line in the installation log, after the service's name.
void logLine(MSIHANDLE install, std::string_view text);

// An error the installation fails with: shown to an interactive user, in the log always.
void reportError(MSIHANDLE install, std::string_view text);

std::string property(MSIHANDLE install, const wchar_t* name);
void setProperty(MSIHANDLE install, const wchar_t* name, std::string_view value);

// A deferred action's fields (its CustomActionData), and one of them ("" when absent).
using actionFieldMap = std::map<std::string, std::string, std::less<>>;
actionFieldMap actionData(MSIHANDLE install);
std::string field(const actionFieldMap& fields, std::string_view name);

// A kernel handle closed when it goes.
struct handle {
  HANDLE value;
  explicit handle(HANDLE h) : value(h) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (valid()) CloseHandle(value);
  }
  bool valid() const { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

}  // namespace installer

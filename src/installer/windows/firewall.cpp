// The agent's inbound firewall rule: netsh run from the system folder, and the deferred actions
// that add the rule (AddFirewallRule; its rollback and the uninstall's RemoveFirewallRule) and
// move it with the program and its port (MoveFirewallRule, which is its own rollback).

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/listen_address.hpp"
#include "installer/settings.hpp"
#include "installer/windows/msi_session.hpp"
#include "installer/windows/upgrade_mark.hpp"

namespace {

using namespace installer;

constexpr DWORD netshTimeoutMs = 60000;

// Runs netsh.exe from the system folder with these arguments (never through a shell), its
// output into the log. Returns its exit code.
Result<DWORD> runNetsh(MSIHANDLE install, std::string_view arguments) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return fail("cannot find the system folder: " + windowsText(GetLastError()));
  }
  const std::wstring program = std::wstring(system, length) + L"\\netsh.exe";
  std::wstring commandLine = L"\"" + program + L"\" " + wide(arguments);
  logLine(install, "running " + narrow(program) + " " + std::string(arguments));

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    return fail("cannot run netsh: " + windowsText(GetLastError()));
  }
  const handle reader(readEnd);
  handle writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // Only the pipe is handed to netsh.
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd,
                                 sizeof writeEnd, nullptr, nullptr)) {
    return fail("cannot run netsh: " + windowsText(GetLastError()));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = writeEnd;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      nullptr, &startup.StartupInfo, &process);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(writer.value);
  writer.value = nullptr;
  if (!started) return fail("cannot run netsh: " + windowsText(startError));
  const handle processHandle(process.hProcess);
  CloseHandle(process.hThread);

  // Its output until it ends (or the time is up), so that a full pipe never holds it up.
  std::string output;
  const ULONGLONG deadline = GetTickCount64() + netshTimeoutMs;
  bool ended = false;
  while (true) {
    DWORD available = 0;
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      char buffer[512];
      DWORD read = 0;
      if (!ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) || read == 0) break;
      if (output.size() < 4096) output.append(buffer, read);
    }
    if (ended) break;
    ended = WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0;
    if (!ended && GetTickCount64() > deadline) {
      TerminateProcess(process.hProcess, 1);
      return fail("netsh did not finish within " + std::to_string(netshTimeoutMs / 1000) + " s");
    }
  }
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.pop_back();
  }
  logLine(install, "netsh exited with " + std::to_string(exitCode) +
                       (output.empty() ? std::string() : ": " + output));
  return exitCode;
}

}  // namespace

// Adds the inbound rule (after removing one of the same name for this program, so that a
// repair or an upgrade leaves one rule). Fails the installation when netsh does.
CUSTOM_ACTION AddFirewallRule(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string program = field(data, "program");
  const auto port = decimalPort(field(data, "port"));
  // Checked again here: these values go onto a command line.
  std::string remoteList = field(data, "remote");
  bool valid = checkProgramPath(program) && port && *port != 0;
  if (!remoteList.empty()) {
    auto checked = checkRemoteAddresses(remoteList);
    valid = valid && checked;
    remoteList = checked.value_or("");
  }
  if (!valid) {
    reportError(install, "AddFirewallRule: no valid rule was prepared");
    return ERROR_INSTALL_FAILURE;
  }
  (void)runNetsh(install, firewallDeleteArguments(program));
  const auto added = runNetsh(install, firewallAddArguments(program, *port, remoteList));
  if (!added || *added != 0) {
    reportError(install,
                "the firewall rule could not be added: " +
                    (added ? "netsh exited with " + std::to_string(*added) : added.error().text()));
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

// Removes the agent's inbound rule: on uninstall, and as the rollback of AddFirewallRule.
// Nothing to remove is fine.
CUSTOM_ACTION RemoveFirewallRule(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string program = field(data, "program");
  // An upgrade's removal of this version keeps the rule: the newer version takes it over. (As
  // the rollback of AddFirewallRule its data also names the port, and the rule always goes.)
  const bool uninstalling = field(data, "port").empty();
  if (uninstalling && removedByUpgrade(install)) {
    logLine(install, "firewall: the rule is kept for the version that replaces this one");
    return ERROR_SUCCESS;
  }
  if (!checkProgramPath(program)) {
    logLine(install, "RemoveFirewallRule: no program path");
    return ERROR_SUCCESS;
  }
  if (const auto removed = runNetsh(install, firewallDeleteArguments(program)); !removed) {
    logLine(install, "RemoveFirewallRule: " + removed.error().text());
  }
  return ERROR_SUCCESS;
}

// Points the agent's inbound rule for the program's old place at its new one (an upgrade that
// moved the program) and at the new port (an upgrade that changed it), and back as its
// rollback. No rule there is fine: none was made.
CUSTOM_ACTION MoveFirewallRule(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string from = field(data, "from");
  const std::string to = field(data, "to");
  const std::string portText = field(data, "port");
  // Checked again here: these values go onto a command line.
  const auto port = decimalPort(portText);
  if (!checkProgramPath(from) || !checkProgramPath(to) ||
      (!portText.empty() && (!port || *port == 0))) {
    logLine(install, "MoveFirewallRule: no valid change was prepared");
    return ERROR_SUCCESS;
  }
  if (const auto moved = runNetsh(install, firewallChangeArguments(from, to, port)); !moved) {
    logLine(install, "MoveFirewallRule: " + moved.error().text());
  }
  return ERROR_SUCCESS;
}

// The installer's custom actions, built into brellan-agent-actions.dll and carried in the MSI's
// Binary table (packaging/brellan-agent.wxs schedules them and says why each is where it is).
//
// CheckSettings (immediate, before anything changes) reads PORT, HOST, FIREWALL and
// REMOTE_ADDR, fails the installation with a message when one is invalid, and otherwise works
// out everything the deferred actions will do, handing it to them as CustomActionData. The
// deferred actions run as LocalSystem and only carry it out: WriteConfig and RestoreConfig
// (its rollback), ConfigureService (recovery and the service's token), AddFirewallRule and
// RemoveFirewallRule, StartAgent and StopAgent (its rollback). Each writes what it does into
// the installation log.

#include <winsock2.h>
#include <ws2tcpip.h>

// After winsock2.h, which must come first.
#include <windows.h>

// After windows.h, which they need.
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "installer/action_data.hpp"
#include "installer/config_file.hpp"
#include "installer/settings.hpp"
#include "installer/windows/service_deletion.hpp"
#include "system/error_codes.hpp"

#define CUSTOM_ACTION extern "C" __declspec(dllexport) UINT __stdcall

namespace {

using namespace installer;
using namespace std::chrono_literals;

// Reading an existing config.json: anything larger is not a configuration.
constexpr DWORD maxConfigBytes = 1 << 20;
// How long StartAgent waits for the service to report RUNNING or STOPPED, and StopAgent for
// STOPPED; the agent's own start wait hint is 10 s.
constexpr auto serviceWait = 30s;
constexpr DWORD netshTimeoutMs = 60000;

// UTF-8 and UTF-16 as the agent converts them; wchar_t is UTF-16 on Windows.
std::wstring wide(std::string_view utf8) {
  const std::u16string text = utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string narrow(std::wstring_view text) {
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// An error code for the log, in the agent's words and with its number: "Access is denied.
// (error 5)".
std::string windowsText(DWORD code) {
  return platform::windowsErrorText(code) + " (error " + std::to_string(code) + ")";
}

// Text for a record's template, which Windows Installer formats: brackets and braces escaped
// so that "[::1]" in a message is not read as a property.
std::wstring literal(std::string_view text) {
  std::wstring out;
  for (const wchar_t c : wide(text)) {
    if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
      out += L"[\\";
      out += c;
      out += L']';
    } else {
      out += c;
    }
  }
  return out;
}

// One line in the installation log.
void logLine(MSIHANDLE install, std::string_view text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0,
                      literal(std::string(serviceName) + ": " + std::string(text)).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// An error the installation fails with: shown to an interactive user, in the log always.
void reportError(MSIHANDLE install, std::string_view text) {
  logLine(install, "error: " + std::string(text));
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, literal(text).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
}

std::string property(MSIHANDLE install, const wchar_t* name) {
  wchar_t empty[1] = L"";
  DWORD size = 0;
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return narrow(value);
}

void setProperty(MSIHANDLE install, const wchar_t* name, std::string_view value) {
  MsiSetPropertyW(install, name, wide(value).c_str());
}

// A deferred action's fields.
std::map<std::string, std::string, std::less<>> actionData(MSIHANDLE install) {
  return unpackFields(property(install, L"CustomActionData"));
}

std::string field(const std::map<std::string, std::string, std::less<>>& fields,
                  std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

struct handle {
  HANDLE value;
  explicit handle(HANDLE h) : value(h) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  bool valid() const { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

struct serviceHandle {
  SC_HANDLE value;
  explicit serviceHandle(SC_HANDLE h) : value(h) {}
  serviceHandle(const serviceHandle&) = delete;
  serviceHandle& operator=(const serviceHandle&) = delete;
  ~serviceHandle() {
    if (value != nullptr) CloseServiceHandle(value);
  }
};

// The file's bytes; none when it is not there.
Result<std::optional<std::string>> readFile(const std::wstring& path) {
  const handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return fail("cannot read " + narrow(path) + ": " + windowsText(code));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.value, &size)) {
    return fail("cannot read " + narrow(path) + ": " + windowsText(GetLastError()));
  }
  if (size.QuadPart > maxConfigBytes) {
    return fail(narrow(path) + " is larger than 1 MiB: not a configuration file");
  }
  std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!content.empty() &&
      !ReadFile(file.value, content.data(), static_cast<DWORD>(content.size()), &read, nullptr)) {
    return fail("cannot read " + narrow(path) + ": " + windowsText(GetLastError()));
  }
  content.resize(read);
  return std::optional<std::string>(std::move(content));
}

// Replaces the file with these bytes at once: written beside it, then moved over it, so that
// the agent never reads half a file. The new file takes the folder's inherited permissions.
Result<void> replaceFile(const std::wstring& path, std::string_view content) {
  const std::wstring temporary = path + L".new";
  {
    const handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      return fail("cannot write " + narrow(temporary) + ": " + windowsText(GetLastError()));
    }
    DWORD written = 0;
    if (!WriteFile(file.value, content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr) ||
        written != content.size() || !FlushFileBuffers(file.value)) {
      const DWORD code = GetLastError();
      DeleteFileW(temporary.c_str());
      return fail("cannot write " + narrow(temporary) + ": " + windowsText(code));
    }
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    return fail("cannot replace " + narrow(path) + ": " + windowsText(code));
  }
  return {};
}

// A service name as the agent resolves it (its TCP port on 127.0.0.1), or why not.
Result<std::uint16_t> servicePort(std::string_view name) {
  WSADATA data;
  if (const int code = WSAStartup(MAKEWORD(2, 2), &data); code != 0) {
    return fail("cannot look up the port " + std::string(name) + ": " + windowsText(code));
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  ADDRINFOW* found = nullptr;
  const int code = GetAddrInfoW(L"127.0.0.1", wide(name).c_str(), &hints, &found);
  std::optional<std::uint16_t> port;
  if (code == 0 && found != nullptr) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
  }
  if (found != nullptr) FreeAddrInfoW(found);
  WSACleanup();
  if (!port) return fail("PORT=\"" + std::string(name) + "\" is not a service this system knows");
  return *port;
}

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

enum class serviceOutcome { running, stopped, pending };

// Waits until the service leaves its pending states, or the time is up.
serviceOutcome waitForService(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  const auto deadline = std::chrono::steady_clock::now() + serviceWait;
  while (true) {
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return serviceOutcome::pending;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) return serviceOutcome::running;
    if (status.dwCurrentState == SERVICE_STOPPED) return serviceOutcome::stopped;
    if (std::chrono::steady_clock::now() > deadline) return serviceOutcome::pending;
    Sleep(100);
  }
}

// How a stopped service ended: its exit code and what it means.
std::string exitDescription(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    return "service-specific exit code " + std::to_string(status.dwServiceSpecificExitCode);
  }
  return "exit code " + std::to_string(status.dwWin32ExitCode) + ": " +
         platform::windowsErrorText(status.dwWin32ExitCode);
}

// Whether a service of the agent's name is there and marked for deletion. The handle opened to
// ask is closed again, so that it never keeps the service itself.
bool agentServiceMarkedForDeletion(SC_HANDLE manager) {
  const serviceHandle service(OpenServiceW(manager, serviceNameWide, SERVICE_CHANGE_CONFIG));
  return service.value != nullptr && serviceMarkedForDeletion(service.value);
}

// Stops the service if it runs, and waits until it has. Only logs what goes wrong.
void stopService(MSIHANDLE install, SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_NOT_ACTIVE) logLine(install, "stopping: " + windowsText(code));
    return;
  }
  SERVICE_STATUS_PROCESS process{};
  if (waitForService(service, process) != serviceOutcome::stopped) {
    logLine(install,
            "the service has not stopped within " + std::to_string(serviceWait.count()) + " s");
  }
}

}  // namespace

// Checks PORT, HOST, FIREWALL and REMOTE_ADDR and prepares the deferred actions. Runs before
// InstallInitialize: an invalid value fails the installation before anything has changed.
CUSTOM_ACTION CheckSettings(MSIHANDLE install) {
  std::vector<std::string> errors;
  const std::string port = property(install, L"PORT");
  const std::string host = property(install, L"HOST");
  const std::string firewallFlag = property(install, L"FIREWALL");
  const std::string remote = property(install, L"REMOTE_ADDR");
  const std::string configFolder = property(install, L"ConfigFolder");
  const std::string installFolder = property(install, L"INSTALLFOLDER");
  // The deferred actions do only what this prepares, whatever a command line set.
  for (const wchar_t* data :
       {L"WriteConfig", L"RestoreConfig", L"AddFirewallRule", L"UndoFirewallRule",
        L"MoveFirewallRule", L"UndoMoveFirewallRule", L"SecureConfig", L"StartAgent"}) {
    MsiSetPropertyW(install, data, L"");
  }

  if (!port.empty()) {
    if (const auto checked = checkPort(port); !checked) {
      errors.push_back(checked.error().text());
    } else if (!decimalPort(port)) {
      if (const auto resolved = servicePort(port); !resolved) {
        errors.push_back(resolved.error().text());
      }
    }
  }
  if (!host.empty()) {
    if (const auto checked = checkHost(host); !checked) errors.push_back(checked.error().text());
  }
  const auto firewall = checkFirewallFlag(firewallFlag);
  if (!firewall) errors.push_back(firewall.error().text());
  std::string remoteList;
  if (!remote.empty()) {
    if (!firewall || !*firewall) {
      errors.push_back("REMOTE_ADDR is given without FIREWALL=1: it only scopes the firewall rule");
    }
    if (auto checked = checkRemoteAddresses(remote); !checked) {
      errors.push_back(checked.error().text());
    } else {
      remoteList = std::move(*checked);
    }
  }
  const std::string program = installFolder + std::string(programName);
  if (firewall && *firewall) {
    if (const auto checked = checkProgramPath(program); !checked) {
      errors.push_back(checked.error().text());
    }
  }

  const std::string configPath = configFolder + "config.json";
  std::optional<std::string> existing;
  if (configFolder.empty()) {
    errors.push_back("the configuration folder is not known");
  } else if (auto read = readFile(wide(configPath)); !read) {
    errors.push_back(read.error().text());
  } else {
    existing = std::move(*read);
  }

  std::optional<std::string> written;
  if (errors.empty() && (!port.empty() || !host.empty())) {
    configSettings given;
    if (!port.empty()) given.port = port;
    if (!host.empty()) given.host = host;
    configUpdate update = updatedConfig(existing, given);
    if (existing && *existing == update.content) {
      logLine(install, configPath + " already holds the given settings: left as it is");
    } else {
      logLine(install, configPath + ": writing the given settings; " + update.note);
      setProperty(install, L"WriteConfig",
                  packFields({{"path", configPath}, {"content", toHex(update.content)}}));
      setProperty(install, L"RestoreConfig",
                  packFields({{"path", configPath},
                              {"existed", existing ? "1" : "0"},
                              {"content", existing ? toHex(*existing) : std::string()}}));
      written = std::move(update.content);
    }
  } else if (errors.empty()) {
    logLine(install, "no PORT or HOST given: " + configPath + " is left as it is");
  }

  if (errors.empty() && firewall && *firewall) {
    const std::string effective = portInEffect(written ? written : existing);
    std::optional<std::uint16_t> number = decimalPort(effective);
    if (!number) {
      if (const auto resolved = servicePort(effective)) number = *resolved;
    }
    if (!number || *number == 0) {
      errors.push_back("FIREWALL=1 needs a fixed port, and the configuration's port is \"" +
                       effective + "\": give PORT");
    } else {
      const std::string data = packFields(
          {{"program", program}, {"port", std::to_string(*number)}, {"remote", remoteList}});
      setProperty(install, L"AddFirewallRule", data);
      setProperty(install, L"UndoFirewallRule", data);
      logLine(install, "firewall: an inbound rule for TCP port " + std::to_string(*number) +
                           (remoteList.empty() ? "" : " from " + remoteList));
    }
  }

  // An upgrade that moves the program takes the rule an earlier install made with it. (With
  // FIREWALL=1 the rule is then made afresh for the new place.)
  const std::string remembered = property(install, L"REMEMBERED_INSTALLFOLDER");
  if (errors.empty() && !remembered.empty() &&
      !equalsIgnoringAsciiCase(remembered, installFolder)) {
    const std::string previous = remembered + std::string(programName);
    if (checkProgramPath(previous) && checkProgramPath(program)) {
      setProperty(install, L"MoveFirewallRule", packFields({{"from", previous}, {"to", program}}));
      setProperty(install, L"UndoMoveFirewallRule",
                  packFields({{"from", program}, {"to", previous}}));
      logLine(install, "the program moves from " + previous +
                           ": a firewall rule for it, if there is one, follows it");
    }
  }

  if (!errors.empty()) {
    for (const std::string& error : errors) reportError(install, error);
    return ERROR_INSTALL_FAILURE;
  }
  if (const auto beside = readFile(wide(installFolder + "config.json")); beside && *beside) {
    logLine(install, "note: " + installFolder +
                         "config.json exists and is read before the one in ProgramData");
  }
  setProperty(install, L"SecureConfig", packFields({{"path", configPath}}));
  setProperty(install, L"StartAgent", packFields({{"restart", written ? "1" : "0"}}));
  return ERROR_SUCCESS;
}

// Writes the config.json that CheckSettings prepared.
CUSTOM_ACTION WriteConfig(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string path = field(data, "path");
  const auto content = fromHex(field(data, "content"));
  if (path.empty() || !content) {
    reportError(install, "WriteConfig: no configuration was prepared");
    return ERROR_INSTALL_FAILURE;
  }
  // It runs before CreateFolders, so that a failure here comes before anything else changes:
  // on a first install the folder is made here (CreateFolders then sets its permissions).
  const std::wstring folder = wide(path.substr(0, path.find_last_of('\\')));
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    if (const DWORD code = GetLastError(); code != ERROR_ALREADY_EXISTS) {
      reportError(install, "cannot make " + narrow(folder) + ": " + windowsText(code));
      return ERROR_INSTALL_FAILURE;
    }
  }
  if (const auto replaced = replaceFile(wide(path), *content); !replaced) {
    reportError(install, replaced.error().text());
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, "wrote " + path);
  return ERROR_SUCCESS;
}

// Gives config.json the permissions of its folder, owned by Administrators: what the installer
// sets on the folder reaches a file that was there before it (an earlier build's, or one staged
// by group policy) only where that file inherits, and a file someone made with permissions of
// its own would keep them. Its own entries go; what the folder passes on stays. A file that is
// not there, or a system that refuses, is logged and the installation goes on.
CUSTOM_ACTION SecureConfig(MSIHANDLE install) {
  const std::string path = field(actionData(install), "path");
  if (path.empty()) return ERROR_SUCCESS;
  const std::wstring file = wide(path);
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    logLine(install, "SecureConfig: no " + path);
    return ERROR_SUCCESS;
  }
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  ACL onlyInherited{};
  DWORD code = ERROR_SUCCESS;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
      !InitializeAcl(&onlyInherited, sizeof onlyInherited, ACL_REVISION)) {
    code = GetLastError();
  } else {
    code = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                     UNPROTECTED_DACL_SECURITY_INFORMATION,
                                 administrators, nullptr, &onlyInherited, nullptr);
  }
  if (code != ERROR_SUCCESS) {
    logLine(install, "SecureConfig: cannot give " + path +
                         " its folder's permissions: " + windowsText(code));
  } else {
    logLine(install, path + ": the folder's permissions, owned by Administrators");
  }
  return ERROR_SUCCESS;
}

// Rollback of WriteConfig: the file as it was before, or none if there was none.
CUSTOM_ACTION RestoreConfig(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string path = field(data, "path");
  const auto content = fromHex(field(data, "content"));
  if (path.empty() || !content) return ERROR_SUCCESS;
  if (field(data, "existed") == "1") {
    if (const auto restored = replaceFile(wide(path), *content); !restored) {
      logLine(install, "rollback: " + restored.error().text());
    } else {
      logLine(install, "rollback: restored " + path);
    }
  } else if (DeleteFileW(wide(path).c_str())) {
    logLine(install, "rollback: removed " + path);
  }
  return ERROR_SUCCESS;
}

// Recovery (restart after 5 s, 5 s, then 60 s; the count reset after a day; a stop with an
// error exit code counting as a failure) and the service's token (its own service SID; no
// privilege but the one every process needs). Set on every installation, upgrades included,
// since an upgrade installs the service anew. A setting the system refuses is logged and the
// installation goes on: the agent serves without it.
CUSTOM_ACTION ConfigureService(MSIHANDLE install) {
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const serviceHandle service(
      manager.value ? OpenServiceW(manager.value, serviceNameWide,
                                   SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG)
                    : nullptr);
  if (service.value == nullptr) {
    logLine(install, "ConfigureService: cannot open the service: " + windowsText(GetLastError()));
    return ERROR_SUCCESS;
  }
  const auto apply = [&](DWORD level, void* info, std::string_view what) {
    if (ChangeServiceConfig2W(service.value, level, info)) {
      logLine(install, "service: " + std::string(what) + ": set");
    } else {
      logLine(install,
              "service: " + std::string(what) + ": not set: " + windowsText(GetLastError()));
    }
  };
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failureActions{};
  failureActions.dwResetPeriod = 86400;
  failureActions.cActions = sizeof actions / sizeof actions[0];
  failureActions.lpsaActions = actions;
  apply(SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions,
        "recovery: restart after 5000 ms, 5000 ms, 60000 ms; reset after 86400 s");
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  apply(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag,
        "failure actions flag: an error exit code counts as a failure");
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  apply(SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "service SID type: unrestricted");
  wchar_t privileges[] = L"SeChangeNotifyPrivilege\0";
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges};
  apply(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required,
        "required privileges: SeChangeNotifyPrivilege only");
  return ERROR_SUCCESS;
}

// Before InstallServices: the older version removed earlier in this installation deleted the
// service, and its process may still be ending. Until the system has removed it, no service of
// that name can be installed: Windows fails the installation, and Wine's installer goes on
// without one, leaving the host with no agent once the old entry goes. Waits until it has gone
// (at most serviceWait); the installation goes on either way.
CUSTOM_ACTION AwaitServiceRemoval(MSIHANDLE install) {
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.value == nullptr) {
    logLine(install, "AwaitServiceRemoval: " + windowsText(GetLastError()));
    return ERROR_SUCCESS;
  }
  const auto started = std::chrono::steady_clock::now();
  bool waited = false;
  while (agentServiceMarkedForDeletion(manager.value)) {
    if (std::chrono::steady_clock::now() - started > serviceWait) {
      logLine(install, "the removed version's service is still being deleted after " +
                           std::to_string(serviceWait.count()) + " s");
      return ERROR_SUCCESS;
    }
    waited = true;
    Sleep(100);
  }
  if (!waited) return ERROR_SUCCESS;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  logLine(install, "the removed version's service was deleted after " + std::to_string(ms) + " ms");
  return ERROR_SUCCESS;
}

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
  const std::string program = field(actionData(install), "program");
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
// moved the program), and back as its rollback. No rule there is fine: none was made.
CUSTOM_ACTION MoveFirewallRule(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string from = field(data, "from");
  const std::string to = field(data, "to");
  if (!checkProgramPath(from) || !checkProgramPath(to)) {
    logLine(install, "MoveFirewallRule: no program paths");
    return ERROR_SUCCESS;
  }
  if (const auto moved = runNetsh(install, firewallMoveArguments(from, to)); !moved) {
    logLine(install, "MoveFirewallRule: " + moved.error().text());
  }
  return ERROR_SUCCESS;
}

// Starts the service and waits until it runs or has stopped (at most 30 s); restarts it when
// this installation rewrote its configuration and it was running. A service that cannot start
// does not fail the installation: it stays installed, its error event names the cause, and its
// recovery actions start it again.
CUSTOM_ACTION StartAgent(MSIHANDLE install) {
  const bool restart = field(actionData(install), "restart") == "1";
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const serviceHandle service(
      manager.value ? OpenServiceW(manager.value, serviceNameWide,
                                   SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS)
                    : nullptr);
  if (service.value == nullptr) {
    logLine(install, "StartAgent: cannot open the service: " + windowsText(GetLastError()));
    return ERROR_SUCCESS;
  }
  if (restart) stopService(install, service.value);
  const auto started = std::chrono::steady_clock::now();
  if (!StartServiceW(service.value, 0, nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_ALREADY_RUNNING) {
      logLine(install, "the service did not start: " + windowsText(code) + "; it stays installed");
      return ERROR_SUCCESS;
    }
  }
  SERVICE_STATUS_PROCESS status{};
  const serviceOutcome outcome = waitForService(service.value, status);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  switch (outcome) {
    case serviceOutcome::running:
      logLine(install, "the service is running (" + std::to_string(ms) + " ms)");
      break;
    case serviceOutcome::stopped:
      logLine(install, "the service stopped as it started, " + exitDescription(status) +
                           ": it stays installed, the Application log names the cause, and "
                           "its recovery actions start it again");
      break;
    case serviceOutcome::pending:
      logLine(install, "the service is still starting after " +
                           std::to_string(serviceWait.count()) +
                           " s: left to the Service Control Manager");
      break;
  }
  return ERROR_SUCCESS;
}

// Rollback of StartAgent: the service stopped before the installation is undone.
CUSTOM_ACTION StopAgent(MSIHANDLE install) {
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const serviceHandle service(manager.value ? OpenServiceW(manager.value, serviceNameWide,
                                                           SERVICE_STOP | SERVICE_QUERY_STATUS)
                                            : nullptr);
  if (service.value != nullptr) stopService(install, service.value);
  return ERROR_SUCCESS;
}

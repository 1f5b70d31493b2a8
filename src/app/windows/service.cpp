// The Windows service BrellanAgent: the same program as the console one, started and stopped
// by the Service Control Manager, logging to the Event Log.

#include "app/service.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/stop_control.hpp"
#include "app/windows/event_log.hpp"
#include "base/error.hpp"
#include "base/product.hpp"
#include "base/version.hpp"
#include "log/log.hpp"
#include "system/error_codes.hpp"

namespace platform {

namespace {

// The service-specific exit code of a service that failed for a reason of its own (the error
// event says why); the Service Control Manager counts it as a failure and applies recovery
// actions.
constexpr DWORD ownFailureExitCode = 1;
constexpr DWORD startWaitHint = 10000;  // the first start of a sampler or listener may be slow
constexpr DWORD stopWaitHint = 1000;

// The state shared by the control handler (on the dispatcher's thread) and the service's own
// thread. The lock guards the status; stops goes between a STOP and the server.
struct serviceState {
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  agentProgram program = nullptr;
  stopControl stops;
};

serviceState& service() {
  static serviceState instance;
  return instance;
}

// How the service ended: NO_ERROR; or the Windows error that made it fail, which event 7024,
// `sc query` and `net start` show with Windows' own text (10048: the port is taken); or, for a
// failure of the agent's own, ERROR_SERVICE_SPECIFIC_ERROR with ownFailureExitCode.
struct exitStatus {
  DWORD win32 = NO_ERROR;
  DWORD specific = 0;
};

// A failure the system reported (a socket's bind or listen, a system call) keeps its Windows
// code; any other is the agent's own.
exitStatus exitStatusFor(const Error& error) {
  if (error.code && error.code.category() == windowsCategory()) {
    return {static_cast<DWORD>(error.code.value()), 0};
  }
  return {ERROR_SERVICE_SPECIFIC_ERROR, ownFailureExitCode};
}

// Reports a new state; the caller holds the lock. Only a running service accepts controls.
void setStatusLocked(serviceState& s, DWORD state, DWORD waitHint = 0, exitStatus exit = {}) {
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = exit.win32;
  s.status.dwServiceSpecificExitCode = exit.specific;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  s.status.dwWaitHint = waitHint;
  SetServiceStatus(s.handle, &s.status);
}

void setStatus(DWORD state, DWORD waitHint = 0, exitStatus exit = {}) {
  serviceState& s = service();
  std::lock_guard lock(s.mutex);
  setStatusLocked(s, state, waitHint, exit);
}

// STOP and SHUTDOWN: the server stops at once; the service's thread reports STOPPED once it
// has closed the listener and the connections.
DWORD WINAPI handleControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      serviceState& s = service();
      // Under the status lock, so that a listener opening at this moment cannot report
      // RUNNING after STOP_PENDING.
      std::lock_guard lock(s.mutex);
      if (s.status.dwCurrentState == SERVICE_STOPPED) return NO_ERROR;
      if (s.stops.requestStop()) setStatusLocked(s, SERVICE_STOP_PENDING, stopWaitHint);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// RUNNING once the listener is open, unless a stop came first: then the server stops before
// it serves anyone.
void onListening(std::function<void()> stop) {
  serviceState& s = service();
  std::lock_guard lock(s.mutex);
  if (s.stops.serverReady(std::move(stop))) setStatusLocked(s, SERVICE_RUNNING);
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  serviceState& s = service();
  s.handle = RegisterServiceCtrlHandlerExW(serviceNameWide, handleControl, nullptr);
  if (s.handle == nullptr) return;
  setStatus(SERVICE_START_PENDING, startWaitHint);

  exitStatus exit;
  {
    const eventLogSession eventLog;
    // Which build runs, where an administrator's monitoring reads the service's events.
    logInfo("starting the service " + std::string(serviceName) + ", " + std::string(productName) +
            " version " + std::string(agentVersion()));
    if (const auto ran = s.program(onListening); !ran) {
      logError(ran.error().text());
      exit = exitStatusFor(ran.error());
    }
  }
  s.stops.serverGone();
  setStatus(SERVICE_STOPPED, 0, exit);
}

// Whether the parent of this process is the Service Control Manager (services.exe). Asking the
// dispatcher instead takes about 10 s to fail under Wine while another service runs, so a
// console start must not depend on it.
bool startedByServiceControlManager() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  std::optional<DWORD> parent;
  std::optional<std::wstring> parentName;
  // Two passes: the parent may come before this process in the list.
  for (int pass = 0; pass < 2 && !parentName; ++pass) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (!parent && entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
      if (parent && entry.th32ProcessID == *parent && entry.th32ProcessID != self) {
        parentName = std::wstring(entry.szExeFile);
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return parentName && _wcsicmp(parentName->c_str(), L"services.exe") == 0;
}

}  // namespace

int runServiceOrConsole(agentProgram program) {
  if (!startedByServiceControlManager()) return runConsole(program);
  service().program = program;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(serviceNameWide), serviceMain},
                                  {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    return service().status.dwWin32ExitCode == NO_ERROR ? 0 : 1;
  }
  // A child of services.exe that is not a service (started by another service, say).
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return runConsole(program);
  return 1;
}

}  // namespace platform

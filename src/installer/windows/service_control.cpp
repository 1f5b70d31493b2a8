// The agent's service: its state read before the installation, and the deferred actions that
// register it (InstallService, with UndoInstallService its rollback), configure it
// (ConfigureService), start it (StartAgent, with StopAgent its rollback) and, on uninstall, remove
// it (RemoveService, with RestoreService its rollback).
//
// The installer registers the service itself rather than through the ServiceInstall table, whose
// service every upgrade deletes and creates anew: while any tool holds the service open (an open
// Services console, a monitoring tool), a deleted service is only marked for deletion, no service
// of its name can be created, and the host is left without its agent once the tool lets go. An
// upgrade here changes the registered service in place and never deletes it.

#include "installer/windows/service_control.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/product.hpp"
#include "installer/settings.hpp"
#include "installer/windows/msi_session.hpp"
#include "installer/windows/service_deletion.hpp"
#include "installer/windows/upgrade_mark.hpp"
#include "system/error_codes.hpp"

namespace installer {

std::optional<agentServiceNow> readAgentService() {
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.value == nullptr) return std::nullopt;
  const serviceHandle service(
      OpenServiceW(manager.value, serviceNameWide, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (service.value == nullptr) return std::nullopt;
  agentServiceNow now;
  DWORD needed = 0;
  QueryServiceConfigW(service.value, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed > 0 && QueryServiceConfigW(service.value, config, needed, &needed)) {
    const auto text = [](const wchar_t* value) { return value ? narrow(value) : std::string(); };
    now.registration = {text(config->lpBinaryPathName), text(config->lpServiceStartName),
                        text(config->lpDisplayName), config->dwStartType};
    if (config->dwStartType == SERVICE_DEMAND_START) now.state.start = startType::manual;
    if (config->dwStartType == SERVICE_DISABLED) now.state.start = startType::disabled;
  }
  SERVICE_STATUS status{};
  now.state.running =
      QueryServiceStatus(service.value, &status) && status.dwCurrentState != SERVICE_STOPPED;
  now.state.markedForDeletion = agentServiceMarkedForDeletion(manager.value);
  return now;
}

bool agentServiceMarkedForDeletion(SC_HANDLE manager) {
  const serviceHandle service(OpenServiceW(manager, serviceNameWide, SERVICE_CHANGE_CONFIG));
  return service.value != nullptr && serviceMarkedForDeletion(service.value);
}

}  // namespace installer

namespace {

using namespace installer;
using namespace std::chrono_literals;

// How long StartAgent waits for the service to report RUNNING or STOPPED, StopAgent for
// STOPPED, and InstallService for a service marked for deletion to go; the agent's own start
// wait hint is 10 s.
constexpr auto serviceWait = 30s;

// The agent's service opened for these rights; no handle when it cannot be (GetLastError says
// why).
serviceHandle openAgentService(DWORD access) {
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  return serviceHandle(manager.value ? OpenServiceW(manager.value, serviceNameWide, access)
                                     : nullptr);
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

// Waits until no service of the agent's name is marked for deletion (at most serviceWait);
// whether none is. Only an older version's removal deletes it during an installation: releases
// before this one removed their service with the ServiceInstall table, and its process may still
// be ending.
bool awaitServiceRemoval(MSIHANDLE install, SC_HANDLE manager) {
  const auto started = std::chrono::steady_clock::now();
  bool waited = false;
  while (agentServiceMarkedForDeletion(manager)) {
    if (std::chrono::steady_clock::now() - started > serviceWait) return false;
    waited = true;
    Sleep(100);
  }
  if (waited) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    logLine(install,
            "the removed version's service was deleted after " + std::to_string(ms) + " ms");
  }
  return true;
}

// Registers the service (its program quoted, its own virtual account), or, when it is there,
// changes it in place, and gives it its description.
Result<void> registerService(SC_HANDLE manager, const serviceRegistration& wanted,
                             std::string_view description) {
  const std::wstring image = wide(wanted.imagePath);
  const std::wstring account = wide(wanted.account);
  const std::wstring display = wide(wanted.displayName);
  serviceHandle service(OpenServiceW(manager, serviceNameWide, SERVICE_CHANGE_CONFIG));
  if (service.value != nullptr) {
    if (!ChangeServiceConfigW(service.value, SERVICE_WIN32_OWN_PROCESS, wanted.startCode,
                              SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                              account.c_str(), nullptr, display.c_str())) {
      return fail("cannot change the service: " + windowsText(GetLastError()));
    }
  } else {
    service.value =
        CreateServiceW(manager, serviceNameWide, display.c_str(), SERVICE_CHANGE_CONFIG,
                       SERVICE_WIN32_OWN_PROCESS, wanted.startCode, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr);
    if (service.value == nullptr) {
      return fail("cannot register the service: " + windowsText(GetLastError()));
    }
  }
  if (!description.empty()) {
    std::wstring text = wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    ChangeServiceConfig2W(service.value, SERVICE_CONFIG_DESCRIPTION, &info);
  }
  return {};
}

DWORD startCodeOf(std::string_view field) {
  if (field == startTypeName(startType::manual)) return SERVICE_DEMAND_START;
  if (field == startTypeName(startType::disabled)) return SERVICE_DISABLED;
  return SERVICE_AUTO_START;
}

// The service as this product registers it, for the program at `program`.
serviceRegistration agentRegistration(std::string_view program, DWORD startCode) {
  return {"\"" + std::string(program) + "\"", "NT SERVICE\\" + std::string(serviceName),
          std::string(productName), startCode};
}

// Stops the service and deletes it; a tool that holds it open delays the deletion until it lets
// go, which is fine when the product goes.
void deleteService(MSIHANDLE install, SC_HANDLE manager) {
  const serviceHandle service(
      OpenServiceW(manager, serviceNameWide, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.value == nullptr) {
    if (const DWORD code = GetLastError(); code != ERROR_SERVICE_DOES_NOT_EXIST) {
      logLine(install, "cannot open the service to remove it: " + windowsText(code));
    }
    return;
  }
  stopService(install, service.value);
  if (DeleteService(service.value)) {
    logLine(install, "service: removed");
  } else if (const DWORD code = GetLastError(); code != ERROR_SERVICE_MARKED_FOR_DELETE) {
    logLine(install, "service: not removed: " + windowsText(code));
  }
}

}  // namespace

// Recovery (restart after 5 s, 5 s, then 60 s; the count reset after a day; a stop with an
// error exit code counting as a failure) and the service's token (its own service SID; no
// privilege but the one every process needs). Set on every installation, upgrades included. A
// setting the system refuses is logged and the installation goes on: the agent serves without
// it.
CUSTOM_ACTION ConfigureService(MSIHANDLE install) {
  const serviceHandle service =
      openAgentService(SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG);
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

// In place of InstallServices: registers the service for the program this installation puts in
// place, with the start type the plan keeps, or changes the one already registered (an upgrade,
// a repair). A service still marked for deletion after serviceWait (an older release's removal
// while a tool held it open) fails the installation with what to do: none of its name can be
// registered until the tool lets go.
CUSTOM_ACTION InstallService(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string program = field(data, "program");
  if (!checkProgramPath(program)) {
    reportError(install, "InstallService: no program was prepared");
    return ERROR_INSTALL_FAILURE;
  }
  const serviceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.value == nullptr) {
    reportError(install, "cannot open the Service Control Manager: " + windowsText(GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  if (!awaitServiceRemoval(install, manager.value)) {
    reportError(install,
                serviceHeldMessage(" after " + std::to_string(serviceWait.count()) + " s"));
    return ERROR_INSTALL_FAILURE;
  }
  const std::string start = field(data, "startType");
  const auto registered = registerService(
      manager.value, agentRegistration(program, startCodeOf(start)), serviceDescription);
  if (!registered) {
    reportError(install, registered.error().text());
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, "service: registered for " + program + ", start type " + start);
  return ERROR_SUCCESS;
}

// Rollback of InstallService: the service as it was registered before, or none if there was none.
CUSTOM_ACTION UndoInstallService(MSIHANDLE install) {
  const auto data = actionData(install);
  const serviceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.value == nullptr) return ERROR_SUCCESS;
  if (field(data, "existed") != "1") {
    deleteService(install, manager.value);
    return ERROR_SUCCESS;
  }
  const serviceRegistration before{field(data, "image"), field(data, "account"),
                                   field(data, "display"),
                                   static_cast<DWORD>(std::stoul("0" + field(data, "start")))};
  if (const auto restored = registerService(manager.value, before, ""); !restored) {
    logLine(install, "rollback: " + restored.error().text());
  } else {
    logLine(install, "rollback: the service registered as before");
  }
  return ERROR_SUCCESS;
}

// On uninstall, once StopServices has stopped it: the service goes. Not when an upgrade removes
// this version: the newer one changes the service in place.
CUSTOM_ACTION RemoveService(MSIHANDLE install) {
  if (removedByUpgrade(install)) {
    logLine(install, "service: kept for the version that replaces this one");
    return ERROR_SUCCESS;
  }
  const serviceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.value != nullptr) deleteService(install, manager.value);
  return ERROR_SUCCESS;
}

// Rollback of RemoveService: the service registered again for the program that stays.
CUSTOM_ACTION RestoreService(MSIHANDLE install) {
  const std::string program = field(actionData(install), "program");
  const serviceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.value == nullptr || !checkProgramPath(program)) return ERROR_SUCCESS;
  if (!awaitServiceRemoval(install, manager.value)) return ERROR_SUCCESS;
  const auto restored = registerService(
      manager.value, agentRegistration(program, SERVICE_AUTO_START), serviceDescription);
  logLine(install, restored ? std::string("rollback: the service registered again")
                            : "rollback: " + restored.error().text());
  return ERROR_SUCCESS;
}

// Starts the service and waits until it runs or has stopped (at most 30 s); restarts it when
// this installation rewrote its configuration and it was running. A service the administrator
// disabled (or set to manual and left stopped) is not started. A service that cannot start
// does not fail the installation: it stays installed, its error event names the cause, and its
// recovery actions start it again.
CUSTOM_ACTION StartAgent(MSIHANDLE install) {
  const auto data = actionData(install);
  const bool restart = field(data, "restart") == "1";
  if (field(data, "start") == "0") {
    logLine(install, "the service is left stopped, as it was");
    return ERROR_SUCCESS;
  }
  const serviceHandle service =
      openAgentService(SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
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
  const serviceHandle service = openAgentService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service.value != nullptr) stopService(install, service.value);
  return ERROR_SUCCESS;
}

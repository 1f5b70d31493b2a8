// CheckSettings, the immediate action that runs before anything changes: it reads what the
// installation is given (PORT, HOST, FIREWALL, REMOTE_ADDR, the folders, the kind of run) and
// what the host holds (config.json, the agent's service, a newer version installed), asks
// planInstallation what to do, and either fails the installation with its reasons or hands its
// plan to the deferred actions as their CustomActionData. The deferred actions run as
// LocalSystem and only carry the plan out.

#include <winsock2.h>
#include <ws2tcpip.h>

// After winsock2.h, which must come first.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "installer/action_data.hpp"
#include "installer/plan.hpp"
#include "installer/windows/config_files.hpp"
#include "installer/windows/msi_session.hpp"
#include "installer/windows/service_control.hpp"

namespace {

using namespace installer;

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

// The version of the first product among a property's product codes (as FindRelatedProducts
// sets them: codes joined by ';'), or "" when there is none.
std::string installedVersion(std::string_view productCodes) {
  const std::string code(productCodes.substr(0, productCodes.find(';')));
  if (code.empty()) return {};
  wchar_t version[64];
  DWORD size = sizeof version / sizeof version[0];
  if (MsiGetProductInfoW(wide(code).c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &size) !=
      ERROR_SUCCESS) {
    return "(of product " + code + ")";
  }
  return narrow(std::wstring_view(version, size));
}

installRequest readRequest(MSIHANDLE install, const std::optional<agentServiceNow>& service) {
  installRequest request;
  request.kind = !property(install, L"Installed").empty()              ? runKind::maintenance
                 : !property(install, L"WIX_UPGRADE_DETECTED").empty() ? runKind::upgrade
                                                                       : runKind::firstInstall;
  request.port = property(install, L"PORT");
  request.host = property(install, L"HOST");
  request.metrics = property(install, L"METRICS");
  request.firewall = property(install, L"FIREWALL");
  request.remoteAddresses = property(install, L"REMOTE_ADDR");
  request.installFolder = property(install, L"INSTALLFOLDER");
  request.rememberedFolder = property(install, L"REMEMBERED_INSTALLFOLDER");
  request.configFolder = property(install, L"ConfigFolder");
  if (!request.configFolder.empty()) {
    request.existingConfig = readFile(wide(request.configFolder + "config.json"));
  }
  if (const auto beside = readFile(wide(request.installFolder + "config.json")); beside) {
    request.configBesideProgram = beside->has_value();
  }
  request.packageVersion = property(install, L"ProductVersion");
  request.newerInstalledVersion = installedVersion(property(install, L"WIX_DOWNGRADE_DETECTED"));
  if (service) request.service = service->state;
  return request;
}

}  // namespace

// Runs after CostFinalize, before InstallInitialize, on every run but an uninstall: a refused
// installation fails before anything has changed.
CUSTOM_ACTION CheckSettings(MSIHANDLE install) {
  // The deferred actions do only what this prepares, whatever a command line set.
  for (const wchar_t* data :
       {L"WriteConfig", L"RestoreConfig", L"AddFirewallRule", L"UndoFirewallRule",
        L"MoveFirewallRule", L"UndoMoveFirewallRule", L"SecureConfig", L"InstallService",
        L"UndoInstallService", L"StartAgent"}) {
    MsiSetPropertyW(install, data, L"");
  }
  const std::optional<agentServiceNow> service = readAgentService();
  const installPlan plan = planInstallation(readRequest(install, service), servicePort);
  for (const std::string& note : plan.notes) logLine(install, note);
  if (!plan.errors.empty()) {
    for (const std::string& error : plan.errors) reportError(install, error);
    return ERROR_INSTALL_FAILURE;
  }
  if (plan.config) {
    const configWrite& c = *plan.config;
    setProperty(install, L"WriteConfig",
                packFields({{"path", c.path}, {"content", toHex(c.content)}}));
    setProperty(install, L"RestoreConfig",
                packFields({{"path", c.path},
                            {"existed", c.previous ? "1" : "0"},
                            {"content", c.previous ? toHex(*c.previous) : std::string()}}));
  }
  if (plan.addRule) {
    const firewallRule& r = *plan.addRule;
    const std::string data = packFields(
        {{"program", r.program}, {"port", std::to_string(r.port)}, {"remote", r.remoteAddresses}});
    setProperty(install, L"AddFirewallRule", data);
    setProperty(install, L"UndoFirewallRule", data);
  }
  if (plan.changeRule) {
    const firewallChange& c = *plan.changeRule;
    const auto port = [](std::optional<std::uint16_t> p) {
      return p ? std::to_string(*p) : std::string();
    };
    setProperty(
        install, L"MoveFirewallRule",
        packFields({{"from", c.fromProgram}, {"to", c.toProgram}, {"port", port(c.toPort)}}));
    setProperty(
        install, L"UndoMoveFirewallRule",
        packFields({{"from", c.toProgram}, {"to", c.fromProgram}, {"port", port(c.fromPort)}}));
  }
  if (!plan.configPath.empty()) {
    setProperty(install, L"SecureConfig", packFields({{"path", plan.configPath}}));
  }
  setProperty(install, L"InstallService",
              packFields({{"program", plan.program},
                          {"startType", std::string(startTypeName(plan.start))}}));
  if (service) {
    const serviceRegistration& before = service->registration;
    setProperty(install, L"UndoInstallService",
                packFields({{"existed", "1"},
                            {"image", before.imagePath},
                            {"account", before.account},
                            {"display", before.displayName},
                            {"start", std::to_string(before.startCode)}}));
  } else {
    setProperty(install, L"UndoInstallService", packFields({{"existed", "0"}}));
  }
  setProperty(install, L"StartAgent",
              packFields({{"restart", plan.restartService ? "1" : "0"},
                          {"start", plan.startService ? "1" : "0"}}));
  return ERROR_SUCCESS;
}

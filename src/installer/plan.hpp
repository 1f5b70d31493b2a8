#pragma once

// Everything the installer decides, in one pure function: from what the administrator gave on
// the msiexec command line, the kind of run and what the host holds now, what the installation
// will do, or why it is refused before anything changes. The custom actions
// (windows/check_settings.cpp) read the properties, the files and the service around it and
// hand its plan to the deferred actions, which only carry it out; the tests hold it to tables
// of cases on both builds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace installer {

enum class runKind {
  firstInstall,  // no version of the product on the host
  upgrade,       // another version (or another build of this one) is replaced
  maintenance,   // this very package again: a repair, a reinstall, a change
};

// The service's start types, as the Service Control Manager keeps them.
enum class startType { automatic, manual, disabled };
// Its name in the log and in the deferred actions' data: automatic, manual, disabled.
std::string_view startTypeName(startType start);

// The agent's service as the system shows it before the installation.
struct serviceState {
  startType start = startType::automatic;
  bool running = false;
  bool markedForDeletion = false;  // deleted while a handle to it is still open
};

struct installRequest {
  runKind kind = runKind::firstInstall;
  // PORT, HOST, METRICS, FIREWALL and REMOTE_ADDR as given; empty when not given.
  std::string port;
  std::string host;
  std::string metrics;
  std::string firewall;
  std::string remoteAddresses;
  std::string installFolder;         // where the program goes, ending with '\'
  std::string rememberedFolder;      // where an earlier installation put it, or empty
  std::string configFolder;          // the folder of config.json, ending with '\'
  bool configBesideProgram = false;  // a config.json in installFolder, which the agent reads first
  // config.json's bytes (none when there is no file), or why it could not be read.
  Result<std::optional<std::string>> existingConfig = std::optional<std::string>();
  std::string packageVersion;
  std::string newerInstalledVersion;    // a newer version of the product installed, or empty
  std::optional<serviceState> service;  // none when there is no such service
};

// A port by service name (such as http), as the system resolves it.
using portLookup = std::function<Result<std::uint16_t>(std::string_view name)>;

struct configWrite {
  std::string path;
  std::string content;
  std::optional<std::string> previous;  // what the rollback puts back; none: remove the file
};

struct firewallRule {
  std::string program;
  std::uint16_t port = 0;
  std::string remoteAddresses;  // as netsh takes them; empty: any
};

// The rule an earlier installation made, pointed at the program's new place or a new port. Its
// rollback is the change the other way round.
struct firewallChange {
  std::string fromProgram;
  std::string toProgram;
  std::optional<std::uint16_t> fromPort;  // both set when the port changes
  std::optional<std::uint16_t> toPort;
};

struct installPlan {
  // Not empty: the installation is refused with these messages before anything changes.
  std::vector<std::string> errors;
  std::vector<std::string> notes;  // lines for the installation's log
  std::optional<configWrite> config;
  std::optional<firewallChange> changeRule;  // before addRule
  std::optional<firewallRule> addRule;
  std::string program;                     // the program the service runs
  std::string configPath;                  // given the folder's permissions once the files are in
  startType start = startType::automatic;  // the service's start type once it is installed
  bool startService = true;
  bool restartService = false;  // its configuration changed while it ran
};

installPlan planInstallation(const installRequest& request, const portLookup& lookupPort);

// The message an upgrade fails with when the service it replaces is still marked for deletion.
std::string serviceHeldMessage(std::string_view waited);

}  // namespace installer

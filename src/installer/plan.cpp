/*
 * Turns an install request into a plan, changing nothing on the host itself; port names are
 * resolved through the lookup passed in. Checks come first and gather their messages together, so
 * one run can report several mistakes. Only when there are none are the configuration text, then
 * the ports before and after it, then the firewall changes worked out, each step using the one
 * before. A maintenance run and a package older than the installed one return early.
 */
#include "installer/plan.hpp"

#include <utility>

#include "base/listen_address.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "config/config_decoding.hpp"
#include "installer/config_file.hpp"
#include "installer/settings.hpp"

namespace installer {

namespace {

// The port a configuration's text makes the agent listen on, as a number: a service name
// resolved; none when it cannot be resolved.
std::optional<std::uint16_t> portNumber(std::string_view port, const portLookup& lookupPort) {
  // Digits are tried first, so the lookup is asked only about names.
  if (const auto number = decimalPort(port)) return number;
  if (const auto resolved = lookupPort(port)) return *resolved;
  return std::nullopt;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The service's start type across the installation: what the administrator set stays set, and
// a disabled service is not started (nor a manual one that was not running).
void keepServiceStart(const installRequest& request, installPlan& plan) {
  // With no service there is nothing to preserve, and the plan's defaults stand: automatic and
  // started.
  if (!request.service) return;
  plan.start = request.service->start;
  // A manual service that was running is started again; a disabled one is not, even if it was
  // running.
  plan.startService = plan.start == startType::automatic ||
                      (plan.start == startType::manual && request.service->running);
  if (plan.start != startType::automatic) {
    plan.notes.push_back("the service's start type stays " +
                         std::string(startTypeName(plan.start)) +
                         (plan.startService ? "" : ": it is not started"));
  }
}

}  // namespace

std::string_view startTypeName(startType start) {
  switch (start) {
    case startType::automatic:
      return "automatic";
    case startType::manual:
      return "manual";
    case startType::disabled:
      return "disabled";
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return "automatic";
}

// waited follows "deleted" directly, so text passed in it must bring its own leading space;
// planInstallation passes none.
std::string serviceHeldMessage(std::string_view waited) {
  return "the " + std::string(serviceName) + " service is still being deleted" +
         std::string(waited) +
         ": close the Services console or the tool that holds the service open, then retry";
}

installPlan planInstallation(const installRequest& request, const portLookup& lookupPort) {
  installPlan plan;
  std::vector<std::string>& errors = plan.errors;
  const std::string program = request.installFolder + std::string(programName);
  plan.program = program;
  // Done before any return, so a maintenance run also keeps the start type.
  keepServiceStart(request, plan);

  // Settings apply at a first install and an upgrade only: a maintenance run may be a standard
  // user's repair.
  if (request.kind == runKind::maintenance) {
    // Collects the names of the settings given, so that the log says they had no effect instead of
    // dropping them silently.
    std::vector<std::string_view> ignored;
    for (const auto& [name, value] :
         {std::pair<std::string_view, const std::string&>{"PORT", request.port},
          {"HOST", request.host},
          {"METRICS", request.metrics},
          {"FIREWALL", request.firewall},
          {"REMOTE_ADDR", request.remoteAddresses}}) {
      if (!value.empty()) ignored.push_back(name);
    }
    if (!ignored.empty()) {
      plan.notes.push_back(
          "settings apply at a first install and an upgrade only: this "
          "maintenance run ignored " +
          listed(ignored));
    }
    // Returns before the configuration is looked at: no file write, firewall change or configPath
    // is planned.
    return plan;
  }

  // Returned alone, since the other checks say nothing useful when this package cannot be
  // installed at all.
  if (!request.newerInstalledVersion.empty()) {
    errors.push_back("version " + request.newerInstalledVersion + " of " +
                     std::string(productName) + " is installed, newer than this package's " +
                     request.packageVersion +
                     ": an older package never replaces a newer one (to go back on purpose, "
                     "uninstall the newer version first, then install this package)");
    return plan;
  }
  if (request.service && request.service->markedForDeletion) {
    errors.push_back(serviceHeldMessage(""));
  }

  if (!request.port.empty()) {
    if (const auto checked = checkPort(request.port); !checked) {
      errors.push_back(checked.error().text());
    } else if (!decimalPort(request.port)) {
      // The number is discarded: this only proves that the name resolves. The configuration gets
      // the name as given.
      if (const auto resolved = lookupPort(request.port); !resolved) {
        errors.push_back(resolved.error().text());
      }
    }
  }
  if (!request.host.empty()) {
    if (const auto checked = checkHost(request.host); !checked) {
      errors.push_back(checked.error().text());
    }
  }
  std::optional<std::string> metrics;
  if (!request.metrics.empty()) {
    if (auto checked = checkMetricsFlag(request.metrics); !checked) {
      errors.push_back(checked.error().text());
    } else {
      // Keeps the text the check returns, not the property as typed.
      metrics = std::move(*checked);
    }
  }
  const auto firewall = checkFirewallFlag(request.firewall);
  if (!firewall) errors.push_back(firewall.error().text());
  // A flag that fails its check counts as no rule, so REMOTE_ADDR given beside it adds the next
  // message too.
  const bool addingRule = firewall && *firewall;
  std::string remoteList;
  if (!request.remoteAddresses.empty()) {
    if (!addingRule) {
      errors.push_back("REMOTE_ADDR is given without FIREWALL=1: it only scopes the firewall rule");
    }
    if (auto checked = checkRemoteAddresses(request.remoteAddresses); !checked) {
      errors.push_back(checked.error().text());
    } else {
      remoteList = std::move(*checked);
    }
  }
  if (addingRule) {
    // The program's path matters to this check only when it goes into a firewall rule.
    if (const auto checked = checkProgramPath(program); !checked) {
      errors.push_back(checked.error().text());
    }
  }

  const std::string configPath = request.configFolder + "config.json";
  std::optional<std::string> existing;
  // A file that could not be read is an error, kept apart from no file at all, which leaves
  // existing empty; otherwise an unreadable file would be planned over as if it were absent.
  if (request.configFolder.empty()) {
    errors.push_back("the configuration folder is not known");
  } else if (!request.existingConfig) {
    errors.push_back(request.existingConfig.error().text());
  } else {
    existing = *request.existingConfig;
  }
  // From here on the given values have passed their checks and existing reflects what is on disk.
  if (!errors.empty()) return plan;

  const bool settingsGiven = !request.port.empty() || !request.host.empty() || metrics;
  std::optional<std::string> written;
  if (settingsGiven) {
    configSettings given;
    if (!request.port.empty()) given.port = request.port;
    if (!request.host.empty()) given.host = request.host;
    given.metrics = metrics;
    configUpdate update = updatedConfig(existing, given);
    // Compared byte for byte. When equal, written stays empty, so neither a write nor a restart is
    // planned.
    if (existing && *existing == update.content) {
      plan.notes.push_back(configPath + " already holds the given settings: left as it is");
    } else {
      plan.notes.push_back(configPath + ": writing the given settings; " + update.note);
      // The content is copied here and moved on the next line; the order matters, as the move
      // leaves update.content unspecified. The old bytes go along for the rollback.
      plan.config = configWrite{configPath, update.content, existing};
      written = std::move(update.content);
    }
  } else {
    // A file the agent cannot read makes it listen on every interface: refused rather than
    // installed wider than the administrator asked.
    if (const auto decoded = existing ? decodeConfig(*existing) : Result<Config>(); !decoded) {
      errors.push_back(configPath + ": " + decoded.error().text() +
                       ": the agent would not read it and would listen on " +
                       std::string(defaultHost) + ":" + std::string(defaultPort) +
                       "; save it as UTF-8 JSON, or give PORT and HOST");
      return plan;
    }
    plan.notes.push_back("no PORT or HOST given: " + configPath + " is left as it is");
  }

  const std::string portBefore = portInEffect(existing);
  // The new text if one is to be written, else the file as it stands. Both results are the text of
  // the port, which may be a service name.
  const std::string portAfter = portInEffect(written ? written : existing);
  if (addingRule) {
    const auto number = portNumber(portAfter, lookupPort);
    // Port 0 lets the system pick a port, so no rule could name it; a name that does not resolve
    // is refused as well.
    if (!number || *number == 0) {
      errors.push_back("FIREWALL=1 needs a fixed port, and the configuration's port is \"" +
                       portAfter + "\": give PORT");
      return plan;
    }
    plan.addRule = firewallRule{program, *number, remoteList};
    plan.notes.push_back("firewall: an inbound rule for TCP port " + std::to_string(*number) +
                         (remoteList.empty() ? "" : " from " + remoteList));
  }

  // A rule an earlier installation made follows the program to its new place, and to the new
  // port (unless FIREWALL=1 makes it afresh).
  firewallChange change{program, program, std::nullopt, std::nullopt};
  // Paths are compared without regard to ASCII letter case, so a folder that differs only in case
  // is not a move.
  const std::string& remembered = request.rememberedFolder;
  if (!remembered.empty() && !equalsIgnoringAsciiCase(remembered, request.installFolder)) {
    const std::string previous = remembered + std::string(programName);
    // If either path fails the check, the move is left out of the plan without refusing the
    // installation.
    if (checkProgramPath(previous) && checkProgramPath(program)) {
      change.fromProgram = previous;
      plan.notes.push_back("the program moves from " + previous +
                           ": a firewall rule for it, if there is one, follows it");
    }
  }
  // Only an upgrade has an earlier port to move from, and a rule made afresh already carries the
  // new one.
  if (request.kind == runKind::upgrade && !addingRule && portBefore != portAfter &&
      checkProgramPath(program)) {
    const auto from = portNumber(portBefore, lookupPort);
    const auto to = portNumber(portAfter, lookupPort);
    // Compares numbers, as the texts may differ for one port: going from "http" to "80" moves
    // nothing when http resolves to 80. An unresolved or zero port on either side also leaves the
    // rule's port alone.
    if (from && to && *from != 0 && *to != 0 && *from != *to) {
      change.fromPort = from;
      change.toPort = to;
      plan.notes.push_back("the port moves from " + std::to_string(*from) + " to " +
                           std::to_string(*to) +
                           ": a firewall rule for the program, if there is "
                           "one, follows it");
    }
  }
  // Testing toPort is enough, as both ports are set together. A port change alone still yields a
  // change, with the same program on both sides.
  if (change.fromProgram != change.toProgram || change.toPort) plan.changeRule = change;

  if (request.configBesideProgram) {
    plan.notes.push_back("note: " + request.installFolder +
                         "config.json exists and is read before the one in ProgramData");
  }
  plan.configPath = configPath;
  // True exactly when new configuration content is planned, whether or not the service was
  // running.
  plan.restartService = written.has_value();
  return plan;
}

}  // namespace installer

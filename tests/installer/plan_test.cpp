// What the installer decides from its settings, the kind of run and what the host holds: what
// it refuses and why, the config.json it writes, the firewall changes, and the service's start.

#include "installer/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_decoding.hpp"

namespace {

using namespace installer;

// Both folders end in a backslash, so paths are built by plain joining. request() hands these same
// strings to the plan, which lets the tests compare the resulting messages and paths letter for
// letter.
const std::string configFolder = "C:\\ProgramData\\brellan-agent\\";
const std::string configPath = configFolder + "config.json";
const std::string programFiles = "C:\\Program Files\\Brellan Agent\\";
const std::string program = programFiles + "brellan-agent.exe";

// The system's services list, as far as the tests need it.
Result<std::uint16_t> lookup(std::string_view name) {
  // Only "http" resolves, to 80, the new port the "by service name" firewall case expects. For any
  // other name the text built here must come back unchanged as a plan error.
  if (name == "http") return 80;
  return fail("PORT=\"" + std::string(name) + "\" is not a service this system knows");
}

// Baseline that each test then alters: a field not set here keeps installRequest's own default,
// and leaving out `existing` stands for a host without a config.json.
installRequest request(runKind kind, std::optional<std::string> existing = std::nullopt) {
  installRequest r;
  r.kind = kind;
  r.installFolder = programFiles;
  r.configFolder = configFolder;
  r.existingConfig = std::move(existing);
  r.packageVersion = "1.0.230";
  // Upgrade and maintenance runs start with a service present. The test of a service held for
  // deletion writes through this optional, so it must not be empty for an upgrade.
  if (kind != runKind::firstInstall) r.service = serviceState{};
  return r;
}

// Little-endian UTF-16 with its byte order mark: "{" becomes the bytes 7B 00. Putting a zero after
// each byte is right for ASCII input only. The result holds zero bytes, so it has to stay a
// std::string and not pass through a C string.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Looks for a part of any note, so callers depend neither on how many notes there are nor on their
// order.
bool noted(const installPlan& plan, std::string_view text) {
  for (const std::string& note : plan.notes) {
    if (note.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(InstallerPlan, AStagedFileTheAgentCannotReadIsRefusedUnlessSettingsReplaceIt) {
  const std::string loopback = "{\"host\": \"127.0.0.1\"}\r\n";
  // Three different ways to fail: the first is `loopback` itself in another encoding, the second
  // lacks its closing brace, and the third is valid JSON whose port is a number where a string is
  // expected.
  const struct {
    const char* what;
    std::string content;
  } unreadable[] = {
      {"UTF-16, as Windows PowerShell 5.1 writes it", utf16(loopback)},
      {"not JSON", "{\"host\": \"127.0.0.1\""},
      {"a port given as a number", "{\"port\": 9632}"},
  };
  for (const auto& c : unreadable) {
    // Both kinds of run that apply settings must behave alike, as a config.json can be in place
    // before a first install too.
    for (const runKind kind : {runKind::firstInstall, runKind::upgrade}) {
      // Without settings: refused, with the path and the agent's own reason, nothing planned.
      const installPlan refused = planInstallation(request(kind, c.content), lookup);
      ASSERT_EQ(refused.errors.size(), 1u) << c.what;
      // The expected reason comes from the agent's own decoder, so the test ties the two messages
      // together without fixing the decoder's wording. Every row must fail to decode, because
      // error() is asked for without a check.
      const std::string reason = decodeConfig(c.content).error().text();
      EXPECT_EQ(refused.errors[0], configPath + ": " + reason +
                                       ": the agent would not read it and would listen on "
                                       "0.0.0.0:9632; save it as UTF-8 JSON, or give PORT and HOST")
          << c.what;
      EXPECT_FALSE(refused.config);
      // With PORT and HOST: the file is replaced by one the agent reads, and put back on
      // rollback.
      installRequest given = request(kind, c.content);
      given.port = "9700";
      given.host = "127.0.0.1";
      const installPlan written = planInstallation(given, lookup);
      // GoogleTest evaluates the streamed errors[0] only when the assertion fails, so the empty
      // vector of a good plan is never indexed.
      ASSERT_TRUE(written.errors.empty()) << written.errors[0];
      ASSERT_TRUE(written.config) << c.what;
      // Decoding the planned text checks what the agent will read and leaves the layout of the
      // written JSON free to change.
      const auto config = decodeConfig(written.config->content);
      ASSERT_TRUE(config) << written.config->content;
      EXPECT_EQ(config->Port, "9700");
      EXPECT_EQ(config->Host, "127.0.0.1");
      // The old content must be kept byte for byte, even though it could not be read: in the
      // UTF-16 row that includes its zero bytes.
      EXPECT_EQ(written.config->previous, c.content);
      EXPECT_TRUE(written.restartService);
    }
  }
  // A file the agent reads, or none, is left as it is.
  for (const std::optional<std::string>& fine :
       {std::optional<std::string>(loopback), std::optional<std::string>("null"),
        std::optional<std::string>()}) {
    // `fine` is in turn a readable object, the JSON text "null" and no file at all. All three plan
    // no config, so a bare "null" counts as readable, not as damaged.
    const installPlan plan = planInstallation(request(runKind::firstInstall, fine), lookup);
    EXPECT_TRUE(plan.errors.empty());
    EXPECT_FALSE(plan.config);
    EXPECT_TRUE(noted(plan, "no PORT or HOST given: " + configPath + " is left as it is"));
  }
}

TEST(InstallerPlan, AMaintenanceRunAppliesNoSettingAndSaysWhichItIgnored) {
  // `said` is only the end of the note. The names come in a fixed order with "and" before the
  // last: PORT, HOST and FIREWALL given together read "PORT, HOST and FIREWALL".
  const struct {
    std::string port, host, firewall, remote;
    std::string said;  // "" when nothing is said
  } cases[] = {
      {"9700", "", "", "", "ignored PORT"},
      {"9700", "[::1]", "1", "", "ignored PORT, HOST and FIREWALL"},
      {"", "", "1", "LocalSubnet", "ignored FIREWALL and REMOTE_ADDR"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The file's port differs from the 9700 given below, so a plan that applied the setting would
    // have a change to write and would fail the test.
    installRequest r = request(runKind::maintenance, "{\"port\": \"9632\"}");
    r.port = c.port;
    r.host = c.host;
    r.firewall = c.firewall;
    r.remoteAddresses = c.remote;
    const installPlan plan = planInstallation(r, lookup);
    EXPECT_TRUE(plan.errors.empty());
    EXPECT_FALSE(plan.config);
    EXPECT_FALSE(plan.addRule);
    EXPECT_FALSE(plan.changeRule);
    if (c.said.empty()) {
      EXPECT_TRUE(plan.notes.empty());
    } else {
      ASSERT_EQ(plan.notes.size(), 1u);
      EXPECT_EQ(
          plan.notes[0],
          "settings apply at a first install and an upgrade only: this maintenance run " + c.said);
    }
  }
  // Even an invalid value is only ignored: nothing of it is used.
  installRequest invalid = request(runKind::maintenance);
  // checkPort refuses 99999, which is above 65535, so an empty error list shows that a maintenance
  // run does not judge the value at all.
  invalid.port = "99999";
  EXPECT_TRUE(planInstallation(invalid, lookup).errors.empty());
}

TEST(InstallerPlan, MetricsAreWrittenLikeThePort) {
  const std::string before = "{\"port\": \"9700\"}\r\n";
  for (const auto& [flag, written] :
       {std::pair<std::string, std::string>{"1", "on"}, {"0", "off"}}) {
    // The file has no metrics entry, yet "0" must still plan a config: it is a setting in its own
    // right, unlike an empty value, and is written as "off".
    installRequest r = request(runKind::upgrade, before);
    r.metrics = flag;
    const installPlan plan = planInstallation(r, lookup);
    ASSERT_TRUE(plan.errors.empty());
    ASSERT_TRUE(plan.config);
    const auto config = decodeConfig(plan.config->content);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Metrics, written);
    EXPECT_EQ(config->Port, "9700");  // the rest of the file stays
  }
  installRequest invalid = request(runKind::firstInstall);
  invalid.metrics = "yes";
  const installPlan refused = planInstallation(invalid, lookup);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0],
            "METRICS=\"yes\": give 1 to serve /metrics, or 0 to stop serving it");
  // Not on a maintenance run.
  installRequest maintenance = request(runKind::maintenance, before);
  maintenance.metrics = "1";
  const installPlan ignored = planInstallation(maintenance, lookup);
  // The file's port survives simply because no new content is planned; the setting leaves its
  // trace in a note alone.
  EXPECT_FALSE(ignored.config);
  EXPECT_TRUE(noted(ignored, "this maintenance run ignored METRICS"));
}

TEST(InstallerPlan, RefusedBeforeAnythingChanges) {
  installRequest older = request(runKind::firstInstall);
  // The package is 1.0.230, so 1.0.240 blocks the run. A valid port is given as well, to show that
  // the refusal stands alone and that the port is not written.
  older.newerInstalledVersion = "1.0.240";
  older.port = "9700";
  installPlan plan = planInstallation(older, lookup);
  ASSERT_EQ(plan.errors.size(), 1u);
  EXPECT_EQ(plan.errors[0],
            "version 1.0.240 of Brellan Agent is installed, newer than this package's 1.0.230: an "
            "older package never replaces a newer one (to go back on purpose, uninstall the newer "
            "version first, then install this package)");
  EXPECT_FALSE(plan.config);

  installRequest held = request(runKind::upgrade);
  held.service->markedForDeletion = true;
  plan = planInstallation(held, lookup);
  ASSERT_EQ(plan.errors.size(), 1u);
  // The plan uses the message with no waiting time. A caller that has waited passes its own text,
  // leading blank included, and it lands right after "deleted".
  EXPECT_EQ(plan.errors[0], serviceHeldMessage(""));
  EXPECT_EQ(serviceHeldMessage(" after 30 s"),
            "the BrellanAgent service is still being deleted after 30 s: close the Services "
            "console or the tool that holds the service open, then retry");

  // Every invalid value is named at once, and a service name the system does not know.
  installRequest invalid = request(runKind::firstInstall);
  invalid.port = "nosuchservice";
  invalid.host = "a;b";
  // This value is valid by itself; it is refused because FIREWALL is left empty. The three errors
  // must come in the order PORT, HOST, REMOTE_ADDR, since the checks below go by index.
  invalid.remoteAddresses = "LocalSubnet";
  plan = planInstallation(invalid, lookup);
  ASSERT_EQ(plan.errors.size(), 3u);
  EXPECT_EQ(plan.errors[0], "PORT=\"nosuchservice\" is not a service this system knows");
  EXPECT_TRUE(plan.errors[1].starts_with("HOST=\"a;b\" is not a host"));
  EXPECT_EQ(plan.errors[2],
            "REMOTE_ADDR is given without FIREWALL=1: it only scopes the firewall rule");
}

TEST(InstallerPlan, TheServiceKeepsTheStartTypeTheAdministratorSet) {
  // For a manual service the second member of serviceState decides: true plans a start, false does
  // not. An automatic service is started in both cases, and a disabled one stays stopped.
  const struct {
    std::optional<serviceState> before;
    startType after;
    bool started;
  } cases[] = {
      {std::nullopt, startType::automatic, true},  // a first install
      {serviceState{startType::automatic, false, false}, startType::automatic, true},
      {serviceState{startType::automatic, true, false}, startType::automatic, true},
      {serviceState{startType::manual, true, false}, startType::manual, true},
      {serviceState{startType::manual, false, false}, startType::manual, false},
      {serviceState{startType::disabled, false, false}, startType::disabled, false},
  };
  for (const runKind kind : {runKind::upgrade, runKind::maintenance}) {
    for (const auto& c : cases) {
      installRequest r = request(kind);
      // The empty row overwrites the state request() filled in, so a missing service is planned as
      // automatic and started even under an upgrade or a maintenance run.
      r.service = c.before;
      const installPlan plan = planInstallation(r, lookup);
      EXPECT_TRUE(plan.errors.empty());
      EXPECT_EQ(plan.start, c.after);
      EXPECT_EQ(plan.startService, c.started);
      EXPECT_EQ(plan.program, program);
    }
  }
}

TEST(InstallerPlan, TheFirewallRuleFollowsTheProgramAndThePort) {
  const std::string before = "{\"port\": \"9632\", \"host\": \"0.0.0.0\"}\r\n";
  const std::string custom = "C:\\Agents\\Brellan\\";
  // A change lists the old and new program, then the old and new port. The ports stay empty when
  // the port is not part of the change, while both programs are filled in even when they are
  // equal.
  const struct {
    const char* what;
    runKind kind;
    std::string port, firewall, remembered;
    std::optional<firewallChange> change;
    std::optional<std::uint16_t> added;
  } cases[] = {
      {"an upgrade to a new port", runKind::upgrade, "9700", "", programFiles,
       firewallChange{program, program, 9632, 9700}, std::nullopt},
      {"by service name", runKind::upgrade, "http", "", programFiles,
       firewallChange{program, program, 9632, 80}, std::nullopt},
      {"the same port", runKind::upgrade, "9632", "", programFiles, std::nullopt, std::nullopt},
      {"a moved program", runKind::upgrade, "", "", custom,
       firewallChange{custom + "brellan-agent.exe", program, std::nullopt, std::nullopt},
       std::nullopt},
      {"both", runKind::upgrade, "9700", "", custom,
       firewallChange{custom + "brellan-agent.exe", program, 9632, 9700}, std::nullopt},
      // FIREWALL=1 makes the rule afresh for the port; a moved program's rule still follows it
      // first, so that the new rule is the only one.
      {"made afresh", runKind::upgrade, "9700", "1", programFiles, std::nullopt, 9700},
      {"made afresh, moved", runKind::upgrade, "9700", "1", custom,
       firewallChange{custom + "brellan-agent.exe", program, std::nullopt, std::nullopt}, 9700},
      // On a first install no rule of an earlier one can be there.
      {"a first install", runKind::firstInstall, "9700", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    installRequest r = request(c.kind, before);
    r.port = c.port;
    r.firewall = c.firewall;
    // The old program path is this folder plus the file name. With `custom` remembered, the rule
    // goes from C:\Agents\Brellan\brellan-agent.exe to the one under Program Files; with
    // `programFiles` remembered, nothing has moved.
    r.rememberedFolder = c.remembered;
    const installPlan plan = planInstallation(r, lookup);
    ASSERT_TRUE(plan.errors.empty()) << c.what << ": " << plan.errors[0];
    // Presence is asserted first because the members are read through the optional next.
    ASSERT_EQ(plan.changeRule.has_value(), c.change.has_value()) << c.what;
    if (c.change) {
      EXPECT_EQ(plan.changeRule->fromProgram, c.change->fromProgram) << c.what;
      EXPECT_EQ(plan.changeRule->toProgram, c.change->toProgram) << c.what;
      EXPECT_EQ(plan.changeRule->fromPort, c.change->fromPort) << c.what;
      EXPECT_EQ(plan.changeRule->toPort, c.change->toPort) << c.what;
    }
    // Both optionals can be set at once: in "made afresh, moved" the change carries the program
    // only, and 9700 appears just in the added rule.
    ASSERT_EQ(plan.addRule.has_value(), c.added.has_value()) << c.what;
    if (c.added) {
      EXPECT_EQ(plan.addRule->program, program);
      EXPECT_EQ(plan.addRule->port, *c.added);
    }
  }
  // FIREWALL=1 needs a port a rule can name.
  installRequest any = request(runKind::firstInstall);
  // Port 0 lets the system pick a port when the agent binds, so there is no number to put in a
  // rule.
  any.port = "0";
  any.firewall = "1";
  const installPlan refused = planInstallation(any, lookup);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0],
            "FIREWALL=1 needs a fixed port, and the configuration's port is \"0\": give PORT");
}

}  // namespace

#include "app/log_severity.hpp"

#include <array>

namespace {

struct severityRule {
  std::string_view prefix;
  std::string_view contains;  // must also appear after the prefix; empty matches anything
  logSeverity severity;
};

// The first rule that matches decides. The prefixes are the agent's own message texts.
constexpr std::array rules{
    severityRule{"server failed: ", "", logSeverity::error},
    severityRule{"health_check failed: ", "", logSeverity::error},
    severityRule{"encode response: ", "", logSeverity::error},
    // The sampler's read failures are retried each second; failing to start it is fatal.
    severityRule{"cpu sampler: ", "read failed: ", logSeverity::warning},
    severityRule{"cpu sampler: ", "", logSeverity::error},
    // Accepting is retried after a pause.
    severityRule{"http: Accept error", "", logSeverity::warning},
    // A configuration file that was found but does not decode is skipped.
    severityRule{"config ", ": ", logSeverity::warning},
};

}  // namespace

logSeverity severityOf(std::string_view message) {
  for (const auto& rule : rules) {
    if (!message.starts_with(rule.prefix)) continue;
    const std::string_view rest = message.substr(rule.prefix.size());
    if (rule.contains.empty() || rest.find(rule.contains) != std::string_view::npos) {
      return rule.severity;
    }
  }
  return logSeverity::information;
}

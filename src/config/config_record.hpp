#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

// Listening port and host, as config.json gives them. Both empty in a fresh record; loadConfig
// fills in the defaults. Metrics is the opt-in "metrics" key as written: "on" (in any letter
// case) also serves /metrics; anything else, or nothing, leaves it off.
struct Config {
  std::string Port;
  std::string Host;
  std::string Metrics = {};
};

inline bool metricsOn(const Config& config) {
  return equalsIgnoringAsciiCase(config.Metrics, "on");
}

#pragma once

#include <string>

// Listening port and host, as config.json gives them. Both empty in a fresh record; loadConfig
// fills in the defaults.
struct Config {
  std::string Port;
  std::string Host;
};

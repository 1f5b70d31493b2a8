#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Listening port and host. Both empty in a fresh record; loadConfig fills in the defaults.
struct Config {
  std::string Port;
  std::string Host;
};

inline constexpr std::string_view defaultPort = "9632";
inline constexpr std::string_view defaultHost = "0.0.0.0";

// Decodes the text of a configuration file: one JSON object (or null) whose "port" and "host"
// keys, matched exactly or else ignoring ASCII case, hold strings. Fields not given stay empty.
Result<Config> decodeConfig(std::string_view content);

// Rewrites JSON text in place, byte for byte, where RFC 8259 allows what the JSON parser
// refuses: an escaped surrogate that is not half of a pair becomes \ufffd, as decoders commonly
// read it, and an exponent of more than nine significant digits keeps its length but becomes
// 999999999 (leading zeros before it), which leaves its number as far beyond the range of a
// double as before. Everything else, and the length, stays as it was; decodeConfig reads the
// text through this first.
void normalizeJsonText(std::string& text);

// The places to look for config.json, in order: next to the executable (when its path is
// known), the working directory, then <programData>/brellan-agent (when set and not empty).
std::vector<std::filesystem::path> configCandidatesFor(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::string>& programData);

// configCandidatesFor this process's executable and its ProgramData variable.
std::vector<std::filesystem::path> configCandidates();

// Uses the first candidate that can be read and decodes, with the defaults filled in; files
// that cannot be read are skipped quietly, files that do not decode are logged and skipped.
// Falls back to the defaults, logging that it did. Never fails.
Config loadConfigFrom(const std::vector<std::filesystem::path>& candidates);

// loadConfigFrom(configCandidates()).
Config loadConfig();

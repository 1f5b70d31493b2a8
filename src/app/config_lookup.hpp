#pragma once

// Where config.json is looked for, and loading the first one that can be used.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/product.hpp"
#include "config/config_record.hpp"

// The places to look for config.json, in order: next to the executable (when its path is
// known), the working directory, then <programData>/brellan-agent (when set and not empty).
std::vector<std::filesystem::path> configCandidatesFor(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::string>& programData);

// A path as UTF-8 text, for log lines (native separators kept).
std::string pathToUtf8(const std::filesystem::path& path);

// configCandidatesFor this process's executable and its ProgramData variable.
std::vector<std::filesystem::path> configCandidates();

// Uses the first candidate that can be read and decodes, with the defaults filled in; files
// that cannot be read are skipped quietly, files that do not decode are logged and skipped.
// Falls back to the defaults, logging that it did. Never fails.
Config loadConfigFrom(const std::vector<std::filesystem::path>& candidates);

// loadConfigFrom(configCandidates()).
Config loadConfig();

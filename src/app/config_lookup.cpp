/*
 * Turns an ordered list of paths into one configuration. configCandidates feeds the process's
 * surroundings to configCandidatesFor, which only computes paths and touches no file;
 * loadConfigFrom then reads and decodes them in turn until one succeeds. Nothing is cached, so
 * each load reads the files afresh.
 */
#include "app/config_lookup.hpp"

#include <fstream>

#include "base/text.hpp"
#include "config/config_decoding.hpp"
#include "log/log.hpp"
#include "system/process.hpp"

namespace {

// The whole content as bytes, or nullopt when it cannot be read for any reason.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content;
  char buffer[16384];
  // The last, partial block makes read() fail but still leaves bytes in gcount(): 20000 bytes
  // arrive as 16384, then 3616 through the second condition.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  // A directory opens on some systems and fails only when read.
  if (file.bad()) return std::nullopt;
  // An empty file yields an empty string, not nullopt, so it still reaches the decoder.
  return content;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  // The char8_t string marks the bytes as UTF-8; a plain char string would be taken in the native
  // narrow encoding, which on Windows may differ.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::vector<std::filesystem::path> configCandidatesFor(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::string>& programData) {
  std::vector<std::filesystem::path> candidates;
  if (executable) {
    candidates.push_back((executable->parent_path() / "config.json").lexically_normal());
  }
  candidates.emplace_back("config.json");
  if (programData && !programData->empty()) {
    candidates.push_back(
        (pathFromUtf8(*programData) / std::string(configFolderName) / "config.json")
            .lexically_normal());
  }
  return candidates;
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::vector<std::filesystem::path> configCandidates() {
  return configCandidatesFor(platform::executablePath(),
                             platform::environmentVariable("ProgramData"));
}

Config loadConfigFrom(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    const std::optional<std::string> content = readWholeFile(candidate);
    if (!content) continue;
    Result<Config> config = decodeConfig(*content);
    if (!config) {
      logWarning("config " + pathToUtf8(candidate) + ": " + config.error().text());
      continue;
    }
    // Each field is filled on its own, so a file giving just a port keeps it and gets the default
    // host.
    if (config->Port.empty()) config->Port = defaultPort;
    if (config->Host.empty()) config->Host = defaultHost;
    logInfo("loaded config from " + pathToUtf8(candidate));
    return std::move(*config);
  }
  logInfo("config not found, using defaults " + std::string(defaultHost) + ":" +
          std::string(defaultPort));
  return Config{std::string(defaultPort), std::string(defaultHost)};
}

Config loadConfig() {
  return loadConfigFrom(configCandidates());
}

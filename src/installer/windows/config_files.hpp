#pragma once

// config.json on the host: read whole, and replaced at once.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace installer {

// The file's bytes; none when it is not there. Anything over 1 MiB is not a configuration.
Result<std::optional<std::string>> readFile(const std::wstring& path);

// Replaces the file with these bytes at once: written beside it, then moved over it, so that
// the agent never reads half a file. The new file takes the folder's inherited permissions.
Result<void> replaceFile(const std::wstring& path, std::string_view content);

}  // namespace installer

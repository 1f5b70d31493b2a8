#pragma once

// What the agent asks of its own process: environment, executable path, local time, standard
// error, and the settings made once at startup. One implementation per platform:
// system/windows/process.cpp and system/linux/process.cpp.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the running executable, if the system can tell.
std::optional<std::filesystem::path> executablePath();

// The value of an environment variable in UTF-8; nullopt when it is not set.
std::optional<std::string> environmentVariable(std::string_view name);

// Sets (or, with nullopt, removes) an environment variable of this process.
void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value);

// Broken-down local time for a point in time.
std::tm localTime(std::time_t when);

// Writes the bytes to standard error with as few system calls as the system allows (one for
// a line of ordinary length). Never throws, and never ends the process.
void writeStandardError(std::string_view bytes) noexcept;

// Readies the process for serving many clients, once at startup: raises the soft limit of open
// descriptors to the hard limit, and makes a write to a pipe whose reader has gone fail as an error
// (on Linux it would otherwise end the process with SIGPIPE), so that losing the log never ends the
// agent.
void prepareProcess();

}  // namespace platform

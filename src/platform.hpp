#pragma once

// The few things the agent needs from the operating system besides sockets and the four
// system-information operations. One implementation per platform: platform_linux.cpp and
// platform_windows.cpp.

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
// a line of ordinary length). Never throws.
void writeStandardError(std::string_view bytes) noexcept;

// The system's message for an error code of the socket and file functions (errno on Linux,
// a Windows error code on Windows).
std::string systemErrorText(int code);

// True when an accept failed with this code because of the one connection it was taking (the
// client reset it, or the network dropped it, while it waited in the listener's queue), not
// because of the listener or the process: the next connection can be accepted at once.
bool connectionLostBeforeAccept(int code);

}  // namespace platform

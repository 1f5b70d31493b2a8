#pragma once

// The Linux stand-in for the kernel32 operations, for a /proc of one's choosing: the host's is
// hostOperations() over "/proc"; tests hand it captured files.

#include <filesystem>
#include <memory>

#include "system/operations.hpp"

// The operations with memory and CPU times read from procRoot/meminfo and procRoot/stat.
std::unique_ptr<systemOperations> procOperations(const std::filesystem::path& procRoot);

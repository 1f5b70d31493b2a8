#pragma once

#include <string_view>

// This build's version, major.minor.build (cmake/version.cmake says how the build number is
// chosen). Defined in the one unit the build generates, so that a new version recompiles
// nothing else.
std::string_view agentVersion();

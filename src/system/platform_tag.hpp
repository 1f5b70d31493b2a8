#pragma once

#include <string_view>

// The build target's operating-system and processor-architecture names joined by "/", such
// as windows/amd64; the build sets it from the target it compiles for.
inline constexpr std::string_view platformTag = AGENT_PLATFORM_TAG;

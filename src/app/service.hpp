#pragma once

#include "app/agent.hpp"

namespace platform {

// Runs the agent's program the way this process was started: on Windows, as the service
// BrellanAgent when the Service Control Manager started it, otherwise (and always on Linux) as
// the console program. Returns the process's exit status.
int runServiceOrConsole(agentProgram program);

}  // namespace platform

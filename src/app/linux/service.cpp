#include "app/service.hpp"

namespace platform {

// Linux has no service mode of its own: a service manager runs the console program.
int runServiceOrConsole(agentProgram program) {
  return runConsole(program);
}

}  // namespace platform

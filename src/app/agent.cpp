/*
 * Runs the given program to its end, leaving the failure exit to logFatal.
 */
#include "app/agent.hpp"

#include "log/log.hpp"

int runConsole(agentProgram program) {
  if (const auto ran = program({}); !ran) logFatal(ran.error().text());
  return 0;
}

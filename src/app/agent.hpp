#pragma once

// How the agent's program is run: as the console program, or by a platform's service host that
// needs to know when the listener is open and how to stop the server.

#include <functional>

#include "base/error.hpp"

// Called once the listener is open, with a function that stops the server from any thread (and
// does nothing once the server is gone).
using listeningHook = std::function<void(std::function<void()> stop)>;

// The agent's whole life: configuration, sampler, routes, banner, listener, serving. Returns
// once the server was stopped, or the failure that ended it early, worded as its log line
// ("server failed: ...") and not yet logged.
using agentProgram = Result<void> (*)(const listeningHook& listening);

// The console program: runs the agent with no hook; a failure is logged and ends the process
// with status 1.
int runConsole(agentProgram program);

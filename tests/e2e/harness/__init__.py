"""What the end-to-end tests, the long runs (`make stress`) and the benchmark share to start
the real agent and talk to it.

  build      the build under test, as the environment describes it (AGENT_BINARY, ...)
  agent      one agent process, its log, and starting one on a free loopback port; a log pipe
             that the test reads only when it chooses
  http       a free loopback port, one request, reading responses off a socket and checking their
             form
  probes     what /proc tells about a running process: resident memory, descriptors, CPU time
  report     the shape of the JSON health report, and the body of a failed one
  faults     making a reading fail or slow from outside: a missing, slow or failing (and then
             recovering) system drive, on both builds
  processes  helper servers beside the agent (nginx, exporters, Prometheus): started in sessions of
             their own, their output kept, ended by their ids
  wine       a Wine prefix of a test's own: made, run, restarted and removed, its server alone

Nothing here needs the environment until it is asked for the build under test, so a caller
that brings its own binary (the benchmark) imports the same modules without it.
"""

#pragma once

// How the server treats the system's sockets where the platforms differ: one implementation per
// platform, system/windows/sockets.cpp and system/linux/sockets.cpp. Codes are the system's own,
// as platform::systemError makes them; a code of another category is never the system's.

#include <cstdint>
#include <system_error>

namespace platform {

// Sets what a listening socket needs before it binds; the system's code when that fails, else an
// empty code.
// On Linux SO_REUSEADDR, so that a restarted agent can bind while old connections wait out
// TIME_WAIT (no other socket can bind a listening port there). On Windows SO_EXCLUSIVEADDRUSE,
// as Windows advises for services: no other process can bind the same address while the agent
// listens, even with SO_REUSEADDR (without it, one could take the port over).
std::error_code prepareListeningSocket(std::uintptr_t socket);

// How many threads serve connections all the time. One on Linux: with epoll one thread waits
// for the system and hands each event to another that runs it, so two serving threads wake
// each other for nearly every event, which costs more CPU and spreads the latencies more than
// the second thread gains (measured against one thread on the same machine). One per core, up
// to four, on Windows, where a completion port gives each completion straight to a waiting
// thread.
unsigned servingThreads();

// True when a connection may wait in the listening socket's queue, so that an accept of it is
// worth its cost: false only when none is there, and the listener then waits for the next client
// rather than accept. On Linux a look (poll), which costs a tenth of an accept that finds the
// queue empty (the system makes the new socket and its file first, then drops both: 2.75 us
// against 0.23 in docs/performance.md). On Windows always true, so that the listener keeps
// Asio's accept, whose wait is the completion port's: Asio's wait on a listening socket would
// need a thread of its own running select.
bool connectionWaiting(std::uintptr_t listener);

// True when an accept failed with this code because of the one connection it was taking (the
// client reset it, or the network dropped it, while it waited in the listener's queue), not
// because of the listener or the process: the next connection can be accepted at once.
bool connectionLostBeforeAccept(std::error_code code);

// True when an accept failed with this code because the process or the system has no
// descriptor (or socket buffer) left for the new connection.
bool outOfDescriptors(std::error_code code);

}  // namespace platform

#pragma once

// The standby thread: it serves beside the serving threads only while a reading holds them up.
// It watches the reading gate, which knows since when each place is held; looking wakes nobody,
// so an idle agent stays asleep.

#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "http/reading_gate.hpp"

// Whether a standby thread serves beside the serving threads while a reading holds them up.
enum class standby : bool { off, on };

// Runs ioc on `threads` threads (the caller's included), as runServingThreads does, and a
// standby thread that serves ioc beside them while a place of readings has been held for over
// 20 ms (a reading the system is slow to answer, or never answers). Fails, having stopped and
// joined the threads it started, when the system refuses a thread.
Result<void> serveWithReadingStandby(boost::asio::io_context& ioc, unsigned threads,
                                     readingGate& readings);

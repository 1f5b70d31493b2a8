#pragma once

// The threads that serve: N threads running one io_context, each surviving a handler that memory
// ran out in.

#include <boost/asio/io_context.hpp>

#include "base/error.hpp"

// Runs ioc on `threads` threads (the caller's included) until it stops. Fails, having stopped and
// joined the threads it started, when the system refuses a thread.
Result<void> runServingThreads(boost::asio::io_context& ioc, unsigned threads);

#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <system_error>

#include "http/address.hpp"
#include "http/connection_registry.hpp"
#include "http/listener.hpp"
#include "http/reading_gate.hpp"
#include "http/serving_threads.hpp"
#include "log/log.hpp"
#include "memory/memory_policy.hpp"

struct httpServer::impl {
  impl(std::string address, const routeTable& routes)
      : listener(ioc, std::move(address), {routes, registry, readings}) {}

  connectionRegistry registry;  // outlives the io_context, whose handlers hold the connections
  boost::asio::io_context ioc;
  // Destroyed before the io_context: the connections that wait for a place, held only by their
  // place in its queue, go with it while their sockets' io_context is still there.
  readingGate readings;
  httpListener listener;
};

// The event loop needs descriptors of its own (epoll, its interrupter and timer on Linux; a
// completion port, a timer and the timer's thread on Windows), which the system refuses a process
// that has none left: a failure that listen() reports, not an exception out of the constructor.
httpServer::httpServer(std::string address, const routeTable& routes) {
  try {
    impl_ = std::make_unique<impl>(std::move(address), routes);
  } catch (const boost::system::system_error& e) {
    const std::error_code code = socketError(e.code());
    openError_ = makeSystemError(code, "cannot open the event loop: " + code.message());
  }
}

httpServer::~httpServer() = default;

Result<void> httpServer::listen() {
  if (!impl_) return failWith(openError_);
  return impl_->listener.listen();
}

unsigned short httpServer::port() const {
  return impl_ ? impl_->listener.port() : 0;
}

Result<void> httpServer::serve(unsigned threads, standby withStandby) {
  if (!impl_) return failWith(openError_);
  threads = std::max(threads, 1u);
  impl_->readings.setPlaces(readingGate::placesFor(threads + (withStandby == standby::on ? 1 : 0)));
  // Trimming the heap walks it under its lock: a thread of its own does it, not one that serves.
  // Started first, it ends after the serving threads (destroyed on return).
  auto givingBack = startGivingBackMemory();
  if (!givingBack) {
    return failWith(wrapError("cannot start the thread that gives memory back: ",
                              std::move(givingBack.error())));
  }
  impl_->listener.accept();
  auto served = withStandby == standby::off
                    ? runServingThreads(impl_->ioc, threads)
                    : serveWithReadingStandby(impl_->ioc, threads, impl_->readings);
  // Every thread has ended, so no reading runs: each place must be free, or on its way to a
  // connection that waits for it.
  if (const auto lost = impl_->readings.placesInReadings()) {
    logError("http: reading places never given back: " + std::to_string(lost));
  }
  return served;
}

void httpServer::stop() {
  if (impl_) impl_->ioc.stop();  // serve() then ends the standby too
}

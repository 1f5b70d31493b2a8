#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "http/connection_registry.hpp"
#include "http/listener.hpp"
#include "http/reading_gate.hpp"
#include "http/serving_threads.hpp"

struct httpServer::impl {
  impl(std::string address, const routeTable& routes)
      : listener(ioc, std::move(address), {routes, registry, progress, readings}) {}

  connectionRegistry registry;  // outlives the io_context, whose handlers hold the connections
  servingProgress progress;     // likewise
  boost::asio::io_context ioc;
  // Destroyed before the io_context: the connections that wait for a place go with it.
  readingGate readings;
  httpListener listener;
};

httpServer::httpServer(std::string address, const routeTable& routes)
    : impl_(std::make_unique<impl>(std::move(address), routes)) {}

httpServer::~httpServer() = default;

Result<void> httpServer::listen() {
  return impl_->listener.listen();
}

unsigned short httpServer::port() const {
  return impl_->listener.port();
}

Result<void> httpServer::serve(unsigned threads, standby withStandby) {
  // A place fewer than the threads that serve, so that one is always free to accept and to
  // answer what needs no reading.
  const unsigned serving = std::max(threads, 1u) + (withStandby == standby::on ? 1 : 0);
  impl_->readings.setPlaces(std::max(serving - 1, 1u));
  impl_->listener.accept();
  return runServingThreads(impl_->ioc, threads, withStandby, impl_->progress);
}

void httpServer::stop() {
  impl_->ioc.stop();  // serve() then ends the standby too
}

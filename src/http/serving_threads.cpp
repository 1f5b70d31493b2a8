#include "http/serving_threads.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/memory_shortage.hpp"

namespace {

// Runs ioc until it stops. A handler that memory ran out in, and that did not handle that itself
// (a connection's handlers close their connection), is dropped and serving goes on: Asio lets
// run() be called again after a handler threw.
void serveSurvivingShortages(boost::asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::bad_alloc&) {
      connectionOutOfMemory();
    }
  }
}

}  // namespace

Result<void> runServingThreads(boost::asio::io_context& ioc, unsigned threads) {
  std::vector<std::thread> workers;
  const auto joinAll = [&] {
    for (auto& worker : workers) worker.join();
  };
  // A thread the system refuses (a process limit, no memory for its stack) ends serving with
  // the reason, the threads already started stopped and joined.
  try {
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
      workers.emplace_back([&ioc] { serveSurvivingShortages(ioc); });
    }
  } catch (const std::system_error& e) {
    ioc.stop();
    joinAll();
    return fail(std::string("cannot start a serving thread: ") + e.what());
  }
  serveSurvivingShortages(ioc);
  joinAll();  // the io_context only stops when the server stops
  return {};
}

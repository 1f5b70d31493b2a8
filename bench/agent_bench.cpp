// Where the time of one /health_check request goes, without sockets: the readings against the
// real system, the report's assembly and JSON form, and one request through the HTTP layer. And
// the two calls the listener chooses between once its queue is empty. Each benchmark also counts
// the heap allocations it makes per iteration.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/time_text.hpp"
#include "health/cpu_sampler.hpp"
#include "health/endpoint.hpp"
#include "health/readings.hpp"
#include "health/report.hpp"
#include "health/report_assembly.hpp"
#include "http/connection.hpp"
#include "http/routing.hpp"
#include "system/operations.hpp"
#include "system/sockets.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Counting every allocation of the program is the simplest way to see heap churn per request.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Runs the body in the timed loop and reports the allocations per iteration.
template <class Body>
void measured(benchmark::State& state, Body body) {
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) body();
  const std::uint64_t made = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

// A sampler that is never started: requests only read its stored value, as in the agent.
cpuSampler& idleSampler() {
  static cpuSampler sampler(hostOperations());
  return sampler;
}

void readUptimeReal(benchmark::State& state) {
  measured(state, [] { benchmark::DoNotOptimize(readUptime(hostOperations())); });
}
BENCHMARK(readUptimeReal);

void readMemoryReal(benchmark::State& state) {
  measured(state, [] { benchmark::DoNotOptimize(readMemory(hostOperations())); });
}
BENCHMARK(readMemoryReal);

void readDiskReal(benchmark::State& state) {
  measured(state, [] { benchmark::DoNotOptimize(readDisk(hostOperations())); });
}
BENCHMARK(readDiskReal);

void formatTime(benchmark::State& state) {
  measured(state,
           [] { benchmark::DoNotOptimize(formatTimeUTC(std::chrono::system_clock::now())); });
}
BENCHMARK(formatTime);

void collectStatsReal(benchmark::State& state) {
  measured(state, [] { benchmark::DoNotOptimize(collectStats(hostOperations(), idleSampler())); });
}
BENCHMARK(collectStatsReal);

void statsJSON(benchmark::State& state) {
  const auto stats = collectStats(hostOperations(), idleSampler());
  if (!stats) {
    state.SkipWithError(stats.error().text().c_str());
    return;
  }
  std::string out;
  measured(state, [&] {
    out.clear();
    appendStatsJSON(out, *stats);
    benchmark::DoNotOptimize(out.data());
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(statsJSON);

// One keep-alive GET through parsing, routing, the handler and the response text, as a
// connection's session drives it.
void feedOneRequest(benchmark::State& state) {
  static routeTable routes = [] {
    routeTable table;
    registerHealthCheck(table, hostOperations(), idleSampler());
    return table;
  }();
  constexpr std::string_view request =
      "GET /health_check HTTP/1.1\r\nHost: 127.0.0.1:9632\r\nUser-Agent: probe\r\n"
      "Accept: */*\r\n\r\n";
  httpConnection connection(routes);
  std::string out;
  measured(state, [&] {
    out.clear();
    const std::size_t used = connection.feed(request, out);
    benchmark::DoNotOptimize(used);
  });
  if (!out.starts_with("HTTP/1.1 200 OK\r\n")) state.SkipWithError("the request was not answered");
}
BENCHMARK(feedOneRequest);

// What the listener chooses between once it has taken what waits: an accept that finds its queue
// empty, or a look at the queue first.
boost::asio::ip::tcp::acceptor& emptyListener() {
  using tcp = boost::asio::ip::tcp;
  static boost::asio::io_context ioc;
  static tcp::acceptor acceptor = [] {
    tcp::acceptor listening(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    listening.non_blocking(true);
    return listening;
  }();
  return acceptor;
}

void acceptFindingNone(benchmark::State& state) {
  auto& listener = emptyListener();
  boost::system::error_code ec;
  measured(state, [&] { benchmark::DoNotOptimize(listener.accept(ec)); });
  if (ec != boost::asio::error::would_block) state.SkipWithError("the accept did not find none");
}
BENCHMARK(acceptFindingNone);

void lookFindingNone(benchmark::State& state) {
  const auto handle = emptyListener().native_handle();
  bool waiting = false;
  measured(state, [&] { benchmark::DoNotOptimize(waiting = platform::connectionWaiting(handle)); });
  if (waiting) state.SkipWithError("the look found a connection");
}
BENCHMARK(lookFindingNone);

}  // namespace

BENCHMARK_MAIN();

// Making room at the descriptor limit: which connections the registry closes, and when.

#include "http/connection_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/reading_gate.hpp"
#include "http/session.hpp"
#include "support/http_responses.hpp"
#include "support/ping_route.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Sessions of the test's own on loopback connections, beside the registry they list themselves
// in. Their handlers run on the test's thread, in runReady(), unless a test runs the io_context
// elsewhere.
class ConnectionRegistry : public testing::Test {
 protected:
  ConnectionRegistry() {
    handlePing(routes);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
  }

  void runReady() {
    ioc.restart();
    ioc.poll();
  }

  // A client connection whose session runs on serving, sent `first` before its session starts.
  std::pair<tcp::socket, std::shared_ptr<httpSession>> open(asio::io_context& serving,
                                                            std::string_view first = {}) {
    tcp::socket client(clients);
    client.connect(acceptor.local_endpoint());
    if (!first.empty()) asio::write(client, asio::buffer(first));
    client.non_blocking(true);
    auto session = std::make_shared<httpSession>(acceptor.accept(serving), context);
    return {std::move(client), std::move(session)};
  }

  // A client whose session has started and run what it could.
  tcp::socket connect(std::string_view first = {}) {
    auto [client, session] = open(ioc, first);
    session->start();
    settle();
    return std::move(client);
  }

  // Runs the sessions' handlers for a moment, for bytes in flight on loopback to arrive.
  void settle() {
    const auto end = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < end) {
      runReady();
      std::this_thread::sleep_for(1ms);
    }
  }

  // Reads until what came ends with suffix (true) or the connection closes or 10 s pass (false);
  // runs step between reads.
  static bool readUntil(tcp::socket& client, std::string_view suffix,
                        const std::function<void()>& step) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      step();
      char buffer[4096];
      boost::system::error_code ec;
      const std::size_t n = client.read_some(asio::buffer(buffer), ec);
      if (ec && ec != asio::error::would_block) return false;
      received.append(buffer, n);
      if (received.ends_with(suffix)) return true;
      if (n == 0) std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // True once the server has closed the client's connection; false if it is still open after
  // 10 s, or sends anything.
  bool closedByServer(tcp::socket& client) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      runReady();
      char byte;
      boost::system::error_code ec;
      client.read_some(asio::buffer(&byte, 1), ec);
      if (!ec) return false;
      if (ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // True if the client's connection is open after the sessions have run for a moment.
  bool stillOpen(tcp::socket& client) {
    settle();
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::would_block;
  }

  bool answered(tcp::socket& client, std::string_view request, std::string_view body = "pong") {
    asio::write(client, asio::buffer(request));
    return readUntil(client, body, [this] { runReady(); });
  }

  routeTable routes;
  connectionRegistry registry;  // outlives the io_context, whose handlers hold the sessions
  asio::io_context ioc;
  // Destroyed before the io_context: the sessions still queued for a place go with it.
  readingGate readings;
  sessionContext context{routes, registry, readings};
  asio::io_context clients;
  tcp::acceptor acceptor{clients};
};

const std::string ping = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";

}  // namespace

// Later than every connection's last progress by more than the quiet time: each is stalled.
connectionRegistry::clock::time_point allStalled() {
  return connectionRegistry::clock::now() + 2s;
}

TEST_F(ConnectionRegistry, RoomIsMadeFromTheLeastRecentProgressWhateverItHolds) {
  tcp::socket silent = connect();                            // nothing sent since connecting
  tcp::socket halfHead = connect("GET /ping HTTP/1.1\r\n");  // a request head cut short
  tcp::socket scraper = connect();
  tcp::socket waiting = connect("POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n");
  ASSERT_TRUE(answered(scraper, ping));  // it asked last

  // Everyone received bytes within the last second: nobody is closed for room.
  EXPECT_EQ(registry.closeStalled(8, connectionRegistry::clock::now(), 1s, 60s), 0u);
  EXPECT_EQ(registry.size(), 4u);

  // Least recent progress first; one asked is not asked again before it closes.
  EXPECT_EQ(registry.closeStalled(1, allStalled(), 1s, 60s), 1u);
  EXPECT_EQ(registry.closeStalled(1, allStalled(), 1s, 60s), 1u);
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(closedByServer(halfHead));
  EXPECT_TRUE(stillOpen(waiting));
  EXPECT_EQ(registry.closeStalled(1, allStalled(), 1s, 60s), 1u);
  EXPECT_TRUE(closedByServer(waiting));  // a body that stopped coming
  EXPECT_TRUE(stillOpen(scraper));

  // Progress puts a connection last again.
  tcp::socket later = connect();
  ASSERT_TRUE(answered(scraper, ping));
  EXPECT_EQ(registry.closeStalled(1, allStalled(), 1s, 60s), 1u);
  EXPECT_TRUE(closedByServer(later));
  EXPECT_TRUE(stillOpen(scraper));
  EXPECT_EQ(registry.closeStalled(8, allStalled(), 1s, 60s), 1u);
  EXPECT_TRUE(closedByServer(scraper));
  EXPECT_EQ(registry.size(), 0u);
}

// A request is judged by when it began, not by its last byte: a client sending a byte now and
// then is closed before a keep-alive client answered a moment ago, which goes last of all as
// long as it polls within a minute.
TEST_F(ConnectionRegistry, ADribbleKeepsNoConnectionFromBeingClosed) {
  tcp::socket dribbler = connect("G");
  tcp::socket scraper = connect();
  ASSERT_TRUE(answered(scraper, ping));
  asio::write(dribbler, asio::buffer("ET /ping HTTP/1.1\r\n", 19));  // after the scraper's answer
  runReady();
  tcp::socket answeredLater = connect();
  ASSERT_TRUE(answered(answeredLater, ping));

  EXPECT_EQ(registry.closeStalled(1, allStalled(), 1s, 60s), 1u);
  EXPECT_TRUE(closedByServer(dribbler));
  EXPECT_TRUE(stillOpen(scraper));
  // Answered longer ago than a poller polls, an idle connection is as stalled as a request of
  // that age: the least recent first.
  const auto muchLater = connectionRegistry::clock::now() + 2min;
  EXPECT_EQ(registry.closeStalled(1, muchLater, 1s, 60s), 1u);
  EXPECT_TRUE(closedByServer(scraper));
  EXPECT_TRUE(stillOpen(answeredLater));
}

TEST_F(ConnectionRegistry, AConnectionDestroyedWhileListedIsNeverAsked) {
  std::vector<tcp::socket> clientEnds;
  {
    asio::io_context serving;
    for (int i = 0; i < 3; ++i) {
      auto [client, session] = open(serving);
      session->start();
      clientEnds.push_back(std::move(client));
    }
    (void)open(serving);  // never started
    serving.poll();
    // Listed: two of them are asked, but their closing never runs.
    ASSERT_EQ(registry.closeStalled(2, allStalled(), 1s, 60s), 2u);
  }  // the sessions go with the io_context's handlers, still listed
  EXPECT_EQ(registry.closeStalled(8, allStalled(), 1s, 60s), 0u);
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ConnectionRegistry, ClosingForRoomNeverWaitsForABusyConnection) {
  std::promise<void> entered;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  routes.handle("/slow", [&](const httpRequest&, httpResponse& response) {
    entered.set_value();
    released.wait();
    response.body = "late";
  });
  auto work = asio::make_work_guard(ioc);
  std::thread serving([this] { ioc.run(); });

  auto [client, session] = open(ioc, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  asio::post(ioc, [session] { session->start(); });
  const bool slowBegan = entered.get_future().wait_for(10s) == std::future_status::ready;
  // What an eviction posts, on a thread of its own while the connection is answering.
  auto asked = std::async(std::launch::async, [session] { session->closeForRoom(); });
  const bool returned = asked.wait_for(5s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(slowBegan);
  EXPECT_TRUE(returned) << "closeForRoom waited for the answer";

  // The busy connection was not closed: it gives its answer and serves the next request.
  const auto wait = [] { std::this_thread::sleep_for(1ms); };
  EXPECT_TRUE(readUntil(client, "late", wait));
  asio::write(client, asio::buffer(ping));
  EXPECT_TRUE(readUntil(client, "pong", wait));

  work.reset();
  ioc.stop();
  serving.join();
}

// A reading place handed to a connection that is still writing earlier answers (to a client
// that reads slowly, then resets) goes to the next at once, and is never lost when that write
// fails: reports are answered afterwards.
TEST_F(ConnectionRegistry, AReadingPlaceIsNeitherHeldWhileWritingNorLostWhenTheWriteFails) {
  routes.handle("/big", [](const httpRequest&, httpResponse& response) {
    response.body.assign(12 * 1024, 'b');
  });
  routes.handle(
      "/report", [](const httpRequest&, httpResponse& response) { response.body = "report"; },
      routeCost::readsHost);
  readings.setPlaces(1);
  const auto held = readings.tryEnter();  // another connection's reading holds the only place
  ASSERT_TRUE(held);

  // Small buffers on both sides: the 12 KiB answer cannot all be sent while the client reads
  // nothing. The report behind it waits for the place.
  tcp::socket writer(clients, tcp::v4());
  writer.set_option(asio::socket_base::receive_buffer_size(2048));
  writer.connect(acceptor.local_endpoint());
  asio::write(writer, asio::buffer("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /report HTTP/1.1\r\nHost: a\r\n\r\n"));
  tcp::socket accepted = acceptor.accept(ioc);
  accepted.set_option(asio::socket_base::send_buffer_size(2048));
  std::make_shared<httpSession>(std::move(accepted), context)->start();
  settle();

  readings.leave(*held);  // handed to the writer, which cannot take its reading yet
  settle();
  const auto freeWhileWriting = readings.tryEnter();
  if (freeWhileWriting) readings.leave(*freeWhileWriting);
  EXPECT_TRUE(freeWhileWriting.has_value()) << "the place is held while answers are written";

  // The writer resets: its write fails, and a report is answered after it.
  writer.set_option(asio::socket_base::linger(true, 0));
  writer.close();
  settle();
  tcp::socket next = connect();
  EXPECT_TRUE(answered(next, "GET /report HTTP/1.1\r\nHost: a\r\n\r\n", "report"));
  EXPECT_EQ(readings.placesInReadings(), 0u) << "the place was not given back";
  EXPECT_TRUE(readings.tryEnter().has_value()) << "the place was not given back";
}

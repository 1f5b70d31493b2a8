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

#include "http/accept_backoff.hpp"
#include "http/address.hpp"
#include "http/connection_registry.hpp"
#include "http/reading_gate.hpp"
#include "http/reading_standby.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "support/http_responses.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(SplitHostPort, FollowsTheUsualRules) {
  const struct {
    const char* address;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"0.0.0.0:9632", "0.0.0.0", "9632", nullptr},
      {":9632", "", "9632", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"host:", "host", "", nullptr},
      {":::9632", nullptr, nullptr, "address :::9632: too many colons in address"},
      {"0.0.0.0", nullptr, nullptr, "address 0.0.0.0: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]::80", nullptr, nullptr, "address [::1]::80: too many colons in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const auto result = splitHostPort(c.address);
    if (c.error) {
      ASSERT_FALSE(result) << c.address;
      EXPECT_EQ(result.error().text(), c.error);
    } else {
      ASSERT_TRUE(result) << c.address << ": " << result.error().text();
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    }
  }
}

TEST(HttpServer, ListenFailuresNameTheOperationAndAddress) {
  routeTable routes;
  const struct {
    const char* address;
    const char* prefix;
  } cases[] = {
      {":::9632", "listen tcp: address :::9632: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:no-such-service-here", "listen tcp: lookup tcp/no-such-service-here: "},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: "},
  };
  for (const auto& c : cases) {
    httpServer server(c.address, routes);
    const auto result = server.listen();
    ASSERT_FALSE(result) << c.address;
    EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << result.error().text();
  }
}

TEST(HttpServer, PortInUseFailsAtBind) {
  routeTable routes;
  httpServer first("127.0.0.1:0", routes);
  ASSERT_TRUE(first.listen());
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  httpServer second(address, routes);
  const auto result = second.listen();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("listen tcp " + address + ": bind: "))
      << result.error().text();
}

namespace {

// The route most tests here serve: "pong" at /ping.
void handlePing(routeTable& routes) {
  routes.handle("/ping",
                [](const httpRequest&, httpResponse& response) { response.body = "pong"; });
}

// What the server sends until it closes the connection.
std::string readToEnd(tcp::socket& socket) {
  std::string response;
  boost::system::error_code ec;
  char buffer[4096];
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    response.append(buffer, n);
  }
  return response;
}

std::string exchange(unsigned short port, const std::string& request, bool v6 = false) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(
      v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  return readToEnd(socket);
}

}  // namespace

TEST(HttpServer, ServesOnTheDualStackWildcard) {
  routeTable routes;
  routes.handle("/ping", [](const httpRequest&, httpResponse& response) {
    response.contentType = "text/plain";
    response.body = "pong";
  });
  httpServer server(":0", routes);
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { (void)server.serve(2); });

  const std::string close = "Connection: close\r\n\r\n";
  const auto pong =
      splitResponses(exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: a\r\n" + close));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_TRUE(pong[0].Head.starts_with("HTTP/1.1 200 OK\r\n")) << pong[0].Head;
  EXPECT_EQ(pong[0].Body, "pong");
  const auto missing =
      splitResponses(exchange(server.port(), "GET /x HTTP/1.1\r\nHost: a\r\n" + close));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].Head.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing[0].Head;
  EXPECT_EQ(missing[0].Body, "404 page not found\n");
  const auto overIPv6 =
      splitResponses(exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: a\r\n" + close, true));
  ASSERT_EQ(overIPv6.size(), 1u);
  EXPECT_EQ(overIPv6[0].Body, "pong");

  server.stop();
  serving.join();
}

TEST(HttpServer, ConcurrentKeepAliveConnectionsGetEveryAnswerInOrder) {
  routeTable routes;
  handlePing(routes);
  httpServer server("127.0.0.1:0", routes);
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { (void)server.serve(3); });

  // All connections are open before any asks, so the serving threads share them; each then
  // sends two requests at once and must get both answers, in order.
  asio::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(ioc).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  }
  const std::string requests =
      "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (auto& client : clients) asio::write(client, asio::buffer(requests));
  for (auto& client : clients) {
    const std::string answers = readToEnd(client);
    const auto responses = splitResponses(answers);
    ASSERT_EQ(responses.size(), 2u) << answers;
    for (const auto& r : responses) {
      EXPECT_TRUE(r.Head.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
      EXPECT_EQ(r.Body, "pong") << answers;
    }
    EXPECT_EQ(responses[0].Head.find("Connection: close\r\n"), std::string::npos) << answers;
    EXPECT_NE(responses[1].Head.find("Connection: close\r\n"), std::string::npos) << answers;
  }
  server.stop();
  serving.join();
}

// Clients that wait in the listener's queue when accepting starts, more than one batch of accepts
// takes, are all taken; so is one that connects once the queue is empty and accepting waits.
TEST(HttpServer, EveryClientWaitingToBeAcceptedIsAnswered) {
  routeTable routes;
  handlePing(routes);
  httpServer server("127.0.0.1:0", routes);
  ASSERT_TRUE(server.listen());
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
  const std::string request = "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  asio::io_context ioc;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 150; ++i) {
    waiting.emplace_back(ioc).connect(endpoint);
    asio::write(waiting.back(), asio::buffer(request));
  }
  std::thread serving([&] { (void)server.serve(1); });
  auto answered = std::async(std::launch::async, [&] {
    int pongs = 0;
    for (auto& client : waiting) {
      const auto responses = splitResponses(readToEnd(client));
      if (responses.size() == 1 && responses[0].Body == "pong") ++pongs;
    }
    return pongs;
  });
  const bool inTime = answered.wait_for(10s) == std::future_status::ready;
  if (!inTime) server.stop();  // resets the clients still waiting
  EXPECT_TRUE(inTime) << "clients left waiting in the listener's queue";
  EXPECT_EQ(answered.get(), 150);
  std::this_thread::sleep_for(50ms);  // the queue empty, accepting waits for the next client
  const auto late = splitResponses(exchange(server.port(), request));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Body, "pong");
  server.stop();
  serving.join();
}

TEST(HttpServer, AnAnswerThatTakesLongHoldsUpNoNewConnection) {
  std::promise<void> entered;
  std::atomic<bool> enteredOnce{false};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  routeTable routes;
  // A reading of the host that takes long (the only answers that can).
  routes.handle(
      "/slow",
      [&](const httpRequest&, httpResponse& response) {
        if (!enteredOnce.exchange(true)) entered.set_value();
        released.wait();
        response.body = "late";
      },
      routeCost::readsHost);
  handlePing(routes);
  httpServer server("127.0.0.1:0", routes);
  ASSERT_TRUE(server.listen());
  // One serving thread and the standby: the standby must take over while the answer waits.
  std::thread serving([&] { (void)server.serve(1, standby::on); });
  const unsigned short port = server.port();
  const std::string close = "Host: a\r\nConnection: close\r\n\r\n";

  auto slow = std::async(std::launch::async,
                         [&] { return ::exchange(port, "GET /slow HTTP/1.1\r\n" + close); });
  const bool slowBegan = entered.get_future().wait_for(10s) == std::future_status::ready;
  // While that answer waits, clients that connect one after another are all answered.
  auto others = std::async(std::launch::async, [&] {
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
      const auto responses = splitResponses(::exchange(port, "GET /ping HTTP/1.1\r\n" + close));
      if (responses.size() == 1 && responses[0].Body == "pong") ++answered;
    }
    return answered;
  });
  const bool othersInTime = others.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(slowBegan);
  EXPECT_TRUE(othersInTime) << "new connections waited for the slow answer";
  EXPECT_EQ(others.get(), 5);
  const auto late = splitResponses(slow.get());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Body, "late");
  server.stop();
  serving.join();
}

// A handler the standby runs as one of its spells of serving ends may queue its connection's
// next step to run on the standby's own thread: that step still runs, on the serving thread,
// although nothing else happens to wake it.
TEST(ReadingStandby, WhatTheStandbyQueuedWhenItsSpellEndedStillRuns) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  readingGate readings(1);
  std::thread serving([&] { (void)serveWithReadingStandby(ioc, 1, readings); });
  // The standby sleeps its idle look until a place is taken.
  std::this_thread::sleep_for(50ms);
  std::promise<void> answering;
  std::promise<void> nextStep;
  auto stepRan = nextStep.get_future();
  // The serving thread holds a reading place for 100 ms: the standby serves beside it.
  asio::post(ioc, [&] {
    const auto place = readings.tryEnter();
    answering.set_value();
    std::this_thread::sleep_for(100ms);
    if (place) readings.leave(*place);
  });
  answering.get_future().wait();
  std::this_thread::sleep_for(40ms);
  // Taken by the standby; it lasts past the serving thread's answer and the standby's spell,
  // then queues its connection's next step to run after it on the same thread, as an operation
  // that completes at once does for a continuation.
  asio::post(ioc, [&] {
    std::this_thread::sleep_for(100ms);
    asio::defer(ioc, [&] { nextStep.set_value(); });
  });
  const bool ran = stepRan.wait_for(2s) == std::future_status::ready;
  work.reset();
  ioc.stop();
  serving.join();
  EXPECT_TRUE(ran);
}

TEST(HttpServer, StopBeforeServingMakesServeReturn) {
  routeTable routes;
  httpServer server("127.0.0.1:0", routes);
  ASSERT_TRUE(server.listen());
  server.stop();
  EXPECT_TRUE(server.serve(2));
}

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

// A churn of failures at the descriptor limit: the pause grows and is kept while failures keep
// coming, and the log gets the first failure and then a line a second at most.
TEST(AcceptBackoff, PauseGrowsAndTheLogIsThinned) {
  using clock = acceptBackoff::clock;
  acceptBackoff backoff;
  const clock::time_point start{};
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::uint64_t> logged;  // each logged line's count of failures not logged
  // 100 failures a second for 8 s: accepts in between succeed, which keeps nothing from it.
  for (int i = 0; i < 800; ++i) {
    const auto step = backoff.failed(start + i * 10ms);
    delays.push_back(step.delay);
    if (step.logSkipped) logged.push_back(*step.logSkipped);
  }
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 9),
            (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms,
                                                    640ms, 1000ms}));
  EXPECT_EQ(delays.back(), 1000ms);
  ASSERT_EQ(logged.size(), 8u);
  EXPECT_EQ(logged[0], 0u);
  for (std::size_t i = 1; i < logged.size(); ++i) EXPECT_EQ(logged[i], 99u) << i;

  // A second of accepts after the pause ends the shortage: the next failure starts over, and is
  // logged.
  const auto kept = backoff.failed(start + 7990ms + 1999ms);
  EXPECT_EQ(kept.delay, 1000ms);
  const auto later = backoff.failed(start + 7990ms + 1999ms + 2s);
  EXPECT_EQ(later.delay, 5ms);
  EXPECT_EQ(later.logSkipped, std::optional<std::uint64_t>(0));

  // So does a queue of clients taken in between two failures; one accept is a churning client.
  EXPECT_EQ(backoff.failed(start + 10s).delay, 10ms);
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(start + 10s + 10ms).delay, 20ms);
  for (int i = 0; i < 16; ++i) backoff.succeeded();
  EXPECT_EQ(backoff.failed(start + 10s + 30ms).delay, 5ms);
}

// config.json keeps a \u0000 as it is. Read only up to the NUL, as every C interface reads it,
// such a host or port names another: it names none, and a message shows it escaped.
TEST(HttpServer, AHostOrPortWithANulFailsAndShowsEscaped) {
  using namespace std::string_literals;
  routeTable routes;
  const struct {
    std::string address;
    const char* error;
  } cases[] = {
      {"127.0.0.1\0x:0"s, "listen tcp: lookup 127.0.0.1\\u0000x: no such host"},
      {"[::1\0]:0"s, "listen tcp: lookup ::1\\u0000: no such host"},
      {"localhost\0:0"s, "listen tcp: lookup localhost\\u0000: no such host"},
      {"\0:0"s, "listen tcp: lookup \\u0000: no such host"},
      {"127.0.0.1:0\0x"s, "listen tcp: lookup tcp/0\\u0000x: unknown port"},
      {"127.0.0.1:http\0"s, "listen tcp: lookup tcp/http\\u0000: unknown port"},
      {"127.0.0.1\0x:http\0"s, "listen tcp: lookup tcp/http\\u0000: unknown port"},
      // Other control characters, and the backslash, in any message that names the address.
      {"a\0b"s, "listen tcp: address a\\u0000b: missing port in address"},
      {"a\n\x1f\x7f\\:99999"s,
       "listen tcp: address a\\u000a\\u001f\\u007f\\\\:99999: invalid port"},
      {"[\r\0:0"s, "listen tcp: address [\\u000d\\u0000:0: missing ']' in address"},
  };
  for (const auto& c : cases) {
    httpServer server(c.address, routes);
    const auto result = server.listen();
    EXPECT_EQ(result ? "listening" : result.error().text(), c.error);
  }
}

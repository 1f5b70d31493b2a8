// The HTTP server on real sockets: where it listens and how it fails to, what every client
// gets, and stopping.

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

#include "http/server.hpp"
#include "support/http_responses.hpp"
#include "support/ping_route.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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

TEST(HttpServer, StopBeforeServingMakesServeReturn) {
  routeTable routes;
  httpServer server("127.0.0.1:0", routes);
  ASSERT_TRUE(server.listen());
  server.stop();
  EXPECT_TRUE(server.serve(2));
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

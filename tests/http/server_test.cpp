#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/address.hpp"
#include "http/server.hpp"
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

std::string exchange(unsigned short port, const std::string& request, bool v6 = false) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(
      v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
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
  routes.handle("/ping",
                [](const httpRequest&, httpResponse& response) { response.body = "pong"; });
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
    std::string answers;
    boost::system::error_code ec;
    char buffer[4096];
    while (!ec) {
      const std::size_t n = client.read_some(asio::buffer(buffer), ec);
      answers.append(buffer, n);
    }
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

TEST(HttpServer, AnAnswerThatTakesLongHoldsUpNoNewConnection) {
  std::promise<void> entered;
  std::atomic<bool> enteredOnce{false};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  routeTable routes;
  routes.handle("/slow", [&](const httpRequest&, httpResponse& response) {
    if (!enteredOnce.exchange(true)) entered.set_value();
    released.wait();
    response.body = "late";
  });
  routes.handle("/ping",
                [](const httpRequest&, httpResponse& response) { response.body = "pong"; });
  httpServer server("127.0.0.1:0", routes);
  ASSERT_TRUE(server.listen());
  // One serving thread and the standby: the standby must take over while the answer waits.
  std::thread serving([&] { (void)server.serve(1, true); });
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

#include "http/server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app/log.hpp"
#include "http/connection.hpp"
#include "system/operations.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t readChunk = 4096;
constexpr std::size_t maxInput = 64 * 1024 + readChunk;  // a header at the limit, and a read
constexpr std::size_t idleBufferLimit = 16 * 1024;       // larger buffers are released when idle
constexpr std::size_t lingerBytes = 256 * 1024;
constexpr auto lingerTime = 500ms;

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return platform::systemErrorText(ec.value());
  }
  return ec.message();
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// One connection: reads bytes, lets httpConnection answer them, writes the answers, and
// repeats. Exactly one operation is pending at a time, except while lingering before close.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const routeTable& routes)
      : socket_(std::move(socket)), connection_(routes), input_(maxInput) {}

  void start() { read(); }

 private:
  void read() {
    const std::size_t room = input_.max_size() - input_.size();
    if (room == 0) return close();  // the parser refuses an over-long header before this
    socket_.async_read_some(input_.prepare(std::min(readChunk, room)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();  // the peer left: nothing to say
                              self->input_.commit(n);
                              self->process();
                            });
  }

  void process() {
    const auto data = input_.data();
    const std::size_t used = connection_.feed(
        std::string_view(static_cast<const char*>(data.data()), data.size()), output_);
    input_.consume(used);
    if (!output_.empty()) return write();
    if (connection_.closing()) return close();
    if (input_.size() == 0 && input_.capacity() > idleBufferLimit) input_.shrink_to_fit();
    read();
  }

  void write() {
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->output_.clear();
                        if (self->output_.capacity() > idleBufferLimit) {
                          self->output_.shrink_to_fit();
                        }
                        if (self->connection_.closing()) return self->linger();
                        self->process();
                      });
  }

  // Closing a socket with unread bytes makes the system reset the connection, which can
  // destroy the answer before the client reads it. So: stop sending, read and drop what still
  // comes for a short while, then close.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.emplace(socket_.get_executor());
    timer_->expires_after(lingerTime);
    timer_->async_wait([self = shared_from_this()](error_code) { self->close(); });
    drain();
  }

  void drain() {
    input_.clear();
    socket_.async_read_some(input_.prepare(readChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > lingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    if (timer_) timer_->cancel();
    socket_.close(ignored);
  }

  tcp::socket socket_;
  httpConnection connection_;
  boost::beast::flat_buffer input_;
  std::string output_;
  std::optional<asio::steady_timer> timer_;
  std::size_t lingered_ = 0;
};

Result<unsigned short> resolvePort(asio::io_context& ioc, const std::string& port,
                                   const std::string& address) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) return fail("address " + address + ": invalid port");
    return static_cast<unsigned short>(value);
  }
  tcp::resolver resolver(ioc);
  error_code ec;
  const auto results =
      resolver.resolve("127.0.0.1", port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail("lookup tcp/" + port + ": unknown port");
  return results.begin()->endpoint().port();
}

// The addresses to try for a host: the wildcard (IPv6 dual-stack first, then IPv4), a
// literal address, or what the name resolves to (IPv4 first).
Result<std::vector<asio::ip::address>> resolveHost(asio::io_context& ioc, const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    return std::vector<asio::ip::address>{asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  }
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<asio::ip::address>{literal};

  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail("lookup " + host + ": " + errorText(ec));
  std::vector<asio::ip::address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const asio::ip::address& a) { return a.is_v4(); });
  addresses.resize(1);
  return addresses;
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay % 1s == 0ms) return std::to_string(delay / 1s) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

Result<hostPort> splitHostPort(std::string_view address) {
  const std::string text(address);
  const auto addressError = [&](std::string_view why) {
    return fail("address " + text + ": " + std::string(why));
  };
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressError("missing port in address");

  std::string_view host;
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addressError("missing ']' in address");
    if (end + 1 == address.size()) return addressError("missing port in address");
    if (end + 1 != lastColon) {
      return addressError(address[end + 1] == ':' ? "too many colons in address"
                                                  : "missing port in address");
    }
    host = address.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) {
      return addressError("too many colons in address");
    }
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return addressError("unexpected '[' in address");
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return addressError("unexpected ']' in address");
  }
  return hostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

struct httpServer::impl {
  impl(std::string address, const routeTable& routes)
      : address(std::move(address)), routes(routes) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec && ec.category() == boost::system::system_category() &&
          platform::connectionLostBeforeAccept(ec.value())) {
        // Only that connection is gone (a load balancer's probe that resets, for one): there
        // is nothing to report and no reason to pause.
        return accept();
      }
      if (ec) {
        // Typically out of file handles: wait, with a growing pause, rather than spin or stop.
        retryDelay =
            retryDelay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(retryDelay * 2, 1s);
        logLine("http: Accept error: " + errorText(ec) + "; retrying in " +
                formatDelay(retryDelay));
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([this](error_code waitError) {
          if (!waitError) accept();
        });
        return;
      }
      retryDelay = 0ms;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<session>(std::move(socket), routes)->start();
      accept();
    });
  }

  Result<void> bind(const asio::ip::address& address, unsigned short port) {
    const tcp::endpoint endpoint(address, port);
    const std::string where = address.is_unspecified() ? this->address : endpointText(endpoint);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("listen tcp " + where + ": socket: " + errorText(ec));
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
#if !defined(_WIN32)
    // Lets a restarted agent bind while old connections wait out TIME_WAIT. On Windows the
    // same option would let another process take over the port, so it stays off there.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    if (ec) {
      acceptor.close();
      return fail("listen tcp " + where + ": bind: " + errorText(ec));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close();
      return fail("listen tcp " + where + ": listen: " + errorText(ec));
    }
    return {};
  }

  std::string address;
  const routeTable& routes;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
};

httpServer::httpServer(std::string address, const routeTable& routes)
    : impl_(std::make_unique<impl>(std::move(address), routes)) {}

httpServer::~httpServer() = default;

Result<void> httpServer::listen() {
  const auto parts = splitHostPort(impl_->address);
  if (!parts) return std::unexpected(wrapError("listen tcp: ", parts.error()));
  const auto port = resolvePort(impl_->ioc, parts->port, impl_->address);
  if (!port) return std::unexpected(wrapError("listen tcp: ", port.error()));
  const auto addresses = resolveHost(impl_->ioc, parts->host);
  if (!addresses) return std::unexpected(wrapError("listen tcp: ", addresses.error()));

  Result<void> result;
  for (const auto& address : *addresses) {
    result = impl_->bind(address, *port);
    // Only a system without IPv6 moves on from the dual-stack wildcard to IPv4.
    if (result || !address.is_v6() || !address.is_unspecified() ||
        result.error().message.find(": socket: ") == std::string::npos) {
      break;
    }
  }
  return result;
}

unsigned short httpServer::port() const {
  error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Result<void> httpServer::serve(unsigned threads) {
  impl_->accept();
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
    workers.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& worker : workers) worker.join();
  return {};
}

void httpServer::stop() {
  impl_->ioc.stop();
}

Result<void> listenAndServe(const std::string& address, const routeTable& routes) {
  httpServer server(address, routes);
  if (auto listening = server.listen(); !listening) return listening;
  return server.serve(std::max(1u, std::thread::hardware_concurrency()));
}

// The latency a health probe sees: every request on a new connection, as the kubelet, load
// balancers and check_http send them. Each of the concurrent clients is a thread of its own that,
// until the time is up, opens a connection, sends one request, reads the answer to its last byte
// and closes the connection. A request's latency runs from just before connect() to the arrival
// of the answer's last byte, so it holds the handshake, the server's work and the transfer, and
// next to nothing of this program's own: blocking calls, no event loop, no parsing beyond finding
// where the answer ends.
//
//   probe [-c clients] [-d seconds] [-0] [--request] http://host:port/path
//
//   -c         concurrent clients, one thread each (default 1)
//   -d         how long to run, seconds (default 5)
//   -0         what check_http sends given -I alone (with -H it sends HTTP/1.1), less its
//              Connection: close: an HTTP/1.0 request line, no Host and no Connection header,
//              so the server closes by HTTP/1.0's default; without it, the kubelet's: HTTP/1.1
//              and Connection: close
//   --request  print the request's bytes and send nothing (bench/compare.py has wrk send the
//              same ones)
//
// Prints one line of figures, name=value: requests answered, errors, answers other than 2xx,
// the run's length and rate, and the latency's mean, p50, p90, p99 and max in microseconds.
// An error (refused, reset, timed out, malformed answer) counts no latency; the first one's
// reason goes to standard error.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 1;
  double seconds = 5;
  bool http10 = false;
  bool printRequest = false;
  std::string host;
  std::string port;
  std::string path;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "probe: %s\nusage: probe [-c clients] [-d seconds] [-0] [--request] "
               "http://host:port/path\n",
               why);
  std::exit(2);
}

// http://host:port/path, the host possibly a bracketed IPv6 address.
bool parseURL(std::string_view url, Options& options) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  options.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::size_t colon;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    options.host = authority.substr(1, close - 1);
    colon = close + 1;
    if (colon < authority.size() && authority[colon] != ':') return false;
  } else {
    colon = authority.rfind(':');
    options.host = authority.substr(0, colon);
  }
  options.port = colon < authority.size() ? authority.substr(colon + 1) : "80";
  return !options.host.empty() && !options.port.empty();
}

Options parseOptions(int argc, char** argv) {
  Options options;
  bool haveURL = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-0") {
      options.http10 = true;
    } else if (arg == "--request") {
      options.printRequest = true;
    } else if (arg == "-c" || arg == "-d") {
      if (i + 1 == argc) usage("option without its value");
      char* end = nullptr;
      const double value = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(value > 0)) usage("option value must be a positive number");
      if (arg == "-c") {
        options.clients = static_cast<int>(value);
        if (options.clients != value || options.clients > 10000) usage("bad client count");
      } else {
        options.seconds = value;
      }
    } else if (!haveURL && parseURL(arg, options)) {
      haveURL = true;
    } else {
      usage("unexpected argument");
    }
  }
  if (!haveURL) usage("no http:// URL");
  return options;
}

std::string requestText(const Options& options) {
  if (options.http10) {
    // What `check_http -I address -u path` sends, less its Connection header: HTTP/1.0 alone
    // asks for the close.
    return "GET " + options.path +
           " HTTP/1.0\r\nUser-Agent: check_http/v2.3.3 (monitoring-plugins 2.3.3)\r\n\r\n";
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  const std::string host = (v6 ? "[" + options.host + "]" : options.host) + ":" + options.port;
  // What the kubelet's HTTP probe sends (Go's client with keep-alive disabled).
  return "GET " + options.path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: kube-probe/1.29\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Where an answer ends, decided from its head: after Content-Length bytes of body, after the
// last chunk, or when the server closes.
struct AnswerHead {
  std::size_t bodyStart = 0;
  int status = 0;
  std::optional<std::size_t> contentLength;
  bool chunked = false;
};

std::optional<AnswerHead> parseHead(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  AnswerHead head;
  head.bodyStart = end + 4;
  std::string_view lines = data.substr(0, end + 2);
  const std::size_t firstEnd = lines.find("\r\n");
  const std::string_view statusLine = lines.substr(0, firstEnd);
  lines.remove_prefix(firstEnd + 2);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return AnswerHead{};
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, head.status);
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find("\r\n");
    const std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "content-length")) {
      std::size_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && ptr == value.data() + value.size()) head.contentLength = length;
    } else if (equalsIgnoringCase(name, "transfer-encoding")) {
      head.chunked = equalsIgnoringCase(value, "chunked");
    }
  }
  return head;
}

// Whether a chunked body starting at data[0] is complete (last chunk and trailer section read).
bool chunkedComplete(std::string_view data) {
  for (;;) {
    const std::size_t lineEnd = data.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::size_t size = 0;
    const auto [ptr, ec] = std::from_chars(data.data(), data.data() + lineEnd, size, 16);
    if (ec != std::errc()) return false;
    if (size == 0) {
      // No trailers: an empty line follows at once; otherwise the trailers end in one.
      const std::string_view rest = data.substr(lineEnd + 2);
      return rest.starts_with("\r\n") || rest.find("\r\n\r\n") != std::string_view::npos;
    }
    if (data.size() < lineEnd + 2 + size + 2) return false;
    data.remove_prefix(lineEnd + 2 + size + 2);
  }
}

struct ClientFigures {
  std::vector<std::int64_t> latenciesNs;
  std::uint64_t errors = 0;
  std::uint64_t non2xx = 0;
  Clock::time_point finished;
};

std::mutex firstErrorMutex;
bool firstErrorShown = false;

void reportError(const char* step, int error) {
  std::lock_guard lock(firstErrorMutex);
  if (firstErrorShown) return;
  firstErrorShown = true;
  std::fprintf(stderr, "probe: first error: %s: %s\n", step,
               error != 0 ? std::strerror(error) : "malformed answer");
}

// One request on a new connection; its latency, or nothing after an error. status receives
// the answer's status code.
std::optional<std::int64_t> oneRequest(const addrinfo& address, std::string_view request,
                                       std::string& buffer, int& status) {
  const int fd =
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) {
    reportError("socket", errno);
    return std::nullopt;
  }
  // A server that stops answering ends the request as an error rather than the run.
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  const Clock::time_point start = Clock::now();
  auto fail = [&](const char* step, int error) -> std::optional<std::int64_t> {
    reportError(step, error);
    ::close(fd);
    return std::nullopt;
  };
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) return fail("connect", errno);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("send", errno);
    }
    sent += static_cast<std::size_t>(n);
  }

  buffer.clear();
  std::optional<AnswerHead> head;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("recv", errno);
    }
    if (n == 0) {
      // The server closed: that ends an answer only when nothing else marks its end.
      if (!head || head->status == 0 || head->contentLength || head->chunked) {
        return fail("recv: closed before the answer's end", 0);
      }
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!head) {
      head = parseHead(buffer);
      if (head && head->status == 0) return fail("answer's status line", 0);
    }
    if (!head) continue;
    const std::string_view body = std::string_view(buffer).substr(head->bodyStart);
    if (head->contentLength && body.size() >= *head->contentLength) break;
    if (head->chunked && chunkedComplete(body)) break;
  }
  const Clock::time_point end = Clock::now();
  ::close(fd);
  status = head->status;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

void runClient(const addrinfo& address, std::string_view request, std::latch& ready,
               Clock::time_point& deadline, ClientFigures& figures) {
  std::string buffer;
  buffer.reserve(65536);
  figures.latenciesNs.reserve(65536);
  ready.arrive_and_wait();
  while (Clock::now() < deadline) {
    int status = 0;
    const std::optional<std::int64_t> latency = oneRequest(address, request, buffer, status);
    if (!latency) {
      ++figures.errors;
      continue;
    }
    figures.latenciesNs.push_back(*latency);
    if (status < 200 || status > 299) ++figures.non2xx;
  }
  figures.finished = Clock::now();
}

// The nearest-rank percentile of sorted values.
double percentileUs(const std::vector<std::int64_t>& sorted, double percent) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(percent / 100 * sorted.size()));
  return sorted[std::max<std::size_t>(rank, 1) - 1] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const std::string request = requestText(options);
  if (options.printRequest) {
    std::fwrite(request.data(), 1, request.size(), stdout);
    return 0;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
      rc != 0) {
    std::fprintf(stderr, "probe: %s:%s: %s\n", options.host.c_str(), options.port.c_str(),
                 ::gai_strerror(rc));
    return 1;
  }

  std::vector<ClientFigures> figures(static_cast<std::size_t>(options.clients));
  std::vector<std::thread> threads;
  // All clients start together, once every thread exists; the main thread sets the deadline.
  std::latch ready(options.clients + 1);
  Clock::time_point deadline;
  for (auto& f : figures) {
    threads.emplace_back(runClient, std::cref(*found), std::string_view(request), std::ref(ready),
                         std::ref(deadline), std::ref(f));
  }
  const Clock::time_point start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.seconds));
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  ::freeaddrinfo(found);

  std::vector<std::int64_t> all;
  std::uint64_t errors = 0;
  std::uint64_t non2xx = 0;
  Clock::time_point finished = start;
  for (const auto& f : figures) {
    all.insert(all.end(), f.latenciesNs.begin(), f.latenciesNs.end());
    errors += f.errors;
    non2xx += f.non2xx;
    finished = std::max(finished, f.finished);
  }
  std::sort(all.begin(), all.end());
  const double elapsed = std::chrono::duration<double>(finished - start).count();
  const double meanUs =
      all.empty() ? 0 : std::accumulate(all.begin(), all.end(), 0.0) / all.size() / 1000.0;
  std::printf(
      "requests=%zu errors=%llu non2xx=%llu seconds=%.3f rate=%.1f mean_us=%.1f p50_us=%.1f "
      "p90_us=%.1f p99_us=%.1f max_us=%.1f\n",
      all.size(), static_cast<unsigned long long>(errors), static_cast<unsigned long long>(non2xx),
      elapsed, all.size() / elapsed, meanUs, percentileUs(all, 50), percentileUs(all, 90),
      percentileUs(all, 99), percentileUs(all, 100));
  return all.empty() ? 1 : 0;
}

// One connection, without a socket: any bytes, arriving in any pieces, fed to httpConnection
// the way a session feeds it. Every answer must be a well-formed HTTP response.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "check.hpp"
#include "http/connection.hpp"

namespace {

constexpr std::string_view reportBody = "{\"status\":\"fine\"}\n";

struct routed {
  routeTable table;
  std::deque<std::string> methods;  // of the requests the route answered, oldest first
};

routed& route() {
  static routed r;
  static const bool registered = [] {
    r.table.handle("/health_check", [](const httpRequest& request, httpResponse& response) {
      r.methods.emplace_back(request.method);
      response.contentType = "application/json";
      response.body = reportBody;
    });
    return true;
  }();
  (void)registered;
  return r;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

struct checkedResponse {
  int status = 0;
  bool close = false;
  bool json = false;
  bool interim = false;  // a 100 (Continue) before the final answer
};

// Reads one response from the front of stream and removes it. HEAD answers carry a
// Content-Length but no body; those of the route are known from its list of methods, the
// others (not found, redirects) are told apart by what follows them.
checkedResponse takeResponse(std::string_view& stream) {
  const std::string_view whole = stream;
  const std::size_t headEnd = stream.find("\r\n\r\n");
  require(headEnd != std::string_view::npos, "a response has a whole head", whole);
  std::string_view head = stream.substr(0, headEnd + 2);
  stream.remove_prefix(headEnd + 4);

  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);
  require(statusLine.size() > 13 &&
              (statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 ")),
          "a status line starts with the version", statusLine);
  checkedResponse r;
  for (std::size_t i = 9; i < 12; ++i) {
    require(statusLine[i] >= '0' && statusLine[i] <= '9', "a status is three digits", statusLine);
    r.status = r.status * 10 + (statusLine[i] - '0');
  }
  require(statusLine[12] == ' ', "a status is followed by a space", statusLine);
  for (const char c : statusLine) {
    require(c >= 0x20 && c < 0x7F, "a status line is printable", statusLine);
  }
  if (r.status == 100) {
    require(statusLine == "HTTP/1.1 100 Continue" && head.empty(),
            "an interim answer is a bare 100 Continue", whole.substr(0, headEnd));
    r.interim = true;
    return r;
  }

  int lengths = 0;
  std::size_t length = 0;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = field.find(": ");
    require(colon != std::string_view::npos && colon > 0, "a header is name: value", field);
    for (const char c : field.substr(0, colon)) {
      require(isTokenChar(c), "a header name is a token", field);
    }
    const std::string_view value = field.substr(colon + 2);
    for (const char c : value) {
      require(c >= 0x20 && c < 0x7F, "a header value is printable, without CR or LF", field);
    }
    const std::string_view name = field.substr(0, colon);
    if (name == "Location") {
      require(isVisibleAscii(value), "a Location holds only visible ASCII", value);
    } else if (name == "Content-Length") {
      ++lengths;
      require(!value.empty() && value.size() < 10, "a Content-Length is a small number", value);
      for (const char c : value) {
        require(c >= '0' && c <= '9', "a Content-Length is digits", value);
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
    } else if (name == "Connection") {
      require(value == "close" || value == "keep-alive", "Connection is close or keep-alive",
              value);
      r.close = value == "close";
    } else if (name == "Content-Type") {
      r.json = value == "application/json";
    }
  }
  require(lengths == 1, "a response has one Content-Length", whole.substr(0, headEnd));

  bool hasBody = true;
  if (r.json) {
    auto& methods = route().methods;
    require(!methods.empty(), "a report answers a routed request");
    hasBody = methods.front() != "HEAD";
    methods.pop_front();
  } else if (length > 0 && (stream.empty() || stream.starts_with("HTTP/1."))) {
    hasBody = false;  // the answer to a HEAD request: no body follows
  }
  if (hasBody) {
    require(stream.size() >= length, "the body is as long as its Content-Length", whole);
    if (r.json) {
      require(stream.substr(0, length) == reportBody, "the report body is the route's", whole);
    }
    stream.remove_prefix(length);
  }
  if (r.status == 400 || r.status == 431 || r.status == 505) {
    require(r.close, "a refused request closes the connection", whole.substr(0, headEnd));
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Small limits reach every boundary with short inputs.
  httpLimits limits;
  limits.headerBytes = provider.ConsumeIntegralInRange<std::size_t>(16, 2048);
  limits.drainBytes = provider.ConsumeIntegralInRange<std::size_t>(0, 2048);
  limits.outputBytes = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
  limits.answersPerTurn = provider.ConsumeIntegralInRange<std::size_t>(1, 16);
  const std::size_t maxPending = limits.maxPendingInput();

  route().methods.clear();
  httpConnection connection(route().table, limits);
  std::string pending;
  std::string output;
  bool closed = false;
  while (!closed) {
    const bool moreToCome = provider.remaining_bytes() > 0;
    if (moreToCome) {
      const auto piece = provider.ConsumeIntegralInRange<std::size_t>(1, 512);
      pending += provider.ConsumeBytesAsString(piece);
    }
    // Feed until the connection wants more bytes, the way a session does after each read.
    for (;;) {
      std::string out;
      const std::size_t used = connection.feed(pending, out);
      require(used <= pending.size(), "feed uses no more than it is given");
      pending.erase(0, used);
      output += out;
      if (connection.closing()) {
        closed = true;
        break;
      }
      if (out.empty()) break;
    }
    if (!moreToCome) break;
    if (pending.size() >= maxPending) break;  // a session closes a connection whose input piles up
  }

  if (closed) {
    // Nothing more is read or answered once the connection is closing.
    std::string out;
    require(
        connection.feed("GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n", out) == 0 && out.empty(),
        "a closing connection takes nothing more");
  }

  std::string_view stream = output;
  checkedResponse last;
  while (!stream.empty()) {
    require(!last.close, "nothing follows an answer that closes the connection", output);
    const bool afterInterim = last.interim;
    last = takeResponse(stream);
    require(!(afterInterim && last.interim), "a final answer follows a 100 Continue", output);
  }
  require(!closed || last.close, "a closing connection says so in its last answer", output);
  require(route().methods.empty(), "every routed request got its answer");
  return 0;
}

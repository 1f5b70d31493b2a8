#include "http/connection.hpp"

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "memory/memory_policy.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

namespace http = boost::beast::http;
using boost::system::error_code;
using beastView = boost::beast::string_view;

namespace {

// What the connection keeps of the request being read. Lives as long as the connection so
// that its strings keep their capacity from one request to the next.
struct messageInfo {
  std::string method;
  std::string target;
  int version = 11;
  int hostFields = 0;
  bool transferEncoding = false;
  bool expectContinue = false;  // the client waits for a 100 (Continue) before the body
  int rejectStatus = 0;         // set when the request is refused before it is routed
  std::size_t headerBytes = 0;  // of the request line and header fields, however they arrived
  std::size_t emptyLines = 0;   // CRLFs skipped before the request line
  std::uint64_t chunkedBytes = 0;
  std::uint64_t drainLimit = 0;

  // Back to what is known before a request's first byte; the strings keep their capacity.
  void startRequest(const httpLimits& limits) {
    method.clear();
    target.clear();
    version = 11;
    hostFields = 0;
    transferEncoding = false;
    expectContinue = false;
    rejectStatus = 0;
    headerBytes = 0;
    emptyLines = 0;
    chunkedBytes = 0;
    drainLimit = limits.drainBytes;
  }
};

// Reads the request line and the few header fields routing needs; the body is counted and
// dropped, never stored.
class requestParser final : public http::basic_parser<true> {
 public:
  requestParser(messageInfo& state, const httpLimits& limits) : info(state) {
    header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    body_limit(boost::none);
  }

  messageInfo& info;

 private:
  void on_request_impl(http::verb verb, beastView method, beastView target, int version,
                       error_code& ec) override {
    info.method.assign(method.data(), method.size());
    info.target.assign(target.data(), target.size());
    info.version = version;  // the parser itself refuses anything but HTTP/1.0 and 1.1
    // A 2xx to CONNECT would tell the client that a tunnel is open (RFC 9110 9.3.6); there is
    // no tunnel to offer, whatever the target.
    if (verb == http::verb::connect) {
      info.rejectStatus = 400;
      ec = http::error::bad_method;
    }
  }

  void on_response_impl(int, beastView, int, error_code&) override {}

  void on_field_impl(http::field name, beastView, beastView value, error_code&) override {
    if (name == http::field::host) ++info.hostFields;
    if (name == http::field::transfer_encoding) info.transferEncoding = true;
    // An HTTP/1.0 client cannot expect an interim answer: its expectation is ignored.
    if (name == http::field::expect && info.version >= 11 &&
        equalsIgnoringAsciiCase(std::string_view(value.data(), value.size()), "100-continue")) {
      info.expectContinue = true;
    }
  }

  void on_header_impl(error_code& ec) override {
    // HTTP/1.1 needs exactly one Host; two are never acceptable.
    const bool hostMissing = info.version >= 11 && info.hostFields == 0;
    // A transfer coding other than a final "chunked" leaves the body's end unknown; reading
    // on would take body bytes for the next request.
    const bool unknownFraming = info.transferEncoding && !chunked();
    if (hostMissing || info.hostFields > 1 || unknownFraming) {
      info.rejectStatus = 400;
      ec = http::error::bad_field;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beastView body, error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t, beastView, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beastView body, error_code& ec) override {
    info.chunkedBytes += body.size();
    if (info.chunkedBytes > info.drainLimit) ec = http::error::body_limit;
    return body.size();
  }

  void on_finish_impl(error_code&) override {}
};

// Where a request line's HTTP-version sits when it has the form "HTTP/" DIGIT "." DIGIT. The
// parser takes only HTTP/1.0 and 1.1, and reports any other version as malformed as soon as the
// version's eight bytes are in: whether or not the line's end, or the rest of the header, has
// arrived behind it.
struct versionInLine {
  int major = 0;
  int minor = 0;
  std::size_t minorAt = 0;  // offset of the minor digit in the input
  std::size_t lineEnd = 0;  // offset just past the line's CRLF; 0 while that has not all arrived
};

// The version of the request line at the start of input, which may end anywhere after the
// version; nullopt when there is no such version or something other than CRLF follows it.
std::optional<versionInLine> requestLineVersion(std::string_view input) {
  const std::size_t lineFeed = input.find('\n');
  const bool lineEnded = lineFeed != std::string_view::npos;
  const std::string_view line = input.substr(0, lineFeed);
  // Neither the method nor the target holds a space, so the version follows the second one.
  const std::size_t methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos) return std::nullopt;
  const std::size_t targetEnd = line.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) return std::nullopt;
  std::string_view version = line.substr(targetEnd + 1);
  if (version.ends_with('\r')) {
    version.remove_suffix(1);
  } else if (lineEnded) {
    return std::nullopt;  // a line feed without its carriage return
  }
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return std::nullopt;
  }
  return versionInLine{version[5] - '0', version[7] - '0', targetEnd + 1 + 7,
                       lineEnded ? lineFeed + 1 : 0};
}

}  // namespace

// The parser reads one message; the next one is constructed in place over the same info.
struct httpConnection::parserSlot {
  messageInfo info;
  std::optional<requestParser> parser;

  // The one reset of everything that belongs to a single request: the info, and a fresh parser
  // over it.
  void startRequest(const httpLimits& limits) {
    info.startRequest(limits);
    parser.emplace(info, limits);
  }

  // Gives the parser what it can take of rest; returns how much it used.
  std::size_t put(std::string_view rest, const httpLimits& limits, error_code& ec);

  // Lives as long as its connection, so it lives with the connection's other memory.
  static void* operator new(std::size_t bytes) { return allocateConnectionMemory(bytes); }
  static void operator delete(void* slot, std::size_t bytes) noexcept {
    freeConnectionMemory(slot, bytes);
  }
};

httpConnection::httpConnection(const routeTable& routes, httpLimits limits,
                               readingAdmission admission)
    : routes_(routes),
      limits_(limits),
      admission_(std::move(admission)),
      slot_(std::make_unique<parserSlot>()) {}

httpConnection::~httpConnection() = default;

bool httpConnection::betweenRequests() const {
  if (waiting_) return false;
  if (!slot_->parser || slot_->parser->is_done()) return true;
  return slot_->info.headerBytes == 0 && slot_->info.emptyLines == 0;
}

std::size_t httpConnection::feed(std::string_view input, std::string& out) {
  std::size_t used = 0;
  std::size_t answers = 0;
  if (waiting_) {
    if (!answer(out, *waiting_)) return 0;
    ++answers;
  }
  while (!closing_ && out.size() < limits_.outputBytes && answers < limits_.answersPerTurn) {
    if (!slot_->parser || slot_->parser->is_done()) slot_->startRequest(limits_);
    const std::string_view rest = input.substr(used);
    const bool inHeader = !slot_->parser->is_header_done();
    if (inHeader && slot_->info.headerBytes == 0 && rest.starts_with('\r')) {
      // Nothing of the request yet: an empty line before it is skipped, a few at most.
      if (rest.size() < 2) break;  // its line feed is still to come
      if (rest[1] == '\n' && slot_->info.emptyLines < limits_.emptyLinesBeforeRequest) {
        used += 2;
        ++slot_->info.emptyLines;
        continue;
      }
    }
    if (inHeader) {
      // The parser takes complete fields as they arrive and applies its limit only to what it
      // has not taken yet; the limit is for the whole block, so it gets what is left of it.
      if (slot_->info.headerBytes >= limits_.headerBytes) {
        answerError(out, 431);
        break;
      }
      slot_->parser->header_limit(
          static_cast<std::uint32_t>(limits_.headerBytes - slot_->info.headerBytes));
    }
    error_code ec;
    const std::size_t n = slot_->put(rest, limits_, ec);
    requestParser& parser = *slot_->parser;  // put may have started it over
    used += n;
    if (inHeader) parser.info.headerBytes += n;
    if (ec == http::error::need_more) {
      // A chunk line or a trailer section is only taken whole; one longer than a header block
      // may be is refused rather than waited for.
      if (!inHeader && rest.size() - n >= limits_.headerBytes) answerError(out, 400);
      break;
    }
    if (ec) {
      if (ec == http::error::body_limit && parser.is_header_done()) {
        answer(out, true);  // a chunked body too long to drain
      } else if (parser.info.rejectStatus != 0) {
        answerError(out, parser.info.rejectStatus);
      } else {
        answerError(out, ec == http::error::header_limit ? 431 : 400);
      }
      break;
    }
    if (parser.is_header_done() && !parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > limits_.drainBytes) {
        answer(out, true);  // not worth reading: answer, then close
        break;
      }
      // RFC 9110 §10.1.1: a client that expects 100-continue waits for it before it sends
      // the body, so it gets one at once, unless the body has started arriving anyway.
      if (parser.info.expectContinue && used == input.size()) {
        out += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      parser.info.expectContinue = false;
    }
    if (parser.is_done()) {
      if (!answer(out, !parser.keep_alive())) break;
      ++answers;
      continue;
    }
    if (n == 0) break;
  }
  return used;
}

std::size_t httpConnection::parserSlot::put(std::string_view rest, const httpLimits& limits,
                                            error_code& ec) {
  const std::size_t n = parser->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
  if (ec != http::error::bad_version) return n;
  // Nothing of the request is taken yet: the parser refuses a version in the request line, which
  // it reads as soon as the version is in, however much of the header is still to come.
  const auto version = requestLineVersion(rest);
  if (!version || version->major == 0 || (version->major == 1 && version->minor <= 1)) return n;
  if (version->lineEnd == 0) {
    // Only the line's end is missing: the version is judged once it is in, by a fresh parser
    // given the line again.
    startRequest(limits);
    ec = http::error::need_more;
    return 0;
  }
  if (version->major > 1) {
    info.rejectStatus = 505;  // another major version of HTTP: not spoken here
    return n;
  }
  // RFC 9112 §2.3: a later HTTP/1 minor version is read, and answered, as HTTP/1.1. A fresh
  // parser takes the request line with the minor digit changed to 1, then the client's own bytes
  // from the header fields on, as they arrive.
  std::string line(rest.substr(0, version->lineEnd));
  line[version->minorAt] = '1';
  startRequest(limits);
  const std::size_t taken = parser->put(boost::asio::const_buffer(line.data(), line.size()), ec);
  if (ec != http::error::need_more || taken != line.size() || taken == rest.size()) return taken;
  // The line counts against the header limit as the fields do.
  parser->header_limit(static_cast<std::uint32_t>(limits.headerBytes - taken));
  const std::string_view fields = rest.substr(taken);
  return taken + parser->put(boost::asio::const_buffer(fields.data(), fields.size()), ec);
}

bool httpConnection::answer(std::string& out, bool close) {
  const messageInfo& info = slot_->info;
  if (!dispatch(routes_, limits_, info.method, info.target, info.version, response_, decodedPath_,
                &admission_)) {
    waiting_ = close;
    return false;
  }
  waiting_.reset();
  // A target that cannot be understood makes the rest of the stream suspect too, and so does
  // a transfer coding in HTTP/1.0, which had none (RFC 9112 6.1).
  close = close || response_.status == 400 || (info.version == 10 && info.transferEncoding);
  appendResponse(out, response_, info.version, info.method == "HEAD", !close);
  closing_ = close;
  releaseLargeBuffers();
  return true;
}

void httpConnection::releaseLargeBuffers() {
  // Strings keep their capacity from one request to the next, which saves allocations for
  // ordinary requests; what one large request grew is given back, so that an idle connection
  // costs the same whatever it sent before.
  constexpr std::size_t keep = 4 * 1024;
  for (std::string* text : {&slot_->info.method, &slot_->info.target, &decodedPath_,
                            &response_.location, &response_.body}) {
    if (text->capacity() > keep) std::string().swap(*text);
  }
}

void httpConnection::releaseAnswerBuffers() {
  for (std::string* text : {&decodedPath_, &response_.location, &response_.body}) {
    std::string().swap(*text);
  }
}

void httpConnection::answerError(std::string& out, int status) {
  setErrorResponse(response_, status);
  appendResponse(out, response_, 11, false, false);
  closing_ = true;
  releaseLargeBuffers();
}

void appendResponse(std::string& out, const httpResponse& response, int version, bool headOnly,
                    bool keepAlive) {
  // Room for the whole answer at once: the head's fixed fields take under 200 bytes.
  constexpr std::size_t fixedHeadBytes = 256;
  out.reserve(out.size() + fixedHeadBytes + response.contentType.size() + response.location.size() +
              (headOnly ? 0 : response.body.size()));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendDecimal(out, static_cast<std::uint64_t>(response.status));
  out += ' ';
  out += statusText(response.status);
  out += "\r\n";
  if (!response.contentType.empty()) {
    out += "Content-Type: ";
    out += response.contentType;
    out += "\r\n";
  }
  if (!response.location.empty()) {
    out += "Location: ";
    out += response.location;
    out += "\r\n";
  }
  if (response.noSniff) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Date: ";
  out += httpDateNow();
  out += "\r\nContent-Length: ";
  appendDecimal(out, response.body.size());
  out += "\r\n";
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!headOnly) out += response.body;
}

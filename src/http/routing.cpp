/*
 * Turns a raw request target into a filled httpResponse. dispatch() drives the rest: splitTarget()
 * cuts the target into views, percentDecode() writes the path into the caller's buffer, and
 * isCleanPath() decides between a redirect built from cleanPath() and an exact lookup in the
 * routeTable. The query stays raw throughout. The request handed to a handler holds views into the
 * target and the decode buffer, so both must stay unchanged until the handler returns. The table
 * takes no lock, so registering must not overlap with lookups.
 */
#include "http/routing.hpp"

#include "base/text.hpp"

void httpResponse::reset() {
  status = 200;
  contentType = {};
  noSniff = false;
  location.clear();
  body.clear();
}

// Registering a pattern again replaces its handler and cost in place, so patterns stay unique and
// find() can stop at its first match.
void routeTable::handle(std::string pattern, routeHandler handler, routeCost cost) {
  for (auto& existing : routes_) {
    if (existing.pattern == pattern) {
      existing.handler = std::move(handler);
      existing.cost = cost;
      return;
    }
  }
  routes_.push_back({std::move(pattern), std::move(handler), cost});
}

// Compares whole strings, so "/a" does not match "/a/". The pointer leads into routes_: a later
// handle() that adds a route may move the entries and leave it dangling.
const routeEntry* routeTable::find(std::string_view path) const {
  for (const auto& existing : routes_) {
    if (existing.pattern == path) return &existing;
  }
  return nullptr;
}

routeTable& defaultRoutes() {
  static routeTable routes;
  return routes;
}

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

constexpr char hexDigits[] = "0123456789ABCDEF";

// Takes an unsigned char because a negative char would index outside hexDigits. 0xE9 gives digits
// 14 and 9, hence "%E9".
void appendPercentEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(hexDigits[c >> 4]);
  out.push_back(hexDigits[c & 15]);
}

// Query text copied into a Location: already escaped by the client, but anything that is not
// printable ASCII is escaped again so that no such byte reaches a header.
void appendSafeQuery(std::string& out, std::string_view query) {
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' passes through, so an escape the client sent, such as "%20", does not become "%2520".
    if (c <= 0x20 || c >= 0x7F) {
      appendPercentEscaped(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A literal, because httpResponse keeps a view of its content type and does not own the text.
constexpr std::string_view textPlain = "text/plain; charset=utf-8";

}  // namespace

bool splitTarget(std::string_view target, targetParts& parts) {
  if (startsWithIgnoringCase(target, "http://") || startsWithIgnoringCase(target, "https://")) {
    // Absolute form: drop the scheme and the authority; an empty path stays empty.
    const std::size_t authority = target.find("//") + 2;
    const std::size_t pathStart = target.find_first_of("/?", authority);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  } else if (target.empty() || target.front() != '/') {
    return false;
  }
  const std::size_t question = target.find('?');
  // Without a '?', question is npos and the path is the whole target. The first '?' splits, so
  // "/a?b?c" has the query "b?c".
  parts.path = target.substr(0, question);
  parts.query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  return true;
}

// Decodes in one pass: "%2541" becomes "%41", not "A". '+' is kept as it is. On failure out holds
// the part decoded so far.
bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The second digit sits at i + 2 and must exist: "%4" fails with 2 >= 2, while "%41" passes
    // and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return false;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Must agree with cleanPath(): refusing a path that cleanPath() returns unchanged would redirect a
// client to the same address again and again.
bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Each element between slashes must be neither empty (a doubled slash) nor "." nor "..";
  // only the last may be empty, which is a trailing slash.
  std::size_t start = 1;
  // start may equal the size for one last, empty element. In "/a/" it goes from 1 to 3, the size,
  // and that trailing slash is accepted; in "/a//b" the empty element ends at 3, short of 5, and
  // is refused.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view element = path.substr(start, end - start);
    if (element == "." || element == ".." || (element.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}

// "/a/./b//../c/" becomes "/a/c/". As empty elements are dropped, the result cannot start with
// "//", which a client would read in a Location as the start of a host name.
std::string cleanPath(std::string_view path) {
  // Elements are resolved on a stack of (start, length) views into path.
  std::vector<std::string_view> elements;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view element = path.substr(i, end - i);
    if (element == "..") {
      // At the root ".." has nothing to remove and is ignored: "/../a" gives "/a".
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    i = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (const auto element : elements) clean.append("/").append(element);
  if (clean.empty()) clean = "/";
  // The root already ends in a slash, so "/a/../" stays "/" and does not become "//".
  if (!path.empty() && path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// '?' and '%' are escaped too: a decoded '?' left bare would start the query, and a bare '%' would
// be decoded again.
void appendEscapedPath(std::string& out, std::string_view path) {
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    const bool allowed =
        unreserved || std::string_view("$&+,/:;=@").find(ch) != std::string_view::npos;
    if (allowed) {
      out.push_back(ch);
    } else {
      appendPercentEscaped(out, c);
    }
  }
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

void setErrorResponse(httpResponse& response, int status) {
  // Drops what was built before the error, such as the Location of a redirect that turned out too
  // long.
  response.reset();
  response.status = status;
  response.contentType = textPlain;
  response.noSniff = true;
  response.body.append(std::to_string(status)).append(" ").append(statusText(status));
}

bool dispatch(const routeTable& routes, const httpLimits& limits, std::string_view method,
              std::string_view target, int version, httpResponse& response, std::string& decoded,
              const readingAdmission* admission) {
  response.reset();
  if (target == "*") {
    // "OPTIONS *" asks about the server itself: nothing to say beyond a plain 200.
    if (method != "OPTIONS") setErrorResponse(response, 400);
    return true;
  }
  targetParts parts;
  if (!splitTarget(target, parts) || !percentDecode(parts.path, decoded)) {
    setErrorResponse(response, 400);
    return true;
  }
  const httpRequest request{method, target, decoded, parts.query, version};

  // The check runs on the decoded path, so escaped slashes and dots count: "/a%2F..%2Fb" is seen
  // as "/a/../b" and redirected to "/b".
  if (!isCleanPath(decoded)) {
    const std::string clean = cleanPath(decoded);
    response.status = 301;
    appendEscapedPath(response.location, clean);
    if (!parts.query.empty()) {
      response.location.push_back('?');
      appendSafeQuery(response.location, parts.query);
    }
    if (response.location.size() > limits.locationBytes) {
      setErrorResponse(response, 414);
      return true;
    }
    if (method == "GET" || method == "HEAD") {
      response.contentType = "text/html; charset=utf-8";
      response.body = "<a href=\"";
      // The location is percent-escaped but its query may still hold '"' or '&'; a bare quote
      // would end the href.
      appendHtmlEscaped(response.body, response.location);
      response.body += "\">Moved Permanently</a>.\n\n";
    }
    return true;
  }

  if (const routeEntry* found = routes.find(request.path)) {
    const bool admitted =
        found->cost == routeCost::readsHost && admission != nullptr && admission->enter;
    // Asked before the handler runs, so a request that has to wait can be dispatched again from
    // the start without its handler having run.
    if (admitted && !admission->enter()) return false;
    found->handler(request, response);
    // Not reached when the handler throws; httpSession::close() gives back a place that is still
    // held.
    if (admitted) admission->leave();
    return true;
  }
  response.status = 404;
  response.contentType = textPlain;
  response.noSniff = true;
  response.body = "404 page not found\n";
  return true;
}

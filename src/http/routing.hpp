#pragma once

// Request routing, independent of sockets: the request target is split and percent-decoded,
// an unclean path is redirected to its clean form, and only an exact path matches a route.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/limits.hpp"

struct httpRequest {
  std::string_view method;  // as sent, e.g. "GET"
  std::string_view target;  // the raw request-target
  std::string_view path;    // the percent-decoded path
  std::string_view query;   // the raw query, without '?'
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
};

struct httpResponse {
  int status = 200;
  std::string_view contentType;  // empty: no Content-Type header
  bool noSniff = false;          // adds X-Content-Type-Options: nosniff
  std::string location;          // empty: no Location header
  std::string body;

  // Back to a fresh 200 with no headers and no body; keeps the buffers' capacity.
  void reset();
};

using routeHandler = std::function<void(const httpRequest&, httpResponse&)>;

// Whether a route's handler reads the host, which takes long when the system is slow to answer:
// such requests are let in through the connection's readingAdmission.
enum class routeCost { quick, readsHost };

struct routeEntry {
  std::string pattern;
  routeHandler handler;
  routeCost cost = routeCost::quick;
};

class routeTable {
 public:
  void handle(std::string pattern, routeHandler handler, routeCost cost = routeCost::quick);
  // The route registered for exactly this path, or nullptr.
  const routeEntry* find(std::string_view path) const;

 private:
  std::vector<routeEntry> routes_;
};

// Lets a request whose route reads the host in (enter() true), or makes it wait (false): its
// connection is then fed again once it may go on. Every enter() that returned true is followed
// by leave(). Empty, every request is let in. (Functions rather than a virtual interface: the
// first check UndefinedBehaviorSanitizer makes of a virtual call needs a free descriptor, and a
// report may first be asked for while descriptors are short: docs/robustness.md.)
struct readingAdmission {
  std::function<bool()> enter;
  std::function<void()> leave;
};

// The process-wide route table that the server dispatches on.
routeTable& defaultRoutes();

// The path and query of a request-target: origin form ("/p?q") or absolute form
// ("http://host/p?q"). False for anything else.
struct targetParts {
  std::string_view path;
  std::string_view query;
};
bool splitTarget(std::string_view target, targetParts& parts);

// Percent-decodes a path into out. False when an escape is not '%' and two hex digits.
bool percentDecode(std::string_view text, std::string& out);

// True when cleanPath would return the path unchanged (checked without allocating).
bool isCleanPath(std::string_view path);

// The clean form of a path: rooted, no empty, "." or ".." elements; a trailing slash is kept.
std::string cleanPath(std::string_view path);

// Appends a decoded path escaped for use in a URL: unreserved characters and "$&+,/:;=@"
// stay as they are, every other byte becomes %XX. The result holds no control bytes.
void appendEscapedPath(std::string& out, std::string_view path);

// Answers a request whose method, target and version were parsed: routes it, or fills the
// redirect, not-found or bad-request answer; a redirect longer than limits.locationBytes is
// answered 414. decoded is scratch space for the decoded path. False, with nothing answered,
// when the request's route reads the host and admission makes it wait; without an admission
// every request is let in.
bool dispatch(const routeTable& routes, const httpLimits& limits, std::string_view method,
              std::string_view target, int version, httpResponse& response, std::string& decoded,
              const readingAdmission* admission = nullptr);

// Fills a plain-text error answer such as 400 "Bad Request".
void setErrorResponse(httpResponse& response, int status);

std::string_view statusText(int status);

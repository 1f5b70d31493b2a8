// Request routing: any bytes as a request-target, through target splitting, percent-decoding,
// path cleaning, escaping and dispatch.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/limits.hpp"
#include "http/routing.hpp"

namespace {

constexpr std::string_view reportBody = "{\"status\":\"fine\"}\n";
// Used both for dispatch and for the bound in checkDispatch, so the 414 check measures against the
// limit that was really applied.
constexpr httpLimits limits;

// The table is built on the first call and then only read, so inputs share it without affecting
// one another.
const routeTable& routes() {
  static const routeTable table = [] {
    routeTable t;
    t.handle("/health_check", [](const httpRequest& request, httpResponse& response) {
      require(request.path == "/health_check", "the route sees its own path", request.path);
      response.contentType = "application/json";
      response.body = reportBody;
    });
    return t;
  }();
  return table;
}

// Takes raw targets as well as decoded paths, so nothing may be assumed about the bytes, not even
// a leading slash.
void checkPathFunctions(std::string_view decoded) {
  const std::string clean = cleanPath(decoded);
  require(isCleanPath(clean), "cleanPath gives a clean path", clean);
  require(cleanPath(clean) == clean, "cleanPath is idempotent", clean);
  // Ties the two functions in both directions: a path is clean exactly when cleaning leaves it
  // unchanged.
  require(isCleanPath(decoded) == (clean == decoded), "isCleanPath agrees with cleanPath", decoded);

  std::string escaped;
  appendEscapedPath(escaped, clean);
  require(isVisibleAscii(escaped), "an escaped path holds only visible ASCII", escaped);
  std::string back;
  require(percentDecode(escaped, back) && back == clean, "escaping decodes back", escaped);
}

void checkDispatch(std::string_view method, std::string_view target) {
  httpResponse response;
  std::string scratch;
  dispatch(routes(), limits, method, target, 11, response, scratch);
  switch (response.status) {
    case 200:
    case 301:
    case 400:
    case 404:
      break;
    case 414:
      // Escaping at most triples a byte: only a long target can make an over-long Location.
      require(target.size() * 3 >= limits.locationBytes, "414 only for a long target", target);
      break;
    default:
      require(false, "dispatch answers 200, 301, 400, 404 or 414", target);
  }
  require(isVisibleAscii(response.location), "a Location holds only visible ASCII",
          response.location);
  require(response.status == 301 || response.location.empty(), "only a redirect has a Location");
  if (response.status != 301) return;

  // The redirect leads to a clean path that is answered without a second redirect.
  require(response.location.front() == '/', "a Location is a rooted path", response.location);
  // A fresh response, so the status and Location of the redirect cannot pass for those of the
  // second answer.
  httpResponse next;
  dispatch(routes(), limits, method, response.location, 11, next, scratch);
  require(next.status == 200 || next.status == 404, "a redirect's target is answered",
          response.location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the method, so an empty input has nothing to offer.
  if (size == 0) return 0;
  static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "OPTIONS"};
  // The divisor must equal the number of methods: byte 5 gives index 1, HEAD.
  const std::string_view method = methods[data[0] % 4];
  // Views the fuzzer's own buffer without copying. A one-byte input gives an empty target.
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  checkPathFunctions(target);  // the path functions take any bytes, not only decoded paths

  targetParts parts;
  if (splitTarget(target, parts)) {
    require(parts.path.empty() || parts.path.front() == '/', "a split path is rooted or empty",
            target);
    require(parts.path.find('?') == std::string_view::npos, "a split path holds no query", target);
    std::string decoded;
    // A path with a malformed escape has no decoded form to check and is passed over.
    if (percentDecode(parts.path, decoded)) checkPathFunctions(decoded);
  }
  // Dispatch gets the target as it came, even when it did not split or decode, so its refusals are
  // exercised too.
  checkDispatch(method, target);
  return 0;
}

/*
 * Checks how a request target turns into an answer, first through the string helpers alone and
 * then through dispatch as a whole. The helper tests fix how a target is split, decoded, cleaned
 * and escaped again. The fixture tests send targets through a table with one route and look at the
 * status, Location and body, and at what the handler saw. The last test builds its own table,
 * because it also passes admission functions, which the fixture's run leaves out.
 */
#include <gtest/gtest.h>

#include "http/limits.hpp"
#include "http/routing.hpp"

TEST(HttpRouting, CleanPath) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"/health_check", "/health_check"},
      {"//health_check", "/health_check"},
      {"/a/./b", "/a/b"},
      {"/a/../health_check", "/health_check"},
      {"/../..", "/"},
      {"", "/"},
      {"health_check", "/health_check"},
      {"/health_check/", "/health_check/"},
      {"/a//b//", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/.", "/"},
  };
  // Each row checks both functions: a path counts as clean exactly when cleaning leaves it
  // unchanged, so "/health_check/" is clean with its trailing slash, while "" is not, since it
  // becomes "/".
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(isCleanPath(c.path), std::string(c.path) == c.clean) << c.path;
  }
}

TEST(HttpRouting, PercentDecode) {
  std::string out;
  EXPECT_TRUE(percentDecode("/health%5Fcheck", out));
  EXPECT_EQ(out, "/health_check");
  EXPECT_TRUE(percentDecode("/a%0d%0Ab%00", out));
  // The explicit length keeps the decoded NUL in the expected string; built from the literal
  // alone, it would end after the b.
  EXPECT_EQ(out, std::string("/a\r\nb\0", 6));
  // A plus sign stays a plus: it does not stand for a space here.
  EXPECT_TRUE(percentDecode("/a+b", out));
  EXPECT_EQ(out, "/a+b");
  // An escape cut short by the end of the input fails just like one with a digit that is not
  // hexadecimal.
  for (const char* bad : {"/%", "/%4", "/%zz", "/%4g", "/a%"}) {
    EXPECT_FALSE(percentDecode(bad, out)) << bad;
  }
}

TEST(HttpRouting, EscapedPathHoldsNoControlBytes) {
  std::string out;
  // The length of 24 counts the embedded NUL and what follows it. The input is taken as already
  // decoded, so its percent sign becomes %25, and ? and # are escaped lest they end the path.
  appendEscapedPath(out, std::string("/a b\r\nSet-Cookie:x\x7f\xff\0?#%", 24));
  EXPECT_EQ(out, "/a%20b%0D%0ASet-Cookie:x%7F%FF%00%3F%23%25");
}

TEST(HttpRouting, SplitTarget) {
  targetParts parts;
  ASSERT_TRUE(splitTarget("/health_check?x=1&y", parts));
  EXPECT_EQ(parts.path, "/health_check");
  EXPECT_EQ(parts.query, "x=1&y");
  ASSERT_TRUE(splitTarget("http://example.com:9632/health_check?q", parts));
  EXPECT_EQ(parts.path, "/health_check");
  EXPECT_EQ(parts.query, "q");
  // The scheme matches in any case, and an absolute target with nothing after the host gives an
  // empty path, which cleanPath would turn into "/".
  ASSERT_TRUE(splitTarget("HTTP://example.com", parts));
  EXPECT_EQ(parts.path, "");
  EXPECT_FALSE(splitTarget("health_check", parts));
  EXPECT_FALSE(splitTarget("", parts));
  EXPECT_FALSE(splitTarget("ftp://x/health_check", parts));
}

class Dispatch : public testing::Test {
 protected:
  Dispatch() {
    // Keeps its own copies of path and query, so that tests can look at them after run has
    // returned and its scratch string is gone.
    routes.handle("/health_check", [this](const httpRequest& request, httpResponse& response) {
      seenPath = std::string(request.path);
      seenQuery = std::string(request.query);
      response.contentType = "application/json";
      response.body = "{}\n";
    });
  }
  httpResponse run(std::string_view method, std::string_view target) {
    httpResponse response;
    std::string scratch;
    dispatch(routes, limits, method, target, 11, response, scratch);
    return response;
  }
  routeTable routes;
  httpLimits limits;
  std::string seenPath, seenQuery;
};

TEST_F(Dispatch, ExactPathAnyMethodQueryIgnored) {
  // BREW is no registered method: the route answers whatever method it is asked with.
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "BREW"}) {
    const auto response = run(method, "/health_check?verbose=1");
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.body, "{}\n");
  }
  EXPECT_EQ(seenQuery, "verbose=1");
  EXPECT_EQ(run("GET", "/health%5fcheck").status, 200);
  EXPECT_EQ(run("GET", "http://host/health_check").status, 200);
}

TEST_F(Dispatch, OtherPathsAreNotFound) {
  // The decoded NUL of "/health_check%00" stays part of the path, so the lookup fails instead of
  // matching the text before it. Case and a trailing slash count too.
  for (const char* target : {"/", "/health_check/", "/health_check/x", "/Health_check",
                             "/health_check%00", "/health_checkx"}) {
    const auto response = run("GET", target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
  }
}

// A redirect keeps the query and has a body for GET and HEAD but none for POST. Decoded CR and LF
// come out as %0D%0A, so a target cannot add a header line to the response.
TEST_F(Dispatch, UncleanPathsRedirectToEscapedCleanPath) {
  const struct {
    const char* method;
    const char* target;
    const char* location;
    bool body;
  } cases[] = {
      {"GET", "//health_check", "/health_check", true},
      {"HEAD", "/./health_check?a=b", "/health_check?a=b", true},
      {"POST", "/x/../health_check", "/health_check", false},
      {"GET", "//%0d%0aSet-Cookie:%20x", "/%0D%0ASet-Cookie:%20x", true},
      {"GET", "//a?\xff", "/a?%FF", true},
      {"GET", "//%3Cscript%3E", "/%3Cscript%3E", true},
  };
  for (const auto& c : cases) {
    const auto response = run(c.method, c.target);
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(response.location, c.location) << c.target;
    for (const char ch : response.location) {
      // Either bound shuts out bytes from 0x80 up: where char is signed they are negative and fail
      // the first, otherwise they fail the second.
      EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << c.target;
    }
    EXPECT_EQ(response.body.empty(), !c.body) << c.target;
    // Searching from index 1 skips the opening tag's own bracket, so the next one must start
    // "</a>": nothing from the target opened a tag. With an empty body both searches give npos and
    // agree.
    EXPECT_EQ(response.body.find('<', 1), response.body.find("</a>")) << response.body;
  }
}

TEST_F(Dispatch, BadTargetsAreBadRequests) {
  for (const char* target : {"/%zz", "/a%", "health_check", "*"}) {
    EXPECT_EQ(run("GET", target).status, 400) << target;
  }
  EXPECT_EQ(run("OPTIONS", "*").status, 200);
  // Still empty, so no handler ran for the bad targets, nor for "OPTIONS *", which succeeds
  // without a route.
  EXPECT_TRUE(seenPath.empty());
}

TEST_F(Dispatch, RedirectsAreBoundedByTheLocationLimit) {
  const std::size_t limit = limits.locationBytes;
  // The limit applies to the escaped Location, not to the target. For limit / 3 + 1 bytes of 0xff,
  // the escapes alone exceed it; limit - 1 letters and the leading slash fill it exactly. The
  // 20000 slashes collapse into one, leaving the 14 bytes of "/health_check/".
  const struct {
    std::string target;
    int status;
  } cases[] = {
      // Each byte of these grows to three in the Location, or five in the HTML body.
      {"//" + std::string(64 * 1024, '\xff'), 414},
      {"//?" + std::string(64 * 1024, '"'), 414},
      {"//" + std::string(limit / 3 + 1, '\xff'), 414},
      {"//" + std::string(limit - 1, 'a'), 301},  // exactly at the limit
      {"//" + std::string(limit / 3 - 1, '\xff'), 301},
      {"//health_check" + std::string(20000, '/'), 301},  // a long target, a short Location
  };
  for (const auto& c : cases) {
    const auto response = run("GET", c.target);
    EXPECT_EQ(response.status, c.status) << c.target.size();
    EXPECT_LE(response.location.size(), limit);
    // Five bytes of HTML for each byte of Location, and 64 for the markup around it.
    EXPECT_LE(response.body.size(), 5 * limit + 64);
    if (c.status == 414) {
      EXPECT_EQ(response.body, "414 URI Too Long");
      EXPECT_TRUE(response.location.empty());
    }
  }
}

TEST_F(Dispatch, TheLocationLimitIsTheOneGiven) {
  // run passes this member on each call, so the change holds for the requests below: 63 letters
  // and a slash make 64 bytes and pass, one letter more makes 65 and fails.
  limits.locationBytes = 64;
  EXPECT_EQ(run("GET", "//" + std::string(63, 'a')).status, 301);  // a Location of 64 bytes
  const auto response = run("GET", "//" + std::string(64, 'a'));
  EXPECT_EQ(response.status, 414);
  EXPECT_EQ(response.body, "414 URI Too Long");
}

namespace {

// Lets in what it is told to, and counts who asked and who left.
struct countingAdmission {
  bool open = false;
  int entered = 0;
  int refused = 0;
  int left = 0;
  // Both functions hold a pointer to this object, so it must outlive them; in return, a later
  // change to open takes effect without making them anew.
  readingAdmission functions() {
    return {[this] {
              (open ? entered : refused) += 1;
              return open;
            },
            [this] { ++left; }};
  }
};

}  // namespace

// Only a route that reads the host asks to be let in; refused, it answers nothing, and is asked
// again the next time; let in, it leaves once it has answered.
TEST(DispatchAdmission, OnlyRoutesThatReadTheHostWaitTheirTurn) {
  routeTable routes;
  int reports = 0;
  routes.handle(
      "/report",
      [&](const httpRequest&, httpResponse& response) {
        ++reports;
        response.body = "r";
      },
      routeCost::readsHost);
  routes.handle("/quick", [](const httpRequest&, httpResponse& response) { response.body = "q"; });
  countingAdmission admission;
  const readingAdmission functions = admission.functions();
  const httpLimits limits;
  std::string scratch;
  httpResponse response;

  // False means that no answer was given and the request has to be dispatched again later; the
  // handler has not run.
  EXPECT_FALSE(dispatch(routes, limits, "GET", "/report", 11, response, scratch, &functions));
  EXPECT_EQ(reports, 0);
  for (const char* target : {"/quick", "/missing", "//report"}) {
    EXPECT_TRUE(dispatch(routes, limits, "GET", target, 11, response, scratch, &functions))
        << target;
  }
  // Still the one refusal from the first call: the three targets since were answered with
  // admission closed and never asked for it.
  EXPECT_EQ(admission.refused, 1);  // a redirect to the report reads nothing either

  admission.open = true;
  EXPECT_TRUE(dispatch(routes, limits, "GET", "/report", 11, response, scratch, &functions));
  EXPECT_EQ(response.body, "r");
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(admission.entered, 1);
  // Entering and leaving balance, so the place is given back by the time dispatch returns.
  EXPECT_EQ(admission.left, 1);
}

/*
 * Feeds raw request bytes to httpConnection and checks the answers it writes, the bytes it takes
 * and whether it wants to close. The fixture's run plays the session: it hands over input in
 * pieces, offers unused bytes again and gathers the output, which splitResponses cuts into single
 * answers. handled counts calls of the one route, and closed holds the state after the last run.
 * Many tests put a valid request behind the one under test, since whether it is answered shows if
 * the connection went on at the right byte. Tests about single feed calls drive a connection
 * themselves.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "support/http_responses.hpp"

namespace {

class Connection : public testing::Test {
 protected:
  // The handler keeps a pointer to the fixture, which outlives the connections because they are
  // made as locals in run and in the tests.
  Connection() {
    routes.handle("/health_check", [this](const httpRequest&, httpResponse& response) {
      ++handled;
      response.contentType = "application/json";
      response.body = "{\"ok\":true}\n";
    });
  }

  // Feeds the whole input the way a session would: keeps unused bytes, offers them again.
  std::string run(std::string_view input, httpLimits limits = {}, std::size_t chunk = 0) {
    // A new connection for each run, so nothing carries over from an earlier one; handled does
    // carry over, and is set back by tests that count over several runs.
    httpConnection connection(routes, limits);
    std::string pending, out, all;
    std::size_t offset = 0;
    // 0 stands for the whole input in one piece. The added 1 keeps the piece size above zero for
    // an empty input as well.
    if (chunk == 0) chunk = input.size() + 1;
    while (!connection.closing()) {
      // Measured before a piece is added, so a turn that brought new bytes counts as progress even
      // when feed used none of them.
      const std::size_t before = pending.size();
      if (offset < input.size()) {
        pending.append(input.substr(offset, chunk));
        offset += std::min(chunk, input.size() - offset);
      }
      // feed takes bytes from the front and may stop early, at an unfinished line or a full turn,
      // so the unused rest must stay in pending for the next call.
      const std::size_t used = connection.feed(pending, out);
      pending.erase(0, used);
      all += out;
      out.clear();
      // Done only when all input has been offered and a further call with the same bytes took
      // nothing. Stopping as soon as the input runs out would lose requests still waiting in
      // pending.
      if (offset >= input.size() && used == 0 && pending.size() == before) break;
    }
    closed = connection.closing();
    return all;
  }

  routeTable routes;
  int handled = 0;
  bool closed = false;
};

}  // namespace

TEST_F(Connection, KeepAliveAndPipelining) {
  std::string input;
  for (int i = 0; i < 3; ++i) input += "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  input += "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n";
  // Whole, byte by byte, and in sevens that fall across line ends and requests: the answers must
  // not depend on how the bytes are cut.
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    handled = 0;
    const auto responses = splitResponses(run(input, {}, chunk));
    ASSERT_EQ(responses.size(), 4u) << chunk;
    // The fourth request matches no route, so the handler is not called for it, and its 404 leaves
    // the connection open.
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(responses[0].Status, 200);
    EXPECT_EQ(responses[0].Body, "{\"ok\":true}\n");
    EXPECT_NE(responses[0].Head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(responses[0].Head,
                                  std::regex("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} "
                                             "\\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n")));
    EXPECT_EQ(responses[3].Status, 404);
    EXPECT_FALSE(closed);
  }
}

// An empty line or two before a request line is ignored, as an older client sends one after a
// POST body, however the bytes arrive; a third is malformed.
TEST_F(Connection, EmptyLinesBeforeARequestLineAreIgnored) {
  const std::string get = "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string post = "POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok";
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    handled = 0;
    // Three GETs and one POST make four answers. The CRLF after the POST lies outside its
    // Content-Length of 2, so it is left over in front of the next request line.
    auto responses =
        splitResponses(run("\r\n" + get + post + "\r\n" + get + "\r\n\r\n" + get, {}, chunk));
    ASSERT_EQ(responses.size(), 4u) << chunk;
    for (const auto& response : responses) EXPECT_EQ(response.Status, 200) << chunk;
    EXPECT_EQ(handled, 4);
    EXPECT_FALSE(closed);

    // The third empty line is refused before the valid GET is reached, so there is one answer and
    // not two.
    responses = splitResponses(run("\r\n\r\n\r\n" + get, {}, chunk));
    ASSERT_EQ(responses.size(), 1u) << chunk;
    EXPECT_EQ(responses[0].Status, 400) << chunk;
    EXPECT_TRUE(closed);
  }
}

// 12 is the length of {"ok":true} and its newline: HEAD reports the length a GET would have, and
// the output ends at the blank line.
TEST_F(Connection, HeadHasHeadersButNoBody) {
  const std::string out = run("HEAD /health_check HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(out.find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
}

// Without keep-alive the second request of the pair goes unanswered. With it, the answer must say
// keep-alive as well, since an HTTP/1.0 client otherwise expects a close.
TEST_F(Connection, Http10ClosesUnlessKeepAliveAsked) {
  std::string out = run("GET /health_check HTTP/1.0\r\n\r\nGET /health_check HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(splitResponses(out).size(), 1u);
  EXPECT_TRUE(closed);

  out = run("GET /health_check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_FALSE(closed);
}

TEST_F(Connection, ConnectionCloseIsHonoured) {
  const std::string out =
      run("GET /health_check HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
          "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(splitResponses(out).size(), 1u);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closed);
}

std::string repeated(std::string_view text, std::size_t count) {
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += text;
  return all;
}

TEST_F(Connection, MalformedOrAmbiguousRequestsGet4xxAndClose) {
  // Several rows leave the end of the body open to two readings: a length together with chunked,
  // in either order, or two different lengths. Guessing wrong would turn body bytes into a
  // request, so the answer is 400 and a close.
  const struct {
    std::string input;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health_check\r\n\r\n", 400},
      {"GET /health_check HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /health_check HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health_check HTTP/0.9\r\nHost: a\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      // CONNECT asks for a tunnel, which a 2xx would promise, whatever the target.
      {"CONNECT /health_check HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"CONNECT http://a/health_check HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    handled = 0;
    // A request smuggled behind the bad one must never be answered.
    const auto responses =
        splitResponses(run(c.input + "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(responses.size(), 1u) << c.input;
    EXPECT_EQ(responses[0].Status, c.status) << c.input;
    EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed) << c.input;
    // This also holds for the row with the bad chunk size zz, whose header is fine: with a chunked
    // body the handler does not run on the header alone.
    EXPECT_EQ(handled, 0) << c.input;
  }
}

TEST_F(Connection, LaterHttp1MinorVersionsAreServedAsHttp11) {
  const std::string next = "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const char minor : std::string("23456789")) {
    const std::string version = std::string("HTTP/1.") + minor;
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(version + " in pieces of " + std::to_string(chunk));
      handled = 0;
      const std::string input = "GET /health_check " + version + "\r\nHost: a\r\n\r\n" +
                                "POST /health_check " + version +
                                "\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + next;
      const std::string out = run(input, {}, chunk);
      const auto responses = splitResponses(out);
      ASSERT_EQ(responses.size(), 3u) << out;
      for (const auto& r : responses) {
        // The answer names HTTP/1.1, not the client's version, and has no Connection header, as
        // staying open is the default there.
        EXPECT_TRUE(r.Head.starts_with("HTTP/1.1 200 OK\r\n")) << r.Head;
        EXPECT_EQ(r.Head.find("Connection:"), std::string::npos) << r.Head;
      }
      EXPECT_EQ(handled, 3);
      EXPECT_FALSE(closed);
    }
  }

  // Read as HTTP/1.1 in every other way: Host is required, Connection: close is honoured.
  const struct {
    std::string input;
    int status;
  } cases[] = {
      {"GET /health_check HTTP/1.2\r\n\r\n", 400},
      {"GET /health_check HTTP/1.9\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health_check HTTP/1.5\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
  };
  // next sits behind each row, so a single answer shows that even the 200 with Connection: close
  // ends the exchange.
  for (const auto& c : cases) {
    const auto responses = splitResponses(run(c.input + next));
    ASSERT_EQ(responses.size(), 1u) << c.input;
    EXPECT_EQ(responses[0].Status, c.status) << c.input;
    EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos) << c.input;
    EXPECT_TRUE(closed) << c.input;
  }
}

// The refusal is itself written as HTTP/1.1, and its body repeats the status code and phrase. The
// valid request behind it is dropped, as the handler count of 0 shows.
TEST_F(Connection, OtherMajorVersionsGet505AndClose) {
  for (const std::string version : {"HTTP/2.0", "HTTP/3.0", "HTTP/2.1", "HTTP/9.9"}) {
    handled = 0;
    const std::string out = run("GET /health_check " + version + "\r\nHost: a\r\n\r\n" +
                                "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto responses = splitResponses(out);
    ASSERT_EQ(responses.size(), 1u) << version;
    EXPECT_TRUE(responses[0].Head.starts_with("HTTP/1.1 505 HTTP Version Not Supported\r\n"))
        << responses[0].Head;
    EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos) << version;
    EXPECT_EQ(responses[0].Body, "505 HTTP Version Not Supported") << version;
    EXPECT_TRUE(closed) << version;
    EXPECT_EQ(handled, 0) << version;
  }
}

TEST_F(Connection, VersionIsJudgedHoweverTheHeaderIsCut) {
  // The parser reads the request line as soon as its version is in, often well before the end
  // of the header: a session reads 4 KiB at a time, and a client may send the line on its own.
  const std::string next = "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string small = "Host: a\r\n\r\n";
  // 6000 bytes do not fit in one 4096-byte read, so the version is in before the fields are
  // complete; the 70 KiB of the next text is over the header limit.
  const std::string over4KiB = "Host: a\r\nX-Big: " + std::string(6000, 'x') + "\r\n\r\n";
  const std::string overLimit = "Host: a\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n";
  const struct {
    const char* version;
    const std::string& fields;
    int status;  // 200: served as HTTP/1.1, and the request behind it too
  } cases[] = {
      {"HTTP/1.2", small, 200},  {"HTTP/1.9", over4KiB, 200}, {"HTTP/1.5", overLimit, 431},
      {"HTTP/2.0", small, 505},  {"HTTP/3.0", over4KiB, 505}, {"HTTP/0.9", small, 400},
      {"HTTP/1.2x", small, 400}, {"HTTP/12", small, 400},
  };
  // A major number of 2 or more gets 505, while 0.9 and broken forms such as HTTP/1.2x or HTTP/12
  // get 400. An accepted version does not excuse an oversized header: HTTP/1.5 with 70 KiB of
  // fields gets 431.
  for (const auto& c : cases) {
    const std::string line = std::string("GET /health_check ") + c.version + "\r\n";
    // Whole, byte by byte, cut before the line's CR, before its LF, right after it, and as a
    // session reads.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, line.size() - 2,
                                    line.size() - 1, line.size(), std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.version) + " with " + std::to_string(c.fields.size()) +
                   " bytes of fields in pieces of " + std::to_string(chunk));
      handled = 0;
      const auto responses = splitResponses(run(line + c.fields + next, {}, chunk));
      std::vector<int> statuses;
      for (const auto& r : responses) statuses.push_back(r.Status);
      if (c.status == 200) {
        EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
        for (const auto& r : responses) {
          EXPECT_TRUE(r.Head.starts_with("HTTP/1.1 200 OK\r\n")) << r.Head;
          EXPECT_EQ(r.Head.find("Connection:"), std::string::npos) << r.Head;
        }
        EXPECT_EQ(handled, 2);
        EXPECT_FALSE(closed);
      } else {
        EXPECT_EQ(statuses, std::vector<int>{c.status});
        for (const auto& r : responses) {
          EXPECT_NE(r.Head.find("Connection: close\r\n"), std::string::npos) << r.Head;
        }
        EXPECT_EQ(handled, 0);
        EXPECT_TRUE(closed);
      }
    }
  }
}

TEST_F(Connection, LaterMinorVersionMeetsTheHeaderLimitWhereverTheLineEnds) {
  // The request line counts against the header limit with the fields, whether the line comes
  // with the whole header, alone, or in pieces.
  const httpLimits limits;
  const std::string next = "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string line = "GET /health_check HTTP/1.7\r\n";
  for (const std::size_t block :
       {limits.headerBytes - 1, limits.headerBytes, limits.headerBytes + 1}) {
    const std::string head = line + "Host: a\r\nX-Big: ";
    // Pads the field so that the header has exactly block bytes: the text before the padding, the
    // padding, and 4 for the two CRLFs at the end.
    const std::string input = head + std::string(block - head.size() - 4, 'x') + "\r\n\r\n";
    // The limit is inclusive: a header of exactly headerBytes passes, and so does the request
    // behind it; one byte more gets 431 and nothing after it.
    const std::vector<int> expected =
        block <= limits.headerBytes ? std::vector<int>{200, 200} : std::vector<int>{431};
    for (const std::size_t chunk :
         {std::size_t{0}, std::size_t{1}, line.size(), std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(block) + " bytes in pieces of " + std::to_string(chunk));
      std::vector<int> statuses;
      for (const auto& r : splitResponses(run(input + next, limits, chunk))) {
        statuses.push_back(r.Status);
      }
      EXPECT_EQ(statuses, expected);
    }
  }
}

TEST_F(Connection, ExpectContinueIsAnsweredAtOnce) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    std::string name;
    std::string head;  // the request's header block
    std::string body;  // sent only after the answer to the head
    bool continues;    // a 100 (Continue) answers the head
    // Final answers due before any body is sent: 1 only for the case without a body, which is
    // complete at its header.
    int answersToHead;
  } cases[] = {
      {"sized body",
       "POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\n",
       "hello", true, 0},
      {"chunked body",
       "PUT /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Expect: 100-Continue\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", true, 0},
      {"body at the drain limit",
       "POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
       "Content-Length: 262144\r\n\r\n",
       std::string(256 * 1024, 'b'), true, 0},
      {"no body",
       "POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
       "Content-Length: 0\r\n\r\n",
       "", false, 1},
      {"HTTP/1.0 cannot expect it",
       "POST /health_check HTTP/1.0\r\nExpect: 100-continue\r\n"
       "Connection: keep-alive\r\nContent-Length: 5\r\n\r\n",
       "hello", false, 0},
      {"other expectations",
       "POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n"
       "Content-Length: 5\r\n\r\n",
       "hello", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    // Driven by hand, not through run, because the body must be held back until the answer to the
    // header has been seen.
    httpConnection connection(routes);
    std::string out;
    ASSERT_EQ(connection.feed(c.head, out), c.head.size());
    // An HTTP/1.0 request or one with another expectation gets neither a 100 nor a final answer at
    // this point: the connection just waits for the body.
    if (c.continues) {
      EXPECT_EQ(out, interim);
    } else {
      EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
      EXPECT_EQ(splitResponses(out).size(), static_cast<std::size_t>(c.answersToHead));
    }
    EXPECT_EQ(handled, c.answersToHead);
    // The body follows, and a request after it: the connection goes on as without the header.
    out.clear();
    const std::string rest = c.body + "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(connection.feed(rest, out), rest.size());
    const auto responses = splitResponses(out);
    // Where the header was already answered, only the following GET is left; otherwise the body
    // completes its request first and two answers come. Both ways the handler has run twice in the
    // end.
    ASSERT_EQ(responses.size(), c.answersToHead == 0 ? 2u : 1u) << out;
    for (const auto& r : responses) EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_FALSE(connection.closing());
    EXPECT_EQ(handled, 2);
  }
}

TEST_F(Connection, ExpectContinueIsNotSentWhenTheBodyIsNotWanted) {
  // A body over the drain limit is never read: the final answer comes at once and the
  // connection closes, so the client need not send the body at all.
  const std::string head =
      "POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Content-Length: 1073741824\r\n\r\n";
  httpConnection connection(routes);
  std::string out;
  // 1073741824 bytes is 1 GiB, far over the 262144 accepted in the test above. The request is
  // still answered with 200, but the close tells the client that its body will not be read.
  EXPECT_EQ(connection.feed(head, out), head.size());
  const auto responses = splitResponses(out);
  ASSERT_EQ(responses.size(), 1u) << out;
  EXPECT_EQ(responses[0].Status, 200);
  EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(connection.closing());

  // A client that sends its body without waiting gets no interim answer: it has nothing to
  // wait for (RFC 9110 §10.1.1 lets the server leave it out).
  handled = 0;
  const std::string withBody =
      "POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\nhello";
  // run hands over header and body in one feed call, so the body is already there when the header
  // is read.
  const std::string eager = run(withBody);
  EXPECT_TRUE(eager.starts_with("HTTP/1.1 200 OK\r\n")) << eager;
  EXPECT_EQ(splitResponses(eager).size(), 1u);
  EXPECT_EQ(handled, 1);
}

TEST_F(Connection, HeaderOverTheLimitGets431) {
  const std::string input =
      "GET /health_check HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n";
  const auto responses = splitResponses(run(input, {}, 4096));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 431);
  EXPECT_TRUE(closed);
}

TEST_F(Connection, HeaderLimitCountsTheWholeBlockHoweverItArrives) {
  // Tiny fields in pieces that never end on a field boundary: the parser takes the complete
  // fields of each piece, so only a count over the whole block sees the limit.
  const std::string head = "GET /health_check HTTP/1.1\r\nHost: a\r\n";
  // Each field has 4 bytes and the start of the header 37, so the first 4096-byte piece ends three
  // bytes into a field: 4096 - 37 = 4 * 1014 + 3.
  for (const std::size_t total : {std::size_t{1} << 20, std::size_t{4} << 20}) {
    for (const std::size_t piece : {std::size_t{4096}, std::size_t{8192}, std::size_t{4095}}) {
      handled = 0;
      const auto responses =
          splitResponses(run(head + repeated("a:\r\n", total / 4) + "\r\n", {}, piece));
      ASSERT_EQ(responses.size(), 1u) << total << " " << piece;
      EXPECT_EQ(responses[0].Status, 431) << total << " " << piece;
      EXPECT_TRUE(closed);
      EXPECT_EQ(handled, 0);
    }
  }
  // The same shape under the limit is an ordinary request, and so is the next one.
  const std::string under = head + repeated("a:\r\n", 15000) + "\r\n";
  const auto responses = splitResponses(run(under + under, {}, 4096));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].Status, 200);
  EXPECT_FALSE(closed);
}

TEST_F(Connection, ChunkLineOrTrailerOverTheHeaderLimitGets400) {
  // Read in pieces as a session reads: such a line is only taken whole, and waiting for more of
  // it would hold the input buffer full.
  const std::string head =
      "POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The header itself is small and accepted, so these get 400 and not 431. The rows have a long
  // extension on a data chunk, one on the last chunk, and 12000 trailers of 6 bytes: each line is
  // short there, but the 72000 bytes together are too many.
  const std::string cases[] = {
      head + "5;" + std::string(70 * 1024, 'x') + "\r\nhello\r\n0\r\n\r\n",
      head + "0;" + std::string(70 * 1024, 'x') + "\r\n\r\n",
      head + "5\r\nhello\r\n0\r\n" + repeated("T: v\r\n", 12000) + "\r\n",
  };
  for (const auto& input : cases) {
    handled = 0;
    const auto responses =
        splitResponses(run(input + "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n", {}, 4096));
    ASSERT_EQ(responses.size(), 1u) << input.substr(head.size(), 40);
    EXPECT_EQ(responses[0].Status, 400);
    EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed);
    EXPECT_EQ(handled, 0);
  }
}

TEST_F(Connection, RedirectsFollowTheConnectionsLocationLimit) {
  // The doubled slash makes this a target that is answered by a redirect. With a Location limit of
  // 64 bytes the 100 letters do not fit and the answer is 414, which leaves the connection open;
  // under the default limit the same request gets its 301.
  const std::string request = "GET //" + std::string(100, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  httpLimits small;
  small.locationBytes = 64;
  const auto refused = splitResponses(run(request, small));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Status, 414);
  EXPECT_FALSE(closed);
  const auto redirected = splitResponses(run(request));
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0].Status, 301);
}

TEST_F(Connection, Http10WithTransferEncodingIsAnsweredThenClosed) {
  // keep-alive is asked for and still not granted: with Transfer-Encoding in an HTTP/1.0 request
  // the connection closes after the answer, so the second request gets none.
  const std::string out = run(
      "POST /health_check HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
      "\r\n5\r\nhello\r\n0\r\n\r\nGET /health_check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto responses = splitResponses(out);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 200);
  EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST_F(Connection, SmallBodiesAreDrainedAndTheConnectionKept) {
  const std::string body(1000, 'b');
  // The next request is found only if exactly the 1000 bytes, and then the chunks up to the empty
  // last one, are skipped. The 100-byte pieces spread the first body over several calls.
  const std::string input =
      "POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + body +
      "POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  const auto responses = splitResponses(run(input, {}, 100));
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& r : responses) EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(closed);
}

TEST_F(Connection, LargeBodiesAreAnsweredThenClosedUnread) {
  // Content-Length over the limit: answered at once, nothing of the body is read.
  const std::string head =
      "POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n";
  httpConnection connection(routes);
  std::string out;
  const std::string input = head + std::string(1000, 'x');
  // Only the header counts as taken; the 1000 body bytes stay with the caller.
  EXPECT_EQ(connection.feed(input, out), head.size());
  EXPECT_TRUE(connection.closing());
  const auto responses = splitResponses(out);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 200);
  EXPECT_NE(responses[0].Head.find("Connection: close\r\n"), std::string::npos);

  // A chunked body is drained up to the limit, then answered and closed.
  std::string chunked =
      "POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 2000 is 8192 bytes, and 40 chunks make 327680, over the drain
  // limit of 262144. No last chunk is sent, so an answer can only come from reaching the limit.
  for (int i = 0; i < 40; ++i) chunked += "2000\r\n" + std::string(0x2000, 'c') + "\r\n";
  const auto chunkedResponses = splitResponses(run(chunked, {}, 4096));
  ASSERT_EQ(chunkedResponses.size(), 1u);
  EXPECT_EQ(chunkedResponses[0].Status, 200);
  EXPECT_TRUE(closed);
}

TEST_F(Connection, OutputIsProducedInBoundedBatches) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n";
  struct batchCase {
    const char* name;
    std::size_t outputBytes;
    std::size_t answersPerTurn;
  };
  // A turn ends at whichever limit comes first: the bytes of output, or the answers.
  for (const batchCase c : {batchCase{"bytes", 4096, 1000}, batchCase{"answers", 65536, 8}}) {
    // 4096 bytes fill up long before 1000 answers, and 8 of these short answers stay far below
    // 65536 bytes, so each case meets one limit alone.
    SCOPED_TRACE(c.name);
    httpLimits limits;
    limits.outputBytes = c.outputBytes;
    limits.answersPerTurn = c.answersPerTurn;
    httpConnection connection(routes, limits);
    std::string_view rest = input;
    std::size_t answers = 0;
    while (!rest.empty()) {
      std::string out;
      const std::size_t used = connection.feed(rest, out);
      // Without progress the loop would never end.
      ASSERT_GT(used, 0u);
      // Answers are written whole, so the last one of a turn may run past the limit; 512 bytes
      // allow for that.
      EXPECT_LT(out.size(), limits.outputBytes + 512);
      const std::size_t batch = splitResponses(out).size();
      EXPECT_LE(batch, limits.answersPerTurn);
      answers += batch;
      rest.remove_prefix(used);
    }
    EXPECT_EQ(answers, 2000u);
  }
}

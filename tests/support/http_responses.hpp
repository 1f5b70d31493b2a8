#pragma once

// Splitting what a connection sent back into its responses.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

struct ParsedResponse {
  int Status = 0;
  std::string Head;  // status line and headers, each ending in CRLF; the blank line left out
  std::string Body;
};

// Splits a stream of answers into whole responses, each body by its Content-Length (none: no
// body). Anything that is not a whole response (a head without its blank line, a bad status
// line, a body shorter than announced) is a test failure, and ends the split.
inline std::vector<ParsedResponse> splitResponses(std::string_view stream) {
  static const std::regex statusLine(R"(^HTTP/1\.[01] (\d{3}) )");
  static const std::regex contentLength("\r\nContent-Length: (\\d+)\r\n");
  std::vector<ParsedResponse> responses;
  while (!stream.empty()) {
    const std::size_t end = stream.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "truncated head: " << stream;
      break;
    }
    ParsedResponse r;
    r.Head = std::string(stream.substr(0, end + 2));
    std::smatch m;
    if (!std::regex_search(r.Head, m, statusLine)) {
      ADD_FAILURE() << "bad status line: " << r.Head;
      break;
    }
    r.Status = std::stoi(m[1].str());
    std::size_t length = 0;
    if (std::regex_search(r.Head, m, contentLength)) length = std::stoul(m[1].str());
    stream.remove_prefix(end + 4);
    if (stream.size() < length) {
      ADD_FAILURE() << "body of " << stream.size() << " bytes, " << length
                    << " announced, after: " << r.Head;
      break;
    }
    r.Body = std::string(stream.substr(0, length));
    stream.remove_prefix(length);
    responses.push_back(std::move(r));
  }
  return responses;
}

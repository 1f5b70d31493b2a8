#pragma once

// What one connection may cost, in one place: the protocol, the sessions that drive it and the
// fuzzer all take their limits from here.

#include <cstddef>

struct httpLimits {
  std::size_t headerBytes = 64 * 1024;  // request line and header fields together
  std::size_t drainBytes = 256 * 1024;  // a body longer than this is not read: answer and close
  std::size_t outputBytes = 64 * 1024;  // stop producing answers until this much is sent
  std::size_t readChunk = 4096;         // bytes asked of the socket per read

  // The most input a connection ever holds unparsed: a header at the limit, and one read.
  constexpr std::size_t maxPendingInput() const { return headerBytes + readChunk; }
};

#pragma once

// What one connection may cost, in one place: the protocol, the sessions that drive it, the
// listener and the fuzzer all take their limits from here.

#include <chrono>
#include <cstddef>

struct httpLimits {
  std::size_t headerBytes = 64 * 1024;  // request line and header fields together
  std::size_t drainBytes = 256 * 1024;  // a body longer than this is not read: answer and close
  std::size_t outputBytes = 16 * 1024;  // stop producing answers until this much is sent
  // Answers one turn of a connection may produce before it waits for its write and lets the
  // other connections have a turn: each answer takes fresh readings, so a client pipelining
  // requests as fast as it can must not hold a serving thread for long.
  std::size_t answersPerTurn = 8;
  // Empty lines (CRLF) ignored before a request line (RFC 9112 section 2.2: older clients send
  // one after a POST body); one more is malformed.
  std::size_t emptyLinesBeforeRequest = 2;
  std::size_t readChunk = 4096;  // bytes asked of the socket per read
  // The longest Location a redirect may carry (a path escaped grows up to three times, and the
  // HTML body names it again): a longer one is answered 414 instead.
  std::size_t locationBytes = 8 * 1024;
  // A connection closed with bytes it may not have read lingers first: it reads and drops what
  // the client still sends, up to this much or for this long.
  std::size_t lingerBytes = 256 * 1024;
  std::chrono::milliseconds lingerTime{500};
  // Connections closed at once when the process runs out of descriptors (the requests in
  // progress for longest first): room for a few new clients before the next shortage.
  std::size_t descriptorReserve = 8;
  // Connections taken from the listener's queue in one go, before those it started take their
  // turns.
  std::size_t acceptsAtOnce = 64;
  // A request that began, or a connection answered, this recently is never closed for room.
  std::chrono::milliseconds roomQuiet{1000};
  // A keep-alive connection answered this recently is closed for room only after every request
  // in progress for longer than roomQuiet: a client polling every minute or more often keeps
  // its connection.
  std::chrono::milliseconds keepAliveGrace{60000};

  // The most input a connection ever holds unparsed: a header at the limit, and one read.
  constexpr std::size_t maxPendingInput() const { return headerBytes + readChunk; }
};

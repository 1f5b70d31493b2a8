"""A log nobody reads: the agent's standard error is a pipe that fills up, as with a paused
terminal or a stalled log collector. Serving and readings go on; the lines logged before the
stall come out once the pipe is read again, followed by a line saying how many were dropped.

The pipe is the test's own (harness.agent.LogPipe), read only when the test chooses."""

import re
import socket
import time
import unittest

from harness.agent import LOG_LINE, LogPipe, start_serving, start_serving_with_few_handles
from harness.build import IS_WINDOWS
from harness.faults import FailingSystemDrive
from harness.http import read_response

# A request the stall must not hold up is answered within this once nothing holds it for a
# reason of its own. Wine's process and socket layers are slower.
AT_ONCE_SECONDS = 3.0 if IS_WINDOWS else 1.0
DROPPED = re.compile(r"^(\d+) log lines? dropped: the log could not be written$")
FAILED_READING = re.compile(r"^health_check failed: disk: \S")
# The same, as read_until looks for them: anywhere in a line.
DROPPED_ANYWHERE = r" log lines? dropped: "
FAILED_READING_ANYWHERE = r" health_check failed: "
LOG_QUEUE_CAPACITY = 256  # logQueueCapacity in src/log/log.hpp


def timed_request(port, target, timeout):
    """(status, seconds) of one request on a new connection, or (None, timeout) when no answer
    came in time."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                         .encode())
            response, _ = read_response(sock)
            return response.status, time.monotonic() - started
    except (socket.timeout, ConnectionError):
        return None, timeout


def messages_of(test, lines):
    """The message of each line; every line must have the log's shape."""
    messages = []
    for line in lines:
        m = LOG_LINE.match(line)
        test.assertIsNotNone(m, f"not a log line: {line!r}")
        messages.append(m.group(1))
    return messages


class StalledLog(unittest.TestCase):
    def start_with_unread_log(self, serve=start_serving, **options):
        pipe = LogPipe()
        self.addCleanup(pipe.close)
        agent, port = serve(self, stderr=pipe.write_end, **options)
        pipe.close_write_end()
        return agent, port, pipe

    def test_failing_readings_fill_the_log_and_the_agent_answers_on(self):
        drive = FailingSystemDrive()
        self.addCleanup(drive.close)
        agent, port, pipe = self.start_with_unread_log(env=drive.env)
        # Enough failing reports for their lines (40 bytes at least: a stamp and the reading's
        # name) to fill the pipe, and then the logger's queue, twice over.
        failing = pipe.capacity() // 40 + 2 * LOG_QUEUE_CAPACITY
        answered = []
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            try:
                for _ in range(failing):
                    sock.sendall(b"GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n")
                    answered.append(read_response(sock)[0].status)
            except socket.timeout:
                pass  # the agent stopped answering: reported below
        # The drive recovers; the pipe stays full.
        drive.set_failing(False)
        report = timed_request(port, "/health_check", timeout=5)
        other = timed_request(port, "/other", timeout=5)
        print(f"\nlog pipe of {pipe.capacity()} bytes unread: {len(answered)} of {failing} "
              f"failing reports answered; then a report in {report[1]:.3f} s, another path "
              f"in {other[1]:.3f} s")
        self.assertEqual(len(answered), failing, "the agent stopped answering failing reports")
        self.assertEqual(set(answered), {503})
        self.assertEqual(report[0], 200)
        self.assertLess(report[1], AT_ONCE_SECONDS)
        self.assertEqual(other[0], 404)
        self.assertLess(other[1], AT_ONCE_SECONDS)

        # Read again: the lines logged before the stall, in order, every failure written or
        # counted, then the count.
        messages = messages_of(self, pipe.read_until(DROPPED_ANYWHERE, timeout=10))
        self.assertEqual(messages[0], "loaded config from config.json")
        self.assertRegex(messages[1], r"^Brellan Agent running on ")
        failures = messages[2:-1]
        self.assertEqual([m for m in failures if not FAILED_READING.match(m)], [])
        dropped = int(DROPPED.match(messages[-1]).group(1))
        self.assertGreater(len(failures), LOG_QUEUE_CAPACITY)
        self.assertEqual(len(failures) + dropped, failing)
        print(f"then read: {len(failures)} failure lines written, {dropped} dropped")

        # The log carries on: the next line comes right after the count.
        drive.set_failing(True)
        self.assertEqual(timed_request(port, "/health_check", timeout=5)[0], 503)
        later = messages_of(self, pipe.read_until(FAILED_READING_ANYWHERE, timeout=10))
        self.assertEqual(len(later), 1, later)
        self.assertIsNone(agent.process.poll())

    def test_an_accept_error_into_a_full_log_does_not_stop_accepting(self):
        limit = 64
        agent, port, pipe = self.start_with_unread_log(serve=start_serving_with_few_handles,
                                                       limit=limit)
        startup = messages_of(self, pipe.read_until(r"Brellan Agent running on ", timeout=10))
        filler = pipe.fill()
        # Connections that take every descriptor left, each with part of a request: the agent's
        # accepts fail, and it logs so into the full pipe.
        held = []
        try:
            for _ in range(limit + 20):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(b"GET /health_check HTTP/1.1\r\nHo")
                held.append(sock)
            time.sleep(1.5)
        finally:
            for sock in held:
                sock.close()
        # The shortage is over: a new client is answered once the accept loop's pause (a second
        # at most) has passed.
        status, seconds = timed_request(port, "/health_check", timeout=5)
        print(f"\nlog pipe full ({filler} bytes of filler): a report {seconds:.3f} s after the "
              f"descriptor shortage")
        self.assertEqual(status, 200)
        self.assertLess(seconds, 1.0 + AT_ONCE_SECONDS)

        self.assertEqual(startup[:-1], ["loaded config from config.json"])
        self.assertEqual(pipe.read_bytes(filler, timeout=10), b"x" * filler)
        messages = messages_of(self, pipe.read_until(r"http: Accept error: ", timeout=10))
        self.assertEqual(len(messages), 1, messages)
        self.assertRegex(messages[0], r"^http: Accept error: .+; retrying in 5ms$")
        self.assertIsNone(agent.process.poll())


if __name__ == "__main__":
    unittest.main()

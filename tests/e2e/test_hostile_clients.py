"""Hostile and careless clients against the real binary: whatever arrives, every answer is a
well-formed HTTP response, nothing from a request reaches a header or the log, nothing grows,
and the next client is served normally."""

import json
import os
import resource
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness.agent import ask_first_report, start_serving, start_serving_with_few_handles
from harness.build import BINARY, IS_WINDOWS, PLATFORM_TAG, SANITIZER
from harness.http import (end_connection, exchange_and_close, free_port, parse_responses,
                          read_responses, read_until_closed, request, split_responses)
from harness.load import (CROWD_SHAPES, PipeliningFlood, UploadFlood, latency_figures,
                          open_crowd, probe, probe_for)
from harness.probes import cpu_seconds, open_fds, rss_kib, rss_settled_kib, settled_fds

REPORT = b"GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n"
MiB = 1 << 20

# Why some checks cannot run on every build; they report themselves skipped there. Resident
# memory is not compared under a sanitizer, and open descriptors are counted on Linux only.
SANITIZER_MEMORY = ("resident memory is not compared under a sanitizer, whose bookkeeping grows "
                    "by design (AddressSanitizer keeps freed memory in quarantine)")
WINE_DESCRIPTORS = ("descriptors are not counted under Wine, which keeps sockets' descriptors in "
                    "its server and caches them in the process")


def pipeline_reports(port, count, progress=None):
    """Sends count report requests on one connection without waiting, checking every answer:
    a 200 with this platform's report. progress(answered) is called after each answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        def send_all():
            batch = REPORT * 1000
            for i in range(0, count, 1000):
                sock.sendall(batch if count - i >= 1000 else REPORT * (count - i))

        sender = threading.Thread(target=send_all, daemon=True)
        sender.start()
        buffer = b""
        answered = 0
        platform = b'"platform":"' + PLATFORM_TAG.encode() + b'"'
        while answered < count:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise AssertionError(f"connection closed after {answered} answers")
            responses, buffer = split_responses(buffer + chunk)
            for response in responses:
                head, body = response.head, response.body
                if (not head.startswith(b"HTTP/1.1 200 OK\r\n") or platform not in body
                        or not body.startswith(b'{"time_now":"') or not body.endswith(b"}\n")):
                    raise AssertionError(f"answer {answered}: {head!r} {body!r}")
                answered += 1
                if progress:
                    progress(answered)
        sender.join()
        if answered > count or buffer:
            raise AssertionError(f"more than {count} answers: {buffer[:200]!r}")


def closed_by_agent(sock):
    """Whether the agent has closed a connection held without blocking (reading off what it
    answered before)."""
    try:
        while sock.recv(65536):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:  # reset
        return True


def assert_served_normally(port):
    """The next client, after whatever came before, is served its report."""
    response = request(port)
    platform = b'"platform":"' + PLATFORM_TAG.encode() + b'"'
    if response.status != 200 or platform not in response.body:
        raise AssertionError(f"not served normally: {response.status} {response.body[:200]!r}")


class HostileRequests(unittest.TestCase):
    """Malformed, smuggled, oversized and oddly cut requests, and clients that leave early: each
    gets a well-formed answer or a clean close, and nothing of it reaches a header or the log."""

    def test_malformed_requests_get_400_and_the_connection_closed(self):
        _, port = start_serving(self)
        cases = [
            b"GARBAGE\r\n\r\n",
            b"GET /health_check\r\n\r\n",
            b"GET  /health_check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /health_check HTTP/1.1 extra\r\nHost: a\r\n\r\n",
            b"GET /health check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /health_check\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /health_check\x00 HTTP/1.1\r\nHost: a\r\n\r\n",
            b"G\x7fT /health_check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"\r\n\r\n\r\n",
            b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)),  # TLS hello
            # malformed or unknown versions (HTTP/1.x and HTTP/2 and later: below)
            b"GET /health_check HTTP/0.9\r\nHost: a\r\n\r\n",
            b"GET /health_check HTTP/11\r\nHost: a\r\n\r\n",
            b"GET /health_check FOO/1.1\r\nHost: a\r\n\r\n",
            b"GET /health_check http/1.1\r\nHost: a\r\n\r\n",
            # invalid percent-escapes
            b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /health_check% HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /health_check%4 HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /%%34%31 HTTP/1.1\r\nHost: a\r\n\r\n",
            # targets that are neither origin nor absolute form
            b"GET health_check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET ftp://a/health_check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: a\r\n\r\n",
            # CONNECT in any form: a 2xx would announce a tunnel
            b"CONNECT /health_check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"CONNECT http://a/health_check HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET * HTTP/1.1\r\nHost: a\r\n\r\n",
            # Host missing, doubled; broken header lines
            b"GET /health_check HTTP/1.1\r\n\r\n",
            b"GET /health_check HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
            b"GET /health_check HTTP/1.1\r\nHost : a\r\n\r\n",
            b"GET /health_check HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n",
            b"GET /health_check HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n",
            b"GET /health_check HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
            b"GET /health_check HTTP/1.1\r\nHost: a\r\n: empty name\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw[:60]):
                responses = exchange_and_close(port, raw + REPORT)
                # One answer: a bad request makes the rest of the stream suspect, so the
                # request behind it is never read.
                self.assertEqual([r.status for r in responses], [400])
                self.assertEqual(responses[0].header("connection"), "close")
                self.assertEqual(responses[0].header("content-type"),
                                 "text/plain; charset=utf-8")
                self.assertEqual(responses[0].body, b"400 Bad Request")
        assert_served_normally(port)

    def test_other_http_versions(self):
        _, port = start_serving(self)
        # Another major version: 505 and the connection closed; the request behind it is never
        # read.
        for version in (b"HTTP/2.0", b"HTTP/3.0", b"HTTP/9.9"):
            with self.subTest(version=version):
                raw = b"GET /health_check " + version + b"\r\nHost: a\r\n\r\n"
                responses = exchange_and_close(port, raw + REPORT)
                self.assertEqual([r.status for r in responses], [505])
                self.assertTrue(responses[0].head.startswith(
                    b"HTTP/1.1 505 HTTP Version Not Supported\r\n"), responses[0].head)
                self.assertEqual(responses[0].header("connection"), "close")
                self.assertEqual(responses[0].body, b"505 HTTP Version Not Supported")
        # A later HTTP/1 minor version is served as HTTP/1.1, and the connection kept.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            for minor in range(2, 10):
                with self.subTest(minor=minor):
                    sock.sendall(b"GET /health_check HTTP/1.%d\r\nHost: a\r\n\r\n" % minor +
                                 REPORT)
                    responses = read_responses(sock, 2)
                    self.assertEqual(len(responses), 2)
                    for response in responses:
                        self.assertTrue(response.head.startswith(b"HTTP/1.1 200 OK\r\n"))
                        self.assertIsNone(response.header("connection"))
                        self.assertIn(b'"platform":"' + PLATFORM_TAG.encode() + b'"',
                                      response.body)
        assert_served_normally(port)

    def test_encoded_bytes_in_the_path_never_reach_a_header(self):
        _, port = start_serving(self)
        cases = [
            # (target, status, Location)
            (b"/health_check%00", 404, None),
            (b"/%00/health_check", 404, None),
            (b"/health_check%0d%0aX-Injected:%20yes", 404, None),
            (b"/%0D%0AX-Injected:%20yes", 404, None),
            (b"/health_check%20", 404, None),
            (b"/health%5fcheck", 200, None),
            (b"/%2fhealth_check", 301, "/health_check"),
            (b"//%0d%0aX-Injected:%20yes", 301, "/%0D%0AX-Injected:%20yes"),
            (b"/a/..%2f%0d%0aX-Injected:%20yes/.", 301, "/%0D%0AX-Injected:%20yes"),
            (b"//%00%01%7f%ff", 301, "/%00%01%7F%FF"),
            (b"//health_check?%0d%0aX-Injected:%20yes", 301,
             "/health_check?%0d%0aX-Injected:%20yes"),
            (b"//health_check?a\"<b>", 301, "/health_check?a\"<b>"),
            (b"/health_check/../../../../etc/passwd", 301, "/etc/passwd"),
        ]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            for target, status, location in cases:
                with self.subTest(target=target):
                    # All on one connection: none of these makes the stream suspect.
                    sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
                    response = read_responses(sock, 1)[0]
                    self.assertEqual(response.status, status)
                    self.assertEqual(response.header("location"), location)
                    self.assertIsNone(response.header("x-injected"))
                    self.assertNotIn(b"\r\nX-Injected", response.head)
            sock.sendall(REPORT)
            self.assertEqual(read_responses(sock, 1)[0].status, 200)

    def test_absolute_form_targets_use_only_the_path(self):
        _, port = start_serving(self)
        cases = [
            (f"http://127.0.0.1:{port}/health_check".encode(), 200, None),
            (b"HTTP://other.example/health_check?x=1", 200, None),
            (b"http://evil.example//health_check?x=1", 301, "/health_check?x=1"),
            (b"https://evil.example/a/../health_check", 301, "/health_check"),
            (b"http://evil.example", 301, "/"),
            (b"http://evil.example/nothing", 404, None),
        ]
        for target, status, location in cases:
            with self.subTest(target=target):
                response = request(port, target=target.decode())
                self.assertEqual(response.status, status)
                self.assertEqual(response.header("location"), location)

    def test_smuggling_shapes_get_400_and_close(self):
        _, port = start_serving(self)
        post = b"POST /health_check HTTP/1.1\r\nHost: a\r\n"
        # The body of each holds a whole second request; it must never be answered.
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
        chunk = b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"
        cases = [
            post + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
            post + b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunk,
            post + b"Content-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled,
            post + b"Content-Length: %d\r\nContent-Length: 0\r\n\r\n" % len(smuggled) + smuggled,
            post + b"Content-Length: 0, %d\r\n\r\n" % len(smuggled) + smuggled,
            post + b"Content-Length: +%d\r\n\r\n" % len(smuggled) + smuggled,
            post + b"Content-Length: 0x10\r\n\r\n" + smuggled,
            post + b"Content-Length: -1\r\n\r\n" + smuggled,
            post + b"Content-Length: 99999999999999999999999\r\n\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked, identity\r\n\r\n" + chunk,
            post + b"Transfer-Encoding: identity\r\n\r\n" + smuggled,
            post + b"Transfer-Encoding: xchunked\r\n\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunk,
            post + b"Transfer-Encoding : chunked\r\n\r\n" + chunk,
            post + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\n-1\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\n0x10\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n" + smuggled,
            # a chunk extension or a trailer section longer than a header block may be
            post + b"Transfer-Encoding: chunked\r\n\r\n5;" + b"x" * (70 * 1024) + b"\r\nhello\r\n" + chunk,
            post + b"Transfer-Encoding: chunked\r\n\r\n0;" + b"x" * (70 * 1024) + b"\r\n\r\n" + smuggled,
            post + b"Transfer-Encoding: chunked\r\n\r\n0\r\n" + b"T: v\r\n" * 12000 + b"\r\n" + smuggled,
        ]
        for raw in cases:
            with self.subTest(raw=raw[len(post):len(post) + 60]):
                responses = exchange_and_close(port, raw)
                self.assertEqual([r.status for r in responses], [400])
                self.assertEqual(responses[0].header("connection"), "close")
        assert_served_normally(port)

    def test_header_block_over_the_limit_gets_431(self):
        _, port = start_serving(self)
        one_big = b"GET /health_check HTTP/1.1\r\nHost: a\r\nX-Big: " + b"x" * (70 * 1024) + b"\r\n\r\n"
        many = (b"GET /health_check HTTP/1.1\r\nHost: a\r\n" +
                b"".join(b"X-%d: %s\r\n" % (i, b"y" * 60) for i in range(1200)) + b"\r\n")
        long_line = b"GET /" + b"a" * (70 * 1024) + b" HTTP/1.1\r\nHost: a\r\n\r\n"
        for raw in (one_big, many, long_line):
            with self.subTest(size=len(raw)):
                responses = exchange_and_close(port, raw + REPORT)
                self.assertEqual([r.status for r in responses], [431])
                self.assertEqual(responses[0].header("connection"), "close")
        # Tiny fields sent in 4 KiB pieces that never end on a field boundary: the parser takes
        # each piece's complete fields, so the limit holds only if it counts the whole block.
        head = b"GET /health_check HTTP/1.1\r\nHost: a\r\n"
        for total in (MiB, 4 * MiB):
            with self.subTest(tiny_fields=total):
                block = head + b"a:\r\n" * (total // 4) + b"\r\n"
                with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    try:
                        for i in range(0, len(block), 4096):
                            sock.sendall(block[i:i + 4096])
                    except OSError:
                        pass  # the agent answered and closed before the end: expected
                    responses = parse_responses(read_until_closed(sock))
                self.assertEqual([r.status for r in responses], [431])
                self.assertEqual(responses[0].header("connection"), "close")
        # Just under the limit is an ordinary request.
        under = b"GET /health_check HTTP/1.1\r\nHost: a\r\nX-Big: " + b"x" * (60 * 1024) + b"\r\n\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(under + REPORT)
            self.assertEqual([r.status for r in read_responses(sock, 2)], [200, 200])
        assert_served_normally(port)

    def test_http10_with_a_transfer_coding_is_answered_then_closed(self):
        _, port = start_serving(self)
        raw = (b"POST /health_check HTTP/1.0\r\nConnection: keep-alive\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        responses = exchange_and_close(port, raw + b"GET /smuggled HTTP/1.0\r\n\r\n")
        self.assertEqual([r.status for r in responses], [200])
        self.assertEqual(responses[0].header("connection"), "close")
        assert_served_normally(port)

    def post_huge_body(self, port, head, body_piece, total):
        """Streams a body of total bytes after head until the agent stops taking it. Returns the
        response and how many body bytes were sent."""
        sent = 0
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(head)

            def send_body():
                nonlocal sent
                try:
                    while sent < total:
                        sock.sendall(body_piece)
                        sent += len(body_piece)
                except OSError:
                    pass  # the agent closed the connection: expected

            sender = threading.Thread(target=send_body, daemon=True)
            sender.start()
            data = read_until_closed(sock, timeout=30)
            sender.join(timeout=30)
            self.assertFalse(sender.is_alive(), "the agent kept reading the body")
        responses = parse_responses(data)
        self.assertEqual(len(responses), 1)
        return responses[0], sent

    def test_huge_bodies_are_answered_then_the_connection_closed(self):
        agent, port = start_serving(self)
        request(port)
        before = rss_kib(agent.process.pid)
        piece = b"x" * MiB
        gib = 1 << 30
        head = b"POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % gib
        response, sent = self.post_huge_body(port, head, piece, gib)
        self.assertEqual(response.status, 200)
        self.assertIn(b'"time_now"', response.body)
        self.assertEqual(response.header("connection"), "close")
        # What socket buffers hold, not the gigabyte.
        self.assertLess(sent, 64 * MiB)
        sent_sized = sent

        chunked_head = b"POST /health_check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        response, sent = self.post_huge_body(port, chunked_head, chunk, gib)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("connection"), "close")
        self.assertLess(sent, 64 * MiB)

        after = rss_kib(agent.process.pid)
        print(f"\n1 GiB bodies: {sent_sized / MiB:.0f} MiB (Content-Length) and {sent / MiB:.0f} "
              f"MiB (chunked) sent before the agent closed; resident KiB {before} -> {after}")
        with self.subTest("resident memory"):
            if SANITIZER is not None:
                self.skipTest(SANITIZER_MEMORY)
            self.assertLess(after - before, 8 * 1024)

        # A body up to 256 KiB is read and dropped, and the connection kept.
        body = b"z" * (256 * 1024)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"POST /health_check HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body + REPORT)
            responses = read_responses(sock, 2)
            self.assertEqual([r.status for r in responses], [200, 200])
            self.assertIsNone(responses[1].header("connection"))

    def test_connect_and_close_probes_leave_no_trace(self):
        agent, port = start_serving(self)
        request(port)
        time.sleep(0.2)
        lines_before = len(agent.all_lines)
        fds_before = None if IS_WINDOWS else settled_fds(agent.process.pid)
        for i in range(300):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            if i % 3 == 1:
                # Closed with a reset rather than an orderly close.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif i % 3 == 2:
                sock.sendall(b"GET /health_check HTTP/1.1\r\nHo")  # gone mid-request
            sock.close()
        assert_served_normally(port)
        with self.subTest("open descriptors"):
            if fds_before is None:
                self.skipTest(WINE_DESCRIPTORS)
            deadline = time.monotonic() + 5
            while open_fds(agent.process.pid) != fds_before and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(open_fds(agent.process.pid), fds_before)
            print(f"\n300 probes: {fds_before} open descriptors before and after")
        time.sleep(0.5)
        self.assertEqual(agent.all_lines[lines_before:], [])

    @unittest.skipIf(IS_WINDOWS, "Windows has no soft limit of handles")
    def test_the_open_file_limit_is_raised_to_the_hard_limit(self):
        agent, _ = start_serving(
            self, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 4096)))
        with open(f"/proc/{agent.process.pid}/limits") as f:
            line = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["4096", "4096"])

    @unittest.skipIf(IS_WINDOWS, "Wine reads the drive through a descriptor of wineserver, where "
                                 "the sockets are too; Windows has no such limit")
    def test_readings_do_not_fail_when_descriptors_run_out(self):
        limit = 64
        agent, port = start_serving(
            self, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        # No report has been asked for yet. One connection holds part of a request, then the
        # others take every descriptor left, each busy with part of a request too.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as first:
            first.sendall(b"GET /health_check HTTP/1.1\r\nHost: a\r\n")
            held = []
            try:
                for _ in range(limit + 20):
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                    sock.sendall(b"GET /health_check HTTP/1.1\r\nHo")
                    held.append(sock)
                agent.wait_for_line(r"^http: Accept error: ", timeout=20)
                first.sendall(b"\r\n" + REPORT * 99)
                statuses = [r.status for r in read_responses(first, 100)]
            finally:
                for sock in held:
                    sock.close()
        self.assertEqual(statuses, [200] * 100)
        self.assertEqual([line for line in agent.all_lines if "health_check failed" in line], [])

    @unittest.skipIf(IS_WINDOWS, "a Windows process gets no signal for a broken pipe")
    def test_a_closed_log_pipe_does_not_end_the_agent(self):
        limit = 64
        port = free_port()
        with tempfile.TemporaryDirectory() as workdir:
            with open(os.path.join(workdir, "config.json"), "w") as f:
                json.dump({"port": str(port), "host": "127.0.0.1"}, f)
            agent = subprocess.Popen(
                [BINARY], cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, start_new_session=True,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
            try:
                while b"Brellan Agent running on" not in agent.stderr.readline():
                    self.assertIsNone(agent.poll(), "the agent ended before its banner")
                agent.stderr.close()  # the log's reader goes away
                # The banner comes before the listener opens.
                deadline = time.monotonic() + 10
                while True:
                    try:
                        end_connection(port)
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "the agent does not listen")
                        time.sleep(0.05)
                # Busy connections exhaust the descriptors: the agent logs its accept errors.
                held = []
                for _ in range(limit + 20):
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                    sock.sendall(b"GET /health_check HTTP/1.1\r\nHo")
                    held.append(sock)
                time.sleep(2)
                self.assertIsNone(agent.poll(), f"the agent ended with {agent.returncode}")
                for sock in held:
                    sock.close()
                deadline = time.monotonic() + 10
                while True:
                    try:
                        if request(port).status == 200:
                            break
                    except OSError:
                        pass
                    self.assertLess(time.monotonic(), deadline, "no service after the shortage")
                    time.sleep(0.1)
                self.assertIsNone(agent.poll())
            finally:
                if agent.poll() is None:
                    os.killpg(agent.pid, 9)
                agent.wait()

    def test_bytes_behind_a_closing_request_do_not_cost_its_answer(self):
        # The agent closes after this answer with bytes of the client's still unread. Closing at
        # once would make the system reset the connection, and a client on Windows that gets the
        # reset before it reads loses the answer (Linux keeps it, so the test checks that the
        # connection ends with an orderly close and no reset): the client reads only after the
        # answer and the close have happened.
        agent, port = start_serving(self)
        closing = b"GET /health_check HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
        cases = {
            "a few bytes": b"xyz",
            "a pipelined request": REPORT,
            "100 KB": b"x" * 100_000,
        }
        for name, extra in cases.items():
            with self.subTest(name), socket.create_connection(("127.0.0.1", port),
                                                              timeout=10) as sock:
                sock.sendall(closing + extra)
                time.sleep(0.3)
                data = b""
                while chunk := sock.recv(65536):  # a reset raises ConnectionResetError
                    data += chunk
                responses = parse_responses(data)
                self.assertEqual([r.status for r in responses], [200])
                self.assertTrue(responses[0].body.startswith(b'{"time_now":"'))
                self.assertTrue(responses[0].body.endswith(b"}\n"))

    def test_versions_are_judged_however_the_header_is_cut(self):
        # The agent reads 4 KiB at a time, and a client may send its request line on its own:
        # either way the line is read before the header has all arrived.
        _, port = start_serving(self)
        platform = b'"platform":"' + PLATFORM_TAG.encode() + b'"'
        fields = b"Host: a\r\n\r\n"
        big = b"Host: a\r\nX-Big: " + b"x" * 6000 + b"\r\n\r\n"
        for minor in (2, 9):
            line = b"GET /health_check HTTP/1.%d\r\n" % minor
            shapes = {
                "line, then the rest": [line, fields],
                "line without its end, then the rest": [line[:-2], line[-2:] + fields],
                "header over 4 KiB at once": [line + big],
                "line, then a header over 4 KiB": [line, big],
            }
            for shape, pieces in shapes.items():
                with self.subTest(minor=minor, shape=shape), \
                        socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    for i, piece in enumerate(pieces):
                        if i:
                            time.sleep(0.3)  # the agent reads the first piece on its own
                        sock.sendall(piece)
                    sock.sendall(REPORT)
                    responses = read_responses(sock, 2)
                    # Served as HTTP/1.1, the connection kept for the request behind it.
                    self.assertEqual([r.status for r in responses], [200, 200])
                    for response in responses:
                        self.assertTrue(response.head.startswith(b"HTTP/1.1 200 OK\r\n"))
                        self.assertIsNone(response.header("connection"))
                        self.assertIn(platform, response.body)
        # Another major version cut before its line's end still gets 505.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"GET /health_check HTTP/2.0")
            time.sleep(0.3)
            sock.sendall(b"\r\n" + fields + REPORT)
            responses = parse_responses(read_until_closed(sock))
        self.assertEqual([r.status for r in responses], [505])
        assert_served_normally(port)


class MemoryUnderCrowds(unittest.TestCase):
    """What crowds of connections and long pipelines cost in resident memory, while they last and
    after they have gone."""

    def test_large_requests_leave_idle_connections_small(self):
        # Each held open after its answer; what they cost while idle, and after they close.
        count = 300  # fewer would measure the heap's steps of growth more than the connections
        shapes = [
            ("64 KiB query", b"/health_check?" + b"q" * (63 * 1024), 200),
            ("64 KiB path", b"/" + b"p" * (63 * 1024), 404),
            ('64 KiB of " in a redirect query', b"//?" + b'"' * (63 * 1024), 414),
            ("64 KiB of 0xFF in a redirect path", b"//" + b"\xff" * (63 * 1024), 414),
        ]
        for name, target, status in shapes:
            with self.subTest(shape=name):
                agent, port = start_serving(self)
                pid = agent.process.pid
                request(port)
                time.sleep(0.2)
                before = rss_kib(pid)
                held = []
                try:
                    for _ in range(count):
                        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                        held.append(sock)
                        sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
                        response = read_responses(sock, 1, timeout=30)[0]
                        self.assertEqual(response.status, status)
                        self.assertLessEqual(len(response.body), 64 * 1024)
                    time.sleep(0.3)
                    idle = rss_kib(pid)
                finally:
                    for sock in held:
                        sock.close()
                time.sleep(1.0)
                assert_served_normally(port)
                after = rss_kib(pid)
                per = (idle - before) / count
                print(f"\n{name}: {count} idle connections, resident KiB {before} -> {idle} "
                      f"({per:.1f} each) -> {after} after closing")
                with self.subTest("resident memory"):
                    if SANITIZER is not None:
                        self.skipTest(SANITIZER_MEMORY)
                    self.assertLess(per, 32)
                    self.assertLess(after - before, count * 32)
                agent.stop()

    def test_memory_goes_back_after_a_crowd_leaves(self):
        # Crowds come and go one after another: idle connections, connections that sent a byte,
        # connections idle after a request, and connections each holding most of a 60 KiB
        # request line. After each has gone, the agent's resident memory is back within 4 MiB of
        # what it was before the first came.
        count = 1000 if IS_WINDOWS else 4000
        agent, port = start_serving(self)
        pid = agent.process.pid
        request(port)
        time.sleep(0.3)
        before = rss_kib(pid)
        for shape in CROWD_SHAPES:
            with self.subTest(shape=shape):
                crowd = min(count, 1000) if "60 KiB" in shape else count
                held = open_crowd(port, crowd, shape)
                self.assertEqual(len(held), crowd)
                time.sleep(1.0)
                peak = rss_kib(pid)
                for sock in held:
                    sock.close()
                # The agent may still be taking what they sent when they close (under Wine
                # above all, on a loaded host for seconds): it is given up to 15 s to see every
                # one of them go, and is looked at again as soon as it may have. (Under a
                # sanitizer, whose memory is not compared, it never gets there: 5 s, as before.)
                after = rss_settled_kib(pid, before + 4 * 1024, 15 if SANITIZER is None else 5,
                                        lambda: assert_served_normally(port))
                print(f"\n{crowd} connections, {shape}: resident KiB {before} before, {peak} "
                      f"with them, {after} after")
                if SANITIZER is not None:
                    self.skipTest(SANITIZER_MEMORY)
                self.assertLess(after - before, 4 * 1024)

    @unittest.skipIf(SANITIZER == "thread", "under ThreadSanitizer the agent takes the crowd's 96 MB "
                                            "in so slowly that a probe waits over 5 s")
    @unittest.skipIf(IS_WINDOWS, "under Wine the agent took in less than the budget within the "
                                 "test's time (0 of 1,600 closed, a probe lost): the budget's "
                                 "counting is the same code, tested on both builds by "
                                 "memory_request_budget_test")
    def test_request_heads_together_stay_within_their_budget(self):
        # More connections holding most of a 60 KiB request head than 64 MiB of request bytes
        # allows: past the budget, connections are closed (the oldest heads first, once they
        # have lasted the quiet time), so that what all of them hold stays bounded however many
        # descriptors the process may have; probes are answered all along.
        crowd = 1600  # about 1,260 such heads fit in the budget
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < crowd + 200:
            self.skipTest(f"this process may open only {hard} files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        agent, port = start_serving(self)
        held = open_crowd(port, crowd // 2, "a 60 KiB request line")
        self.addCleanup(lambda: [sock.close() for sock in held])
        time.sleep(1.2)  # the first half has been in its request for longer than the quiet time
        held += open_crowd(port, crowd - len(held), "a 60 KiB request line")
        # A load balancer's second; a sanitizer's build takes the crowd's 96 MB in far slower.
        latencies, failures = probe_for(port, 1, interval=0.2,
                                        timeout=1.0 if SANITIZER is None else 5.0)
        # A slower build (a sanitizer's) is still taking the heads in: their closes are counted
        # as they come, for up to 20 s, and once more half a second after they reach the floor.
        for sock in held:
            sock.setblocking(False)

        def closed_by_the_agent():
            closed = 0
            for sock in held:
                try:
                    closed += sock.recv(1, socket.MSG_PEEK) == b""
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed += 1
            return closed

        deadline = time.monotonic() + 20
        while closed_by_the_agent() < crowd - 1300 and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(0.5)
        closed = closed_by_the_agent()
        print(f"\n{crowd} connections of 60 KiB heads: {closed} closed by the agent; probes "
              f"{len(latencies)} answered, {len(failures)} lost {failures}")
        self.assertGreaterEqual(closed, crowd - 1300)
        self.assertGreaterEqual(crowd - closed, 900)  # the heads within the budget stay
        self.assertEqual(failures, [])
        self.assertIsNone(agent.process.poll(), "the agent ended")

    @unittest.skipIf(IS_WINDOWS, "Wine gives no per-process limit on memory (Windows runs out of "
                                 "commit instead, which takes the same path in the agent)")
    @unittest.skipIf(SANITIZER is not None, "the sanitizers reserve terabytes of address space: "
                                            "no address-space limit can be set under them")
    def test_running_out_of_memory_closes_connections_not_the_agent(self):
        # Connections each holding most of a 60 KiB request head, more of them than 200 MiB of
        # address space can hold: those memory runs out for are closed, and the agent answers
        # probes through it all and after.
        limit, crowd = 200 * 1024 * 1024, 2500
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < crowd + 200:
            self.skipTest(f"this process may open only {hard} files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        agent, port = start_serving(
            self, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        head = CROWD_SHAPES["a 60 KiB request line"][0]
        held, refused = [], 0
        self.addCleanup(lambda: [sock.close() for sock in held])
        for _ in range(crowd):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                held.append(sock)
                sock.sendall(head)
            except OSError:
                refused += 1  # closed by the agent: memory ran out for it
        # The first report waits behind the crowd's 150 MB, which takes the agent about 1.8 s to
        # go through with or without a limit on its memory (measured on 2 cores, the machine
        # otherwise idle); then, with memory still short, probes are answered as usual.
        first = probe(port, 30)
        self.assertEqual(first[0], 200, first)
        latencies, failures = probe_for(port, 2, interval=0.2, timeout=1.0)
        print(f"\n{crowd} connections of 60 KiB heads in {limit >> 20} MiB of address space: "
              f"{refused} refused or closed; probes {len(latencies)} answered, "
              f"{len(failures)} lost {failures}, first report after {first[1]:.2f} s, then "
              f"{latency_figures(latencies) if latencies else {}}")
        self.assertIsNone(agent.process.poll(), "the agent ended")
        self.assertTrue([line for line in agent.all_lines
                         if "http: connection closed: out of memory" in line], agent.all_lines[-5:])
        self.assertEqual(failures, [])
        for sock in held:
            sock.close()
        held.clear()
        time.sleep(0.5)
        assert_served_normally(port)

    def test_many_pipelined_requests_on_one_connection(self):
        # The sanitizers and Wine make each answer several times dearer: fewer there.
        count = 100_000 if SANITIZER is None and not IS_WINDOWS else 20_000
        agent, port = start_serving(self)
        pid = agent.process.pid
        request(port)
        rss = []

        def sample(answered):
            if answered % (count // 10) == 0:
                rss.append(rss_kib(pid))

        pipeline_reports(port, count, sample)
        print(f"\n{count} pipelined answers; resident KiB at each tenth: {rss}")
        with self.subTest("resident memory"):
            if SANITIZER is not None:
                self.skipTest(SANITIZER_MEMORY)
            # After the first tenth, memory stays where it was.
            self.assertLess(max(rss[1:]) - rss[0], 4 * 1024, rss)


class Floods(unittest.TestCase):
    """Floods of pipelined requests: probes are still answered in time, and nothing grows."""

    def test_probes_are_answered_during_a_pipelining_flood(self):
        # Connections that pipeline requests as fast as they are answered must not keep a new
        # client waiting: a load balancer gives its probe a second.
        # Probed from the flood's first moment: a crowd connecting at once must not keep a new
        # client out while it is taken in.
        if SANITIZER is not None:
            connections, batch = 100, 1000
        elif IS_WINDOWS:
            connections, batch = 200, 3000
        else:
            connections, batch = 500, 3000
        seconds = 8
        agent, port = start_serving(self)
        request(port)
        flood = PipeliningFlood(port, connections, batch, seconds)
        latencies, failures = probe_for(port, seconds / 2)
        flood.wait_until_flowing(timeout=seconds)  # every flooding connection was answered too
        flood.join()
        # The flood was real: the agent answered it at least a thousand times per probe.
        answered = flood.bytes_received() // 400
        self.assertGreater(answered, 1000 * (len(latencies) + len(failures)))
        self.assertEqual(failures, [])
        figures = latency_figures(latencies)
        print(f"\n{len(latencies)} probes during a flood of {connections} pipelining connections"
              f" (about {answered} answers): p50 {figures['p50']:.1f} ms, p99"
              f" {figures['p99']:.1f} ms, max {figures['max']:.1f} ms")

    @unittest.skipIf(IS_WINDOWS or SANITIZER is not None,
                     "takes many minutes under Wine or a sanitizer; the plain build runs it")
    def test_a_million_requests(self):
        connections, per_connection, parallel = 40, 25_000, 4
        agent, port = start_serving(self)
        pid = agent.process.pid
        request(port)
        base_fds = settled_fds(pid)
        rss = []
        lock = threading.Lock()
        errors = []

        def client(share):
            try:
                for _ in range(share):
                    pipeline_reports(port, per_connection)
                    with lock:
                        rss.append(rss_kib(pid))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        started = time.monotonic()
        threads = [threading.Thread(target=client, args=(connections // parallel,))
                   for _ in range(parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        self.assertEqual(errors, [])
        self.assertEqual(len(rss), connections)
        total = connections * per_connection
        print(f"\n{total} requests on {connections} connections ({parallel} at a time) in "
              f"{elapsed:.0f} s, {total / elapsed:.0f}/s; agent RSS KiB after each connection: "
              f"first {rss[0]}, after {parallel} {rss[parallel - 1]}, last {rss[-1]}, "
              f"max {max(rss)}")
        # Once every thread has run a connection, memory stays where it was.
        self.assertLess(max(rss[parallel:]) - rss[parallel - 1], 4 * 1024, rss)
        deadline = time.monotonic() + 5
        while open_fds(pid) != base_fds and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(open_fds(pid), base_fds)


class OutOfHandles(unittest.TestCase):
    """The agent out of descriptors (handles on Windows): room is made from connections that
    have stopped, and the log stays short however long the shortage lasts."""

    CHURN_SECONDS = 8  # how long a client churns connections at the limit

    @unittest.skipIf(IS_WINDOWS, "a wineserver out of descriptors fails a few accepts, then has "
                                 "room again as its own use of them comes and goes: no lasting "
                                 "shortage can be made under Wine")
    def test_running_out_of_file_handles(self):
        limit = 64
        agent, port = start_serving_with_few_handles(self, limit)
        pid = agent.process.pid

        # Each asks for a report every 0.3 s and takes what came back: a keep-alive client
        # answered a moment ago, which the agent may not close to make room, so the shortage
        # lasts. (Those still in the listener's queue are answered once taken.)
        held = []
        stop = threading.Event()

        def dribble():
            while not stop.wait(0.3):
                for sock in list(held):
                    try:
                        sock.sendall(REPORT)
                        while sock.recv(65536):
                            pass
                    except OSError:  # nothing more to read yet, or the agent closed it
                        pass

        for _ in range(limit + 20):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(REPORT)
            sock.setblocking(False)
            held.append(sock)
        dribbler = threading.Thread(target=dribble, daemon=True)
        dribbler.start()
        churned = 0
        try:
            agent.wait_for_line(r"^http: Accept error: .* more since the last line", timeout=20)
            # No spin while the pause lasts: the process sleeps.
            cpu = cpu_seconds(pid)
            time.sleep(3)
            spent = cpu_seconds(pid) - cpu
            self.assertIsNone(agent.process.poll())
            # A client that closes and opens a connection 100 times a second at the limit: each
            # accept that gets through must not start the pause, or the log, over.
            churn_from = len(agent.all_lines)
            deadline = time.monotonic() + self.CHURN_SECONDS
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    churned += 1
                except OSError:
                    pass
                time.sleep(0.01)
            shortage = list(agent.all_lines)
        finally:
            stop.set()
            dribbler.join()
            for sock in held:
                sock.close()
        print(f"\nout of file handles: {spent:.2f} s of CPU in 3 s")
        self.assertLess(spent, 0.3)

        failures = [line.split(" ", 2)[2] for line in shortage if "http: Accept error: " in line]
        self.assertRegex(failures[0], r"^http: Accept error: Too many open files; retrying in 5ms$")
        # Then at most a line a second, saying what it left out: the pause grew and was kept.
        self.assertRegex(failures[1], r"^http: Accept error: Too many open files; retrying in "
                                      r"\d+m?s \(\d+ more since the last line\)$")
        self.assertLessEqual(len(failures), 2 + 3 + self.CHURN_SECONDS + 2, failures)
        churn_lines = [line for line in shortage[churn_from:] if "http: Accept error: " in line]
        print(f"churning {churned} connections in {self.CHURN_SECONDS} s: {len(churn_lines)} "
              f"accept error lines")
        # A line a second at most, and a few for the shortage's start and end.
        self.assertLessEqual(len(churn_lines), self.CHURN_SECONDS + 12, churn_lines)

        # Service comes back once connections close.
        deadline = time.monotonic() + 10
        while True:
            try:
                response = request(port)
                if response.status == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "no normal service after the shortage")
            time.sleep(0.1)
        self.assertIsNone(agent.process.poll())

    def test_stalled_connections_give_way_when_descriptors_run_out(self):
        limit, stalled_count = 1024, 1100
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < stalled_count + 200:
            self.skipTest(f"this process may open only {hard} files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        agent, port = start_serving_with_few_handles(self, limit)
        # A keep-alive client asks for a report every 3 s through it all: answered within the
        # time a poller may take, it is closed only after every request in progress for longer
        # than a second, so it keeps its connection and every answer.
        scraper = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(scraper.close)
        scraper.sendall(REPORT)
        scraped, stop = [read_responses(scraper, 1)[0].status], threading.Event()

        def scrape():
            while not stop.wait(3):
                try:
                    scraper.sendall(REPORT)
                    scraped.append(read_responses(scraper, 1)[0].status)
                except (OSError, AssertionError) as e:
                    scraped.append(repr(e))
                    return

        scraping = threading.Thread(target=scrape, daemon=True)
        scraping.start()
        # Connections that hold a descriptor: nothing sent, one byte, half a request head, a
        # head that expects 100-continue and never sends its body, idle after one request.
        shapes = [b"", b"G", b"GET /health_check HTTP/1.1\r\nHo",
                  b"POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 10\r\n\r\n", REPORT]
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for i in range(stalled_count):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            except OSError:
                continue  # held back until room is made
            if shapes[i % len(shapes)]:
                sock.sendall(shapes[i % len(shapes)])
            sock.setblocking(False)
            held.append(sock)

        # Each of them sends a byte every half second (2.2 KB/s in all): a request that goes on
        # is judged by when it began, so none of them is kept from being closed for room.
        def dribble():
            while not stop.wait(0.5):
                for sock in list(held):
                    try:
                        sock.send(b"a")
                    except OSError:  # closed for room, or its buffer full
                        pass

        dribbling = threading.Thread(target=dribble, daemon=True)
        dribbling.start()
        time.sleep(1.2)  # every one of them has been in its request for longer than a second
        latencies, failures = probe_for(port, 7, interval=0.2, timeout=1.0)
        stop.set()
        scraping.join()
        dribbling.join()
        closed_for_room = sum(1 for sock in held if closed_by_agent(sock))
        failed = [line for line in agent.all_lines if "health_check failed" in line]
        if IS_WINDOWS:
            # Every request is answered. Wine reads the drive through a descriptor of the same
            # server: until room is made, a report can fail for want of one (Windows has no such
            # limit), and says so.
            answered = {200, 503}
            self.assertEqual([line for line in failed if "Too many open files" not in line], [])
        else:
            answered = {200}
            self.assertEqual(failed, [])
        latencies += [seconds for status, seconds in failures if status in answered]
        failures = [failure for failure in failures if failure[0] not in answered]
        figures = latency_figures(latencies) if latencies else {}
        print(f"\n{len(held)} stalled connections at a limit of {limit}: {len(latencies)} "
              f"probes answered, {len(failures)} lost, {figures}; the scraper's answers: "
              f"{len(scraped)}; {closed_for_room} stalled connections closed by the agent")
        # The shape reached the limit: the agent ran out of descriptors and made room. (It says
        # so only when the first accept that fails finds no request old enough to close, which
        # under Wine, slow to open the crowd, it may already find.)
        self.assertGreater(closed_for_room, 0)
        if not IS_WINDOWS:
            self.assertTrue([line for line in agent.all_lines if "Accept error" in line])
        self.assertEqual(failures, [])
        self.assertLessEqual(figures["p99"], 1000 if IS_WINDOWS else 50)
        self.assertGreaterEqual(len(scraped), 3)
        self.assertLessEqual(set(scraped), answered, scraped)


class Uploads(unittest.TestCase):
    CLIENTS = 150
    SECONDS = 5  # of probing, while the uploads go on a second longer

    def test_probes_are_answered_during_uploads_with_reconnects(self):
        # Clients that each send a request and 300 KiB, then connect again: bytes the agent reads
        # past, or a body it reads and drops. A load balancer's probe still gets its answer
        # within its second, from the first moment.
        for as_body in (False, True):
            with self.subTest(body=as_body):
                agent, port = start_serving(self)
                ask_first_report(port)
                uploads = UploadFlood(port, clients=self.CLIENTS, seconds=self.SECONDS + 1,
                                      as_body=as_body)
                latencies, failures = probe_for(port, self.SECONDS)
                uploads.join(timeout=self.SECONDS + 120)
                figures = latency_figures(latencies) if latencies else {}
                print(f"\nprobes during {self.SECONDS} s of uploads of {self.CLIENTS} reconnecting "
                      f"clients (body: {as_body}, {uploads.answers()} answers): "
                      f"{len(latencies)} answered, {len(failures)} lost, {figures}")
                self.assertEqual(failures, [])
                self.assertGreater(uploads.answers(), self.CLIENTS)
                agent.stop()


if __name__ == "__main__":
    unittest.main()

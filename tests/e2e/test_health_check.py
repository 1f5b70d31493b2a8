"""The health-check endpoint of the real binary."""

import socket
import threading
import time
import unittest

from harness.agent import start_serving
from harness.faults import MissingSystemDrive
from harness.http import read_response, request
from harness.report import ERROR_BODY, check_report


class HealthCheck(unittest.TestCase):
    def test_every_method_gets_the_report(self):
        _, port = start_serving(self)
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH"):
            response = request(port, method=method, target="/health_check?verbose=1",
                               body=b"ignored" if method != "GET" else b"",
                               headers={"Content-Length": "7" if method != "GET" else None})
            self.assertEqual(response.status, 200, method)
            self.assertEqual(response.header("content-type"), "application/json")
            check_report(self, response.body)
        head = request(port, method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("content-type"), "application/json")
        self.assertGreater(int(head.header("content-length")), 100)

    def test_cpu_is_zero_at_start_then_measured(self):
        agent, port = start_serving(self)
        started = time.monotonic()
        first = check_report(self, request(port).body)
        took = time.monotonic() - started
        with self.subTest("0 in the first second"):
            if took >= 0.9:
                self.skipTest(f"the first report came {took:.2f} s after the agent began serving:"
                              f" too late to be sure it fell in the agent's first second")
            self.assertEqual(first["cpu"]["used_percent"], 0)
        # Keep a core busy so that the measured share is above zero.
        stop = time.monotonic() + 3.5
        while time.monotonic() < stop:
            pass
        later = check_report(self, request(port).body)
        self.assertGreater(later["cpu"]["used_percent"], 0)

    def test_other_paths_are_not_this_route(self):
        _, port = start_serving(self)
        for target in ("/health_check/", "/health_check/x", "/HEALTH_CHECK", "/"):
            self.assertEqual(request(port, target=target).status, 404, target)
        moved = request(port, target="//health_check")
        self.assertEqual(moved.status, 301)
        self.assertEqual(moved.header("location"), "/health_check")

    def test_keep_alive_and_pipelining(self):
        _, port = start_serving(self)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"GET /health_check HTTP/1.1\r\nHost: a\r\n\r\n" * 20)
            rest = b""
            for _ in range(20):
                response, rest = read_response(sock, buffer=rest)
                self.assertEqual(response.status, 200)
                check_report(self, response.body)

    def test_expect_100_continue_is_answered_at_once(self):
        _, port = start_serving(self)
        head = b"POST /health_check HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
        framings = [
            (b"Content-Length: 7\r\n", b"ignored"),
            (b"Transfer-Encoding: chunked\r\n", b"7\r\nignored\r\n0\r\n\r\n"),
        ]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            for framing, body in framings:
                with self.subTest(framing=framing):
                    # Such a client sends its body only once it has the interim answer.
                    sock.sendall(head + framing + b"\r\n")
                    interim, rest = read_response(sock)
                    self.assertEqual(interim.head, b"HTTP/1.1 100 Continue")
                    self.assertEqual(rest, b"")
                    sock.sendall(body)
                    final, rest = read_response(sock, buffer=rest)
                    self.assertEqual(final.status, 200)
                    self.assertIsNone(final.header("connection"))
                    check_report(self, final.body)
                    self.assertEqual(rest, b"")

        # A body too long to be read is not asked for: the report comes at once, and the
        # connection closes.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(head + b"Content-Length: 1073741824\r\n\r\n")
            final, _ = read_response(sock)
            self.assertEqual(final.status, 200)
            self.assertEqual(final.header("connection"), "close")
            check_report(self, final.body)


class FailingReading(unittest.TestCase):
    """The disk reading fails, the system drive being missing: on both builds, the .exe in a
    Wine prefix of its own that names the missing drive."""

    @classmethod
    def setUpClass(cls):
        cls.missing_drive = MissingSystemDrive()

    @classmethod
    def tearDownClass(cls):
        cls.missing_drive.close()

    def test_failing_disk_reading_gives_503_and_logs_the_cause(self):
        agent, port = start_serving(self, env=self.missing_drive.env)
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"):
            with self.subTest(method=method):
                body = b"" if method in ("GET", "HEAD") else b"ignored"
                response = request(port, method=method, target="/health_check?verbose=1",
                                   body=body, headers={"Content-Length": str(len(body))})
                self.assertEqual(response.status, 503)
                self.assertEqual(response.header("content-type"), "application/json")
                self.assertEqual(response.header("content-length"), "37")
                self.assertEqual(response.body, b"" if method == "HEAD" else ERROR_BODY)
                line = agent.wait_for_line(r"^health_check failed: ")
                self.assertRegex(line, r"^health_check failed: disk: \S")
                self.assertNotIn(b"disk", response.body)
        self.assertEqual(len(ERROR_BODY), 37)

    def test_concurrent_failing_requests_log_whole_lines(self):
        agent, port = start_serving(self, env=self.missing_drive.env)
        # One report alone first, as ask_first_report does: under Wine a memory reading made
        # while the first one fills Wine's figures finds zeros, and fails on memory instead.
        self.assertEqual(request(port).status, 503)
        errors = []

        def poll():
            try:
                for _ in range(20):
                    if request(port).status != 503:
                        errors.append("not 503")
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=poll) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for _ in range(1 + 160):
            agent.wait_for_line(r"^health_check failed: disk: ")
        failures = [l for l in agent.all_lines if "health_check failed" in l]
        self.assertEqual(len(failures), 1 + 160)
        self.assertEqual(len(set(l.split(" ", 2)[2] for l in failures)), 1)


if __name__ == "__main__":
    unittest.main()

"""A system drive that is slow to answer, or never answers: only the answers that need a reading
wait, and they wait their turn; accepting and every other answer go on.

The drive is slowed from outside (harness.faults.SlowSystemDrive), on both builds."""

import contextlib
import socket
import struct
import threading
import time
import unittest

from harness.agent import ask_first_report, start_serving
from harness.build import IS_WINDOWS
from harness.faults import SlowSystemDrive
from harness.http import parse_responses, read_responses, read_until_closed, request
from harness.load import REPORT_REQUEST, PipeliningFlood, latency_figures, probe_for
from harness.probes import settled_fds

# Probes for another path answered within this at the 99th percentile, while the readings crawl.
OTHER_PATH_P99_MS = 1000 if IS_WINDOWS else 50


class SlowReadings(unittest.TestCase):
    SECONDS = 5  # of probing while connections pipeline reports over a slow drive

    def probe_both(self, port, seconds):
        """Probes a path that needs no reading and the report, side by side, every 0.2 s."""
        other = {}
        thread = threading.Thread(target=lambda: other.update(
            result=probe_for(port, seconds, path="/other", expect=404)))
        thread.start()
        reports = probe_for(port, seconds, timeout=2.0)
        thread.join()
        return other["result"], reports

    def test_eight_clients_pipelining_reports_over_a_slow_drive(self):
        slow = SlowSystemDrive(300)
        agent, port = start_serving(self, env=slow.env)
        ask_first_report(port)
        flood = PipeliningFlood(port, connections=8, batch=20, seconds=self.SECONDS + 5)
        # Every one of them has had its first answer: they pipeline reports from here on.
        flood.wait_until_flowing(timeout=30)
        (other, other_lost), (reports, reports_lost) = self.probe_both(port, self.SECONDS)
        flood.join(timeout=self.SECONDS + 120)
        figures = latency_figures(other)
        print(f"\nreadings of 300 ms, 8 connections pipelining reports for {self.SECONDS} s: "
              f"other path "
              f"{len(other)} answered, {len(other_lost)} lost, {figures}; reports "
              f"{len(reports)} answered in {max(reports, default=0):.2f} s at most, "
              f"{len(reports_lost)} lost")
        self.assertEqual(other_lost, [])
        self.assertLessEqual(figures["p99"], OTHER_PATH_P99_MS)
        # A probe's report (the first reading of its connection) waits for the reading under
        # way and at most one of the pipelining connections', not for one of each: within a
        # load balancer's 2 s however many connections pipeline.
        self.assertEqual(reports_lost, [])
        self.assertGreaterEqual(len(reports), 2)
        self.assertLess(max(reports), 2.0)
        self.assertEqual([line for line in agent.all_lines if "health_check failed" in line], [])

    def test_a_reading_that_never_returns(self):
        slow = SlowSystemDrive(None)
        agent, port = start_serving(self, env=slow.env)
        # Two report requests: each waits for the drive, for ever, without holding up the rest.
        hung = PipeliningFlood(port, connections=2, batch=1, seconds=3)
        time.sleep(0.5)
        (other, other_lost), (reports, _) = self.probe_both(port, 2)
        hung.join()
        figures = latency_figures(other)
        print(f"\na reading that never returns: other path {len(other)} answered, "
              f"{len(other_lost)} lost, {figures}")
        self.assertEqual(other_lost, [])
        self.assertLessEqual(figures["p99"], OTHER_PATH_P99_MS)
        self.assertEqual(reports, [])

    def test_a_request_whose_client_ends_its_sending_is_answered_behind_other_reports(self):
        # As `nc -N` or `printf ... | nc -q 5` send: whole requests, then the end of the
        # client's stream, while other connections' reports are read before them. The end is
        # not a client gone: what it sent is answered, then the connection is closed.
        cases = [
            ("one report", REPORT_REQUEST, [200]),
            ("two reports pipelined", REPORT_REQUEST * 2, [200, 200]),
            ("a report, then another path",
             REPORT_REQUEST + b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", [200, 404]),
            ("HTTP/1.0", b"GET /health_check HTTP/1.0\r\n\r\n", [200]),
        ]
        slow = SlowSystemDrive(300)
        _, port = start_serving(self, env=slow.env)
        ask_first_report(port)
        for name, raw, statuses in cases:
            with self.subTest(name), contextlib.ExitStack() as stack:
                # As many reports ahead as the Windows build has reading places: the last
                # client's waits for a place on either build.
                ahead = [stack.enter_context(socket.create_connection(("127.0.0.1", port)))
                         for _ in range(4)]
                for sock in ahead:
                    sock.sendall(REPORT_REQUEST)
                time.sleep(0.1)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                    sock.sendall(raw)
                    sock.shutdown(socket.SHUT_WR)
                    answers = parse_responses(read_until_closed(sock))
                self.assertEqual([r.status for r in answers], statuses)
                for sock in ahead:
                    self.assertEqual(read_responses(sock, 1)[0].status, 200)

    def test_clients_that_give_up_on_a_hung_reading_leave_nothing_open(self):
        # Report requests that wait for a reading that never returns, each from a client that
        # gives up and resets: the agent sees each go and gives its descriptor back, though no
        # read of its was pending.
        slow = SlowSystemDrive(None)
        agent, port = start_serving(self, env=slow.env)
        pid = agent.process.pid
        self.assertEqual(request(port, target="/other").status, 404)
        before = settled_fds(pid)
        clients = 40
        for _ in range(clients):
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.sendall(REPORT_REQUEST)
                sock.settimeout(0.05)
                self.assertRaises(TimeoutError, sock.recv, 1)  # no answer: the reading hangs
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        after = settled_fds(pid)
        print(f"\n{clients} clients gave up on a hung reading: descriptors {before} before, "
              f"{after} after")
        self.assertLess(after - before, 5)
        self.assertEqual(request(port, target="/other").status, 404)  # and the rest goes on


if __name__ == "__main__":
    unittest.main()

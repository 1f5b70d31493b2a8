"""Real clients that poll the agent in the field, run against the real binary: curl,
ApacheBench, Nagios/Icinga check_http, Prometheus with blackbox_exporter, and a probe that
behaves like the kubelet's."""

import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

from harness.agent import serve
from harness.faults import MissingSystemDrive
from harness.http import free_port, read_response
from harness.processes import Helper, start_prometheus
from harness.report import ERROR_BODY, check_report

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")
CHECK_HTTP = "/usr/lib/nagios/plugins/check_http"
BLACKBOX = shutil.which("prometheus-blackbox-exporter") or "prometheus-blackbox-exporter"
PROMETHEUS = shutil.which("prometheus") or "prometheus"

healthy = None  # (agent, port): every address, IPv4 and IPv6, all readings working
failing = None  # (agent, port): the disk reading fails, every answer is 503
missing_drive = None  # what makes it fail


def setUpModule():
    # Cleanups run last first, and also when a later step here fails.
    global healthy, failing, missing_drive
    healthy = serve({"host": "0.0.0.0"})
    unittest.addModuleCleanup(healthy[0].stop)
    missing_drive = MissingSystemDrive()
    unittest.addModuleCleanup(missing_drive.close)
    failing = serve({"host": "0.0.0.0"}, missing_drive.env)
    unittest.addModuleCleanup(failing[0].stop)


def url(port, host="127.0.0.1"):
    return f"http://{host}:{port}/health_check"


def run(command, timeout=120):
    """Runs a client; its output is kept byte for byte (CRLF stays CRLF)."""
    result = subprocess.run(command, capture_output=True, timeout=timeout,
                            stdin=subprocess.DEVNULL)
    result.stdout = result.stdout.decode("utf-8", "replace")
    result.stderr = result.stderr.decode("utf-8", "replace")
    return result


class Curl(unittest.TestCase):
    def curl(self, *args):
        result = run(["curl", "-sS", *args])
        head, _, body = result.stdout.partition("\r\n\r\n")
        return result.returncode, head.split("\r\n"), body

    def test_get_head_and_http10(self):
        port = healthy[1]
        cases = [  # curl options, target host, expected status line, body expected
            (["-i"], "127.0.0.1", "HTTP/1.1 200 OK", True),
            (["-i", "--http1.0"], "127.0.0.1", "HTTP/1.0 200 OK", True),
            (["-I"], "127.0.0.1", "HTTP/1.1 200 OK", False),
            (["-i", "-g"], "[::1]", "HTTP/1.1 200 OK", True),
        ]
        for options, host, status_line, has_body in cases:
            with self.subTest(options=options, host=host):
                code, head, body = self.curl(*options, url(port, host))
                self.assertEqual(code, 0)
                self.assertEqual(head[0], status_line)
                self.assertIn("Content-Type: application/json", head)
                length = [h for h in head if h.lower().startswith("content-length: ")]
                self.assertEqual(len(length), 1, head)
                if has_body:
                    check_report(self, body.encode())
                    self.assertEqual(int(length[0].split(": ")[1]), len(body.encode()))
                else:
                    self.assertGreater(int(length[0].split(": ")[1]), 100)
                    self.assertEqual(body, "")

    def test_keep_alive_reuses_the_connection(self):
        port = healthy[1]
        result = run(["curl", "-sS", "-o", "/dev/null", "-o", "/dev/null", "-w",
                      "%{http_code} %{num_connects}\\n", url(port), url(port)])
        self.assertEqual(result.stdout.split("\n"), ["200 1", "200 0", ""])

    def test_post_expecting_100_continue_is_answered_at_once(self):
        # curl sends the body when the interim answer comes, or when its own time-out runs out.
        port = healthy[1]
        started = time.monotonic()
        code, head, body = self.curl("-i", "--expect100-timeout", "30", "-H",
                                     "Expect: 100-continue", "--data-binary", "ignored", url(port))
        elapsed = time.monotonic() - started
        self.assertEqual(code, 0)
        self.assertEqual(head[0], "HTTP/1.1 100 Continue")
        self.assertEqual(body.partition("\r\n")[0], "HTTP/1.1 200 OK")
        check_report(self, body.partition("\r\n\r\n")[2].encode())
        self.assertLess(elapsed, 10)

    def test_fail_option_on_503(self):
        result = run(["curl", "-sS", "-f", url(failing[1])])
        self.assertEqual(result.returncode, 22, result.stderr)
        code, head, body = self.curl("-i", url(failing[1]))
        self.assertEqual(head[0], "HTTP/1.1 503 Service Unavailable")
        self.assertEqual(body.encode(), ERROR_BODY)


class ApacheBench(unittest.TestCase):
    def ab(self, *options, port, requests=300):
        result = run(["ab", *options, "-n", str(requests), "-c", "4", url(port)])
        self.assertEqual(result.returncode, 0, result.stderr)
        figures = dict(re.findall(r"^([A-Za-z0-9 -]+):\s+(.*?)\s*$", result.stdout, re.M))
        self.assertEqual(figures["Complete requests"], str(requests), result.stdout)
        # The report's length changes with its figures, which ab counts as "Length" failures;
        # every other kind of failure is real.
        failed = re.search(r"\(Connect: (\d+), Receive: (\d+), Length: \d+, Exceptions: (\d+)\)",
                           result.stdout)
        if failed:
            self.assertEqual(failed.groups(), ("0", "0", "0"), result.stdout)
        return figures

    def test_http10_with_and_without_keep_alive(self):
        plain = self.ab(port=healthy[1])
        self.assertNotIn("Non-2xx responses", plain)
        self.assertNotIn("Keep-Alive requests", plain)
        kept = self.ab("-k", port=healthy[1])
        self.assertNotIn("Non-2xx responses", kept)
        self.assertEqual(kept["Keep-Alive requests"], "300")

    def test_counts_503_as_non_2xx(self):
        figures = self.ab("-k", port=failing[1], requests=50)
        self.assertEqual(figures["Non-2xx responses"], "50")
        self.assertEqual(figures["Document Length"], f"{len(ERROR_BODY)} bytes")


class CheckHttp(unittest.TestCase):
    # The command of docs/fleet.md: the status alone decides (5xx CRITICAL), a report required.
    SHOWN = ["-u", "/health_check", "-s", '"time_now"', "-w", "0.5", "-c", "1", "-t", "5"]
    # docs/fleet.md's figure test: CRITICAL unless the system drive is less than 90 % used.
    DISK_BELOW_90 = ["-r", '"disk":\\{[^}]*"used_percent":[0-8]?[0-9][,}]']

    def check(self, *options):
        return run([CHECK_HTTP, *options])

    def test_ok_on_200(self):
        port = str(healthy[1])
        cases = [
            ["-I", "127.0.0.1", "-p", port, "-u", "/health_check"],
            ["-H", "localhost", "-I", "127.0.0.1", "-p", port, "-u", "/health_check", "-t", "1"],
            ["-H", "127.0.0.1", "-p", port, *self.SHOWN],
            ["-6", "-I", "::1", "-p", port, *self.SHOWN],
        ]
        for options in cases:
            with self.subTest(options=options):
                result = self.check(*options)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stdout,
                                 r"^HTTP OK: HTTP/1.[01] 200 OK - \d+ bytes in [\d.]+ second")

    def test_figure_by_regex(self):
        result = self.check("-H", "127.0.0.1", "-p", str(healthy[1]), *self.SHOWN,
                            *self.DISK_BELOW_90)
        disk = json.loads(get(url(healthy[1])))["disk"]["used_percent"]
        if disk < 90:
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertRegex(result.stdout, r"^HTTP OK: HTTP/1.1 200 OK - ")
        else:
            self.assertEqual(result.returncode, 2, result.stdout)
            self.assertRegex(result.stdout, r"^HTTP CRITICAL: HTTP/1.1 200 OK - pattern not found")

    def test_critical_on_503(self):
        # The status line itself, not "Invalid HTTP response received from host" (what -e 200
        # would print, as for a protocol fault).
        port = str(failing[1])
        for options in (["-I", "127.0.0.1", "-p", port, "-u", "/health_check"],
                        ["-H", "127.0.0.1", "-p", port, *self.SHOWN],
                        ["-H", "127.0.0.1", "-p", port, *self.SHOWN, *self.DISK_BELOW_90]):
            with self.subTest(options=options):
                result = self.check(*options)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertRegex(result.stdout,
                                 r"^HTTP CRITICAL: HTTP/1.[01] 503 Service Unavailable - ")


def get(address):
    with urllib.request.urlopen(address, timeout=10) as response:
        return response.read().decode()


class Blackbox(unittest.TestCase):
    """blackbox_exporter with the module shipped in deploy/, and Prometheus scraping it."""

    def setUp(self):
        self.exporter_port = free_port()
        self.exporter = Helper([BLACKBOX, f"--config.file={DEPLOY}/blackbox.yml",
                                f"--web.listen-address=127.0.0.1:{self.exporter_port}"])
        self.addCleanup(self.exporter.stop)
        self.exporter.wait_for_port(self.exporter_port)

    def probe(self, target):
        query = urllib.parse.urlencode({"module": "brellan_agent", "target": target})
        text = get(f"http://127.0.0.1:{self.exporter_port}/probe?{query}")
        return {name: float(value) for name, value in
                re.findall(r"^(probe_[a-z_]+) (\S+)$", text, re.M)}

    def test_probe_success_over_ipv6_and_ipv4(self):
        # One wildcard listener answers both: the module prefers IPv6, so [::1] goes over
        # IPv6 and the IPv4 literal over IPv4.
        port = healthy[1]
        for host, protocol in (("[::1]", 6), ("127.0.0.1", 4), ("localhost", None)):
            with self.subTest(host=host):
                metrics = self.probe(url(port, host))
                self.assertEqual(metrics["probe_success"], 1, (metrics, self.exporter.log()))
                self.assertEqual(metrics["probe_http_status_code"], 200)
                if protocol:
                    self.assertEqual(metrics["probe_ip_protocol"], protocol)

    def test_probe_fails_on_503(self):
        metrics = self.probe(url(failing[1]))
        self.assertEqual(metrics["probe_success"], 0)
        self.assertEqual(metrics["probe_http_status_code"], 503)

    def test_prometheus_scrapes_the_fleet(self):
        # The shipped scrape configuration and alerting rule, pointed at this test's exporter;
        # the fleet file lists this test's agents.
        with open(os.path.join(DEPLOY, "prometheus.yml")) as f:
            config = f.read()
        self.assertEqual(config.count("127.0.0.1:9115"), 1)
        config = config.replace("127.0.0.1:9115", f"127.0.0.1:{self.exporter_port}")
        expected = {f"127.0.0.1:{healthy[1]}": "1", f"[::1]:{healthy[1]}": "1"}
        expected[f"127.0.0.1:{failing[1]}"] = "0"
        server, port = start_prometheus(self, PROMETHEUS, config, expected)
        # Every target is first scraped within one scrape interval (15 s) of the start.
        query = urllib.parse.urlencode({"query": 'probe_success{job="brellan_agent"}'})
        deadline = time.monotonic() + 60
        seen = {}
        while time.monotonic() < deadline and len(seen) < len(expected):
            time.sleep(0.5)
            try:
                answer = json.loads(get(f"http://127.0.0.1:{port}/api/v1/query?{query}"))
            except OSError:
                continue
            seen = {r["metric"]["instance"]: r["value"][1] for r in answer["data"]["result"]}
        self.assertEqual(seen, expected, server.log())
        rules = json.loads(get(f"http://127.0.0.1:{port}/api/v1/rules"))["data"]["groups"]
        self.assertIn("BrellanAgentUnhealthy", [r["name"] for g in rules for r in g["rules"]])


class KubeProbe(unittest.TestCase):
    """The kubelet's HTTP probe: a new connection per request, closed after the answer."""

    PROBES = 500
    TIMEOUT = 1.0

    def test_many_probes_all_healthy_and_quick(self):
        port = healthy[1]
        request = (f"GET /health_check HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "User-Agent: kube-probe/1.30\r\nAccept: */*\r\nConnection: close\r\n\r\n"
                   ).encode()
        latencies = []
        for _ in range(self.PROBES):
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=self.TIMEOUT) as sock:
                sock.sendall(request)
                response, _ = read_response(sock)
            latencies.append(time.monotonic() - started)
            self.assertEqual(response.status, 200)
            check_report(self, response.body)
        latencies.sort()
        print(f"kube-probe: {self.PROBES} probes, median "
              f"{statistics.median(latencies) * 1000:.2f} ms, 99th percentile "
              f"{latencies[int(len(latencies) * 0.99)] * 1000:.2f} ms, max "
              f"{latencies[-1] * 1000:.2f} ms")
        self.assertLess(latencies[-1], self.TIMEOUT / 2)


if __name__ == "__main__":
    unittest.main()

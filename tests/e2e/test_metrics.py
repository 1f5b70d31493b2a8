"""/metrics of the real binary: off unless config.json turns it on; on, a Prometheus text page
whose figures are the host's own, on both builds, with a failing reading left out and counted."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

from harness import build
from harness.agent import ask_first_report, start_serving
from harness.faults import MissingSystemDrive
from harness.http import request
from harness.processes import start_prometheus

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")
PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
VERSION = os.environ.get("AGENT_VERSION")
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-z_]+)(?:\{([^}]*)\})? (\S+)$')


def samples(body):
    """{(name, labels): value} of a page."""
    found = {}
    for line in body.decode().splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        found[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return found


class Metrics(unittest.TestCase):
    def test_off_unless_the_config_says_on(self):
        for metrics in (None, "", "off", "yes", 1, True, {"on": True}):
            with self.subTest(metrics=metrics):
                config = {"host": "127.0.0.1"}
                if metrics is not None:
                    config["metrics"] = metrics
                agent, port = start_serving(self, config=config)
                self.assertEqual(request(port, target="/metrics").status, 404)
                self.assertEqual(request(port).status, 200)
                # The file loads as before: the key means nothing else.
                self.assertTrue(any("loaded config from " in line for line in agent.all_lines),
                                agent.all_lines)
                agent.stop()

    def test_the_page_and_its_figures(self):
        agent, port = start_serving(self, config={"host": "127.0.0.1", "metrics": "ON"})
        ask_first_report(port)
        for method in ("GET", "POST", "HEAD"):
            response = request(port, method=method, target="/metrics")
            self.assertEqual(response.status, 200, method)
            self.assertEqual(response.header("content-type"), CONTENT_TYPE)
        response = request(port, target="/metrics")
        page = samples(response.body)
        self.assertEqual(page[("brellan_agent_build_info",
                               f'version="{VERSION}",platform="{build.PLATFORM_TAG}"')], 1)
        for reading in ("uptime", "memory", "disk"):
            self.assertEqual(page[("brellan_agent_reading_success", f'reading="{reading}"')], 1)
            self.assertEqual(page[("brellan_agent_reading_failures_total",
                                   f'reading="{reading}"')], 0)
        self.assertEqual(page[("brellan_agent_reports_total", 'status="200"')], 1)
        self.assertEqual(page[("brellan_agent_reports_total", 'status="503"')], 0)
        for name in ("brellan_agent_connections_closed_for_room_total",
                     "brellan_agent_log_lines_dropped_total"):
            self.assertEqual(page[(name, "")], 0)
        self.assertLessEqual(page[("brellan_agent_disk_used_bytes", "")],
                             page[("brellan_agent_disk_size_bytes", "")])
        self.assertLessEqual(page[("brellan_agent_memory_used_bytes", "")],
                             page[("brellan_agent_memory_size_bytes", "")])
        for name in ("brellan_agent_memory_load_ratio", "brellan_agent_cpu_busy_ratio"):
            self.assertTrue(0 <= page[(name, "")] <= 1, name)
        if PROMTOOL:
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=response.body,
                                     capture_output=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        if not build.IS_WINDOWS:
            self.check_linux_figures(page)

    def check_linux_figures(self, page):
        # The Linux build's readings are the kernel's own figures, read at the same moment.
        disk = os.statvfs("/")
        self.assertEqual(page[("brellan_agent_disk_size_bytes", "")], disk.f_blocks * disk.f_frsize)
        used = (disk.f_blocks - disk.f_bfree) * disk.f_frsize
        self.assertLess(abs(page[("brellan_agent_disk_used_bytes", "")] - used), 64 << 20)
        with open("/proc/meminfo") as f:
            meminfo = {k: int(v.split()[0]) * 1024 for k, v in
                       (line.split(":", 1) for line in f)}
        self.assertEqual(page[("brellan_agent_memory_size_bytes", "")], meminfo["MemTotal"])
        in_use = meminfo["MemTotal"] - meminfo["MemAvailable"]
        self.assertLess(abs(page[("brellan_agent_memory_used_bytes", "")] - in_use), 256 << 20)
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        self.assertLess(abs(page[("brellan_agent_uptime_seconds", "")] - uptime), 2)


@unittest.skipUnless(PROMETHEUS and not build.IS_WINDOWS, "Prometheus, on the Linux build")
class PrometheusScrapesMetrics(unittest.TestCase):
    def test_the_shipped_job_scrapes_the_hosts_figures(self):
        # The shipped configuration, its agents list naming this test's agent.
        _, port = start_serving(self, config={"host": "127.0.0.1", "metrics": "on"})
        with open(os.path.join(DEPLOY, "prometheus.yml")) as f:
            config = f.read()
        server, server_port = start_prometheus(self, PROMETHEUS, config, [f"127.0.0.1:{port}"])

        def query(expression):
            address = (f"http://127.0.0.1:{server_port}/api/v1/query?"
                       + urllib.parse.urlencode({"query": expression}))
            with urllib.request.urlopen(address, timeout=5) as answer:
                return {r["metric"]["__name__"]: float(r["value"][1])
                        for r in json.load(answer)["data"]["result"]}

        # The first scrape comes within one interval (15 s) of the start.
        wanted = ('{job="brellan_agent_metrics",__name__=~"brellan_agent_(disk|memory)_size_bytes'
                  '|brellan_agent_uptime_seconds"}')
        deadline = time.monotonic() + 45
        found = {}
        while time.monotonic() < deadline and len(found) < 3:
            time.sleep(0.5)
            try:
                found = query(wanted)
            except OSError:
                continue
        self.assertEqual(len(found), 3, server.log())
        disk = os.statvfs("/")
        self.assertEqual(found["brellan_agent_disk_size_bytes"], disk.f_blocks * disk.f_frsize)
        with open("/proc/meminfo") as f:
            total = int(next(line for line in f if line.startswith("MemTotal:")).split()[1])
        self.assertEqual(found["brellan_agent_memory_size_bytes"], total * 1024)
        with open("/proc/uptime") as f:
            self.assertLess(abs(found["brellan_agent_uptime_seconds"] - float(f.read().split()[0])),
                            20)  # scraped within the last interval


class MetricsWithAFailingReading(unittest.TestCase):
    """The disk reading fails, the system drive being missing (harness.faults)."""

    @classmethod
    def setUpClass(cls):
        cls.missing_drive = MissingSystemDrive()

    @classmethod
    def tearDownClass(cls):
        cls.missing_drive.close()

    def test_its_figures_are_left_out_counted_and_logged(self):
        agent, port = start_serving(self, config={"host": "127.0.0.1", "metrics": "on"},
                                    env=self.missing_drive.env)
        self.assertEqual(request(port).status, 503)
        response = request(port, target="/metrics")
        self.assertEqual(response.status, 200)
        page = samples(response.body)
        self.assertEqual(page[("brellan_agent_reading_success", 'reading="disk"')], 0)
        self.assertEqual(page[("brellan_agent_reading_success", 'reading="memory"')], 1)
        self.assertNotIn(("brellan_agent_disk_size_bytes", ""), page)
        self.assertNotIn(("brellan_agent_disk_used_bytes", ""), page)
        self.assertIn(("brellan_agent_memory_size_bytes", ""), page)
        self.assertIn(("brellan_agent_uptime_seconds", ""), page)
        # The report's failure and this scrape's.
        self.assertEqual(page[("brellan_agent_reading_failures_total", 'reading="disk"')], 2)
        self.assertEqual(page[("brellan_agent_reports_total", 'status="503"')], 1)
        self.assertRegex(agent.wait_for_line(r"^metrics: "), r"^metrics: disk: \S")
        if PROMTOOL:
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=response.body,
                                     capture_output=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()

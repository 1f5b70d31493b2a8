"""The monitoring systems' setups shipped in deploy/, each run as an admin runs it, on loopback:
Prometheus's configuration and rules checked and unit-tested with promtool (alerts_test.yml);
collectd's curl_json block reading the real agent, also once the agent went away and came back;
Zabbix agent 2's items asked for as a Zabbix server asks, of a healthy agent, a failing one and
none. Each program is Debian's (scripts/bootstrap installs them), started here with a
configuration in a temporary folder and ended by its id."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness.agent import BANNER, Agent
from harness.faults import MissingSystemDrive
from harness.http import free_port, request
from harness.processes import Helper
from harness.report import ERROR_BODY, check_report

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.join(HERE, "..", "..", "deploy")


def program(name):
    """The installed program's path, or None."""
    return shutil.which(name) or next(
        (path for path in (f"/usr/sbin/{name}", f"/usr/bin/{name}") if os.path.exists(path)), None)


PROMTOOL = program("promtool")
COLLECTD = program("collectd")
ZABBIX_AGENT2 = program("zabbix_agent2")
ZABBIX_GET = program("zabbix_get")


def run(command, timeout=60, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **options)


def shipped(name, replacements, folder):
    """deploy/<name> written into folder with each (old, new, count) replaced: old must occur
    exactly count times, so that the test reads what the admin gets, pointed at its own agent."""
    with open(os.path.join(DEPLOY, name)) as f:
        text = f.read()
    for old, new, count in replacements:
        if text.count(old) != count:
            raise AssertionError(f"{name}: {old!r} {text.count(old)} times, not {count}")
        text = text.replace(old, new)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def start_agent(port, env=None):
    """The agent on 127.0.0.1:port, once it serves."""
    agent = Agent({"port": str(port), "host": "127.0.0.1"}, env)
    try:
        agent.wait_for_line(BANNER)
        agent.wait_until_serving(port)
    except BaseException:
        agent.stop()
        raise
    return agent


def report(test, port):
    response = request(port)
    test.assertEqual(response.status, 200, response.body)
    return check_report(test, response.body)


@unittest.skipUnless(PROMTOOL, "promtool is missing (Debian's prometheus package)")
class PrometheusRules(unittest.TestCase):
    def test_configuration_and_rules_are_valid(self):
        # check config also checks the rule files and the agents list it names.
        for command in (["check", "config", "prometheus.yml"], ["check", "rules", "alerts.yml"]):
            with self.subTest(command=command):
                result = run([PROMTOOL, *command], cwd=DEPLOY)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_alerts_fire_as_documented(self):
        result = run([PROMTOOL, "test", "rules", "alerts_test.yml"], cwd=HERE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("SUCCESS", result.stdout)


@unittest.skipUnless(COLLECTD, "collectd is missing (Debian's collectd-core package)")
class Collectd(unittest.TestCase):
    """collectd reads every second (its default is 10 s), with the shipped MaxReadInterval scaled
    alike, and writes each value it reads with the csv plugin."""

    INTERVAL = 1
    DEFAULT_INTERVAL = 10
    FIGURES = {"percent-disk": ("disk", "used_percent"),
               "percent-memory": ("memory", "used_percent"),
               "percent-cpu": ("cpu", "used_percent"),
               "uptime": ("uptime", "total_seconds")}

    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="collectd-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.port = free_port()
        with open(os.path.join(DEPLOY, "collectd-brellan-agent.conf")) as f:
            cap = re.search(r"^MaxReadInterval (\d+)$", f.read(), re.M)
        # Without it collectd's cap is a day: a recovered agent might not be read for hours.
        self.assertIsNotNone(cap, "the shipped block sets no MaxReadInterval")
        shipped_cap = int(cap.group(1))
        self.assertLessEqual(shipped_cap, 300)
        self.cap = shipped_cap * self.INTERVAL // self.DEFAULT_INTERVAL
        block = shipped("collectd-brellan-agent.conf",
                        [("win-web-01.example.com:9632", f"127.0.0.1:{self.port}", 1),
                         (f"MaxReadInterval {shipped_cap}\n", f"MaxReadInterval {self.cap}\n", 1)],
                        self.work)
        self.csv = os.path.join(self.work, "csv")
        config = os.path.join(self.work, "collectd.conf")
        with open(config, "w") as f:
            f.write(f"""Hostname "collectd-test"
FQDNLookup false
BaseDir "{self.work}"
PIDFile "{self.work}/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval {self.INTERVAL}
AutoLoadPlugin false
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File STDOUT
</Plugin>
LoadPlugin csv
<Plugin csv>
  DataDir "{self.csv}"
  StoreRates false
</Plugin>
Include "{block}"
""")
        self.agent = start_agent(self.port)
        self.addCleanup(lambda: self.agent.stop())
        self.collectd = Helper([COLLECTD, "-f", "-C", config])
        self.addCleanup(self.collectd.stop)

    def latest(self):
        """{figure: (time, value)} of the last value collectd wrote for each figure so far."""
        values = {}
        folder = os.path.join(self.csv, "win-web-01.example.com", "curl_json-brellan_agent")
        for name in self.FIGURES:
            lines = []
            for path in sorted(glob.glob(os.path.join(folder, f"{name}-*"))):
                with open(path) as f:
                    lines += [line for line in f.read().splitlines()[1:] if line.count(",") == 1]
            if lines:
                at, value = lines[-1].split(",")
                values[name] = (float(at), float(value))
        return values

    def wait_for_values(self, after, timeout):
        """latest(), once every figure has a value read after the time `after`."""
        deadline = time.monotonic() + timeout
        while True:
            values = self.latest()
            if len(values) == len(self.FIGURES) and min(t for t, _ in values.values()) > after:
                return values
            if self.collectd.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"collectd wrote {values} (wanted after {after}); its log: "
                                     f"{self.collectd.log()}")
            time.sleep(0.05)

    def wait_for_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.collectd.log():
            if self.collectd.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} in collectd's log: {self.collectd.log()}")
            time.sleep(0.05)

    def check_figures(self, values):
        now, answer = time.time(), report(self, self.port)
        for name, (section, key) in self.FIGURES.items():
            at, value = values[name]
            expected = answer[section][key]
            with self.subTest(figure=name):
                self.assertEqual(value, int(value))
                if name == "uptime":  # read up to a second before the report
                    self.assertAlmostEqual(value + (now - at), expected, delta=2)
                elif name == "percent-cpu":  # changes from one second to the next
                    self.assertTrue(0 <= value <= 100, value)
                else:
                    self.assertAlmostEqual(value, expected, delta=1)

    def test_reads_the_figures_and_an_agent_that_came_back(self):
        self.check_figures(self.wait_for_values(0, timeout=15))

        # Stopped, the agent's reads fail and collectd waits longer after each one, up to the
        # cap; it is started again on the same port right after a failed read, so that the
        # next read comes a whole cap later.
        self.agent.stop()
        # Doubling from one interval, the waits reach the cap within twice the cap.
        self.wait_for_log(f"Will suspend it for {self.cap}.000 seconds",
                          timeout=2 * self.cap + 5)
        self.assertIn("curl_json plugin: curl_easy_perform failed", self.collectd.log())
        self.agent = start_agent(self.port)
        serving = time.time()
        values = self.wait_for_values(serving, timeout=4 * self.cap)
        read_again = max(t for t, _ in values.values()) - serving
        print(f"collectd: the agent read again {read_again:.2f} s after it served again"
              f" (MaxReadInterval {self.cap}, Interval {self.INTERVAL})")
        self.assertLessEqual(read_again, self.cap + self.INTERVAL)
        self.check_figures(values)


@unittest.skipUnless(ZABBIX_AGENT2 and ZABBIX_GET,
                     "zabbix_agent2 or zabbix_get is missing (Debian's zabbix-agent2 and"
                     " zabbix-proxy-sqlite3 packages)")
class ZabbixAgent2(unittest.TestCase):
    """Zabbix agent 2 with the shipped items, asked by zabbix_get as a server's passive checks
    ask, while the agent at their port is healthy, then failing a reading (503), then gone."""

    FIGURES = {"brellan.agent.disk.used_percent": ("disk", "used_percent"),
               "brellan.agent.memory.used_percent": ("memory", "used_percent"),
               "brellan.agent.cpu.used_percent": ("cpu", "used_percent"),
               "brellan.agent.uptime": ("uptime", "total_seconds")}

    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="zabbix-")
        self.addCleanup(work.cleanup)
        self.port = free_port()
        self.zabbix_port = free_port()
        items = shipped("zabbix_agent2-brellan-agent.conf",
                        [("[127.0.0.1,/health_check,9632", f"[127.0.0.1,/health_check,{self.port}",
                          6)], work.name)
        config = os.path.join(work.name, "zabbix_agent2.conf")
        with open(config, "w") as f:
            f.write(f"""LogType=console
PidFile={work.name}/zabbix_agent2.pid
ControlSocket={work.name}/agent.sock
ListenIP=127.0.0.1
ListenPort={self.zabbix_port}
Server=127.0.0.1
ServerActive=
Hostname=brellan-agent-test
Include={items}
""")
        self.zabbix = Helper([ZABBIX_AGENT2, "-c", config])
        self.addCleanup(self.zabbix.stop)
        self.zabbix.wait_for_port(self.zabbix_port)

    def get(self, key):
        result = run([ZABBIX_GET, "-s", "127.0.0.1", "-p", str(self.zabbix_port), "-k", key])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith("\n"), result.stdout)
        return result.stdout[:-1]

    def test_status_and_figures(self):
        # Healthy: status 200, and each figure as the agent's own report gives it.
        agent = start_agent(self.port)
        self.addCleanup(agent.stop)
        values = {key: self.get(key) for key in
                  ["brellan.agent.status", "brellan.agent.response_time", *self.FIGURES]}
        answer = report(self, self.port)
        self.assertEqual(values["brellan.agent.status"], "200", self.zabbix.log())
        self.assertLess(float(values["brellan.agent.response_time"]), 2)
        for key, (section, name) in self.FIGURES.items():
            with self.subTest(key=key):
                self.assertRegex(values[key], r"^\d+$")
                if key != "brellan.agent.cpu.used_percent":  # changes every second
                    self.assertAlmostEqual(int(values[key]), answer[section][name], delta=2)
        agent.stop()

        # A reading fails: the status is 503, an ordinary value, and no figure is found.
        drive = MissingSystemDrive()
        self.addCleanup(drive.close)
        failing = start_agent(self.port, drive.env)
        self.addCleanup(failing.stop)
        self.assertEqual(request(self.port).body, ERROR_BODY)
        self.assertEqual(self.get("brellan.agent.status"), "503")
        for key in self.FIGURES:
            with self.subTest(key=key, agent="failing"):
                self.assertEqual(self.get(key), "")
        failing.stop()

        # Gone: not supported, the case a trigger's nodata() covers.
        for key in ["brellan.agent.status", *self.FIGURES]:
            with self.subTest(key=key, agent="stopped"):
                self.assertRegex(self.get(key), r"^ZBX_NOTSUPPORTED: Cannot get content of web"
                                                r" page: .*connection refused")


if __name__ == "__main__":
    unittest.main()

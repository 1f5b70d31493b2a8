"""The Windows service and its installer end to end, under Wine, in a Wine prefix of this test's
own: install, run, stop, start, fail to listen, upgrade and uninstall, reading the service's
Event Log messages from Wine's eventlog debug channel.

The steps share one prefix and run in order (their names are numbered); each builds on the
state the one before it left."""

import http.client
import json
import os
import re
import socket
import sys
import time
import unittest

from harness.agent import Agent
from harness.http import free_port
from harness.wine import WinePrefix

WINE = os.environ.get("AGENT_WINE")
MSI = os.environ.get("AGENT_MSI")
MSI_UPGRADE = os.environ.get("AGENT_MSI_UPGRADE")
BINARY = os.environ.get("AGENT_BINARY")
SERVICE = "BrellanAgent"
INSTALLED_EXE = ("Program Files", "Brellan Agent", "brellan-agent.exe")
CONFIG = ("ProgramData", "brellan-agent", "config.json")
CONFIG_WINDOWS_PATH = "C:\\ProgramData\\brellan-agent\\config.json"

# Wine writes each ReportEventW string on its eventlog channel, in the class of the event type:
# err for errors, warn for warnings, trace for the rest.
EVENT = re.compile(r'^[0-9a-f]+:(trace|warn|err):eventlog:ReportEventW L"(.*)"$')
EVENT_CLASS = {"trace": "information", "warn": "warning", "err": "error"}


def unescape(text):
    """Undoes Wine's debugstr_w quoting of a string (backslash escapes)."""
    return re.sub(r'\\(x[0-9a-fA-F]{4}|u[0-9a-fA-F]{4}|.)', lambda m: {
        "n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), chr(int(m.group(1)[1:], 16))
                                             if len(m.group(1)) == 5 else m.group(1)), text)


def figure(name, value):
    """A measured figure, shown in the test's output."""
    print(f"figure: {name}: {value}", file=sys.stderr, flush=True)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def get(host, port, timeout=5):
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("GET", "/health_check")
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class ServicePrefix(WinePrefix):
    """The harness's prefix of the test's own, set up for the service: its server kept up for
    the whole test (a prefix's services are killed a moment after its last ordinary process
    ends), and the services' standard error, with the eventlog channel on, in a file beside it.
    Adds what the service's steps read: its events, its state, the installed products."""

    def __init__(self):
        super().__init__(name="agent-service-")
        self.trace_path = os.path.join(self.folder, "services.log")

    def create(self):
        started = time.monotonic()
        super().create()
        # Wine gives services ProgramData from the Public profile folder (C:\users\Public);
        # Windows gives them C:\ProgramData, where the installer puts config.json. Pointing
        # the Public folder there makes the prefix behave like Windows for the agent.
        self.add_value(r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList",
                       "Public", r"C:\ProgramData", kind="REG_EXPAND_SZ")
        # A brand-new prefix tends to run two services.exe, and then installing a service
        # fails: restart it once (and again if that did not help).
        for _ in range(3):
            self.boot()
            if len(self.processes("services.exe")) == 1:
                break
        figure("prefix ready", f"{time.monotonic() - started:.1f} s")

    def boot(self):
        """Restarts the prefix, its server to stay up, the services' log going to the trace."""
        with open(self.trace_path, "ab") as trace:
            self.restart(persistent=True, debug="-all,+eventlog", log=trace)

    def events(self):
        """(type, text) of every event reported so far."""
        found = []
        with open(self.trace_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = EVENT.match(line.rstrip("\n"))
                if m:
                    found.append((EVENT_CLASS[m.group(1)], unescape(m.group(2))))
        return found

    def wait_for_event(self, pattern, after=0, timeout=15):
        """The first event from index `after` on whose text matches; its (type, text)."""
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            for event in events[after:]:
                if re.search(pattern, event[1]):
                    return event
            if time.monotonic() > deadline:
                raise AssertionError(f"no event matching {pattern!r}; events: {events}")
            time.sleep(0.05)

    def service_state(self):
        """STATE, WIN32_EXIT_CODE and SERVICE_EXIT_CODE from `sc query`; None when there is no
        such service."""
        out = self.run("sc", "query", SERVICE)
        if out.returncode != 0:
            return None
        fields = dict(re.findall(r"^\s*(\w+)\s*:\s*(\d+)", out.stdout, re.M))
        return {"state": int(fields["STATE"]), "exit": int(fields["WIN32_EXIT_CODE"]),
                "service_exit": int(fields["SERVICE_EXIT_CODE"])}

    def wait_for_state(self, state, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            current = self.service_state()
            if current and current["state"] == state:
                return current
            if time.monotonic() > deadline:
                raise AssertionError(f"service not in state {state}: {current}")
            time.sleep(0.1)

    def installed_products(self):
        """DisplayVersion of each installed product named Brellan Agent."""
        out = self.run("reg", "query",
                       r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s")
        versions = []
        for block in re.split(r"\r?\n(?=HKEY_)", out.stdout):
            if re.search(r"DisplayName\s+REG_SZ\s+Brellan Agent\s*$", block, re.M):
                m = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block)
                versions.append(m.group(1) if m else None)
        return versions


RUNNING, STOPPED = 4, 1
ERROR_SERVICE_SPECIFIC_ERROR = 1066


@unittest.skipUnless(WINE and MSI, "the Windows build, under Wine")
class ServiceUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = ServicePrefix()
        try:
            cls.prefix.create()
            cls.port = free_port()
            # An administrator's configuration, there before the first install: the installer
            # must leave it as it is.
            cls.config_text = json.dumps({"port": str(cls.port)}) + "\r\n"
            os.makedirs(os.path.dirname(cls.prefix.file(*CONFIG)))
            with open(cls.prefix.file(*CONFIG), "w", newline="") as f:
                f.write(cls.config_text)
        except BaseException:
            cls.prefix.destroy()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prefix.destroy()

    def msiexec(self, *args):
        started = time.monotonic()
        out = self.prefix.run("msiexec", *args, "/qn")
        return out, time.monotonic() - started

    def read_config(self):
        with open(self.prefix.file(*CONFIG), newline="") as f:
            return f.read()

    def wait_for_200(self, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            try:
                status, body = get("127.0.0.1", self.port, timeout=1)
                if status == 200:
                    return json.loads(body)
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"no 200 on port {self.port}; events: {self.prefix.events()}")
            time.sleep(0.02)

    def test_1_install_starts_the_service(self):
        before = len(self.prefix.events())
        out, seconds = self.msiexec("/i", "Z:" + MSI)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /i to done", f"{seconds:.2f} s")
        figure("MSI size", f"{os.path.getsize(MSI)} bytes")
        self.assertEqual(self.prefix.wait_for_state(RUNNING)["exit"], 0)
        self.assertTrue(os.path.isfile(self.prefix.file(*INSTALLED_EXE)))
        self.assertEqual(self.read_config(), self.config_text)

        # The service's log, in order: the config from ProgramData, then the banner.
        self.assertEqual(self.prefix.wait_for_event(r"^loaded config ", before),
                         ("information", "loaded config from " + CONFIG_WINDOWS_PATH))
        banner = (f"Brellan Agent running on http://0.0.0.0:{self.port}/health_check "
                  "(windows/amd64)")
        self.assertEqual(self.prefix.wait_for_event(r"^Brellan Agent running", before),
                         ("information", banner))

        service = self.prefix.values(r"HKLM\System\CurrentControlSet\Services\BrellanAgent")
        self.assertEqual(service["DisplayName"], "Brellan Agent")
        self.assertEqual(service["ObjectName"], "NT AUTHORITY\\LocalService")
        self.assertEqual(int(service["Start"], 16), 2)  # automatic
        # Wine's installer writes the path without the quotes that Windows Installer adds;
        # the ServiceInstall row that decides it is checked in test_msi.
        self.assertEqual(service["ImagePath"].strip('"'),
                         "C:\\Program Files\\Brellan Agent\\brellan-agent.exe")
        source = self.prefix.values(
            r"HKLM\System\CurrentControlSet\Services\EventLog\Application\Brellan Agent")
        self.assertEqual(source["EventMessageFile"],
                         "C:\\Program Files\\Brellan Agent\\brellan-agent.exe")
        self.assertEqual(int(source["TypesSupported"], 16), 7)

    def test_2_reports_over_ipv4_and_ipv6(self):
        report = self.wait_for_200()
        self.assertEqual(report["platform"], "windows/amd64")
        for key in ("time_now", "uptime", "disk", "memory", "cpu"):
            self.assertIn(key, report)
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback on this host")
        status, body = get("::1", self.port)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["platform"], "windows/amd64")

    def test_3_stop_closes_the_port_and_start_opens_it(self):
        self.wait_for_200()
        started = time.monotonic()
        out = self.prefix.run("sc", "stop", SERVICE)
        self.assertEqual(out.returncode, 0, out.stdout)
        while port_open(self.port) and time.monotonic() - started < 5:
            time.sleep(0.01)
        closed = time.monotonic() - started
        figure("sc stop to port closed", f"{closed:.2f} s")
        self.assertLess(closed, 1.0)
        state = self.prefix.wait_for_state(STOPPED, timeout=2)
        self.assertEqual((state["exit"], state["service_exit"]), (0, 0))

        before = len(self.prefix.events())
        started = time.monotonic()
        out = self.prefix.run("sc", "start", SERVICE)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.wait_for_200()
        figure("sc start to first 200", f"{time.monotonic() - started:.2f} s")
        self.prefix.wait_for_state(RUNNING)
        self.prefix.wait_for_event(r"^Brellan Agent running on ", before)

    def test_4_console_program_starts_at_once_beside_the_service(self):
        # Started from Linux, the same .exe is the console program: log on standard error, no
        # events, and no wait on the service dispatcher while the service runs.
        self.assertEqual(self.prefix.service_state()["state"], RUNNING)
        before = len(self.prefix.events())
        port = free_port()
        started = time.monotonic()
        with Agent({"port": str(port), "host": "127.0.0.1"},
                   env={"WINEPREFIX": self.prefix.path, "WINEDEBUG": "-all"}) as agent:
            agent.wait_for_line(r"^Brellan Agent running on ", timeout=30)
            agent.wait_until_serving(port, timeout=30)
            seconds = time.monotonic() - started
            figure("console program start to listening, service running", f"{seconds:.2f} s")
            self.assertLess(seconds, 5.0)
            self.assertEqual(get("127.0.0.1", port)[0], 200)
        self.assertEqual([e for e in self.prefix.events()[before:] if str(port) in e[1]], [])

    def test_5_listen_failure_stops_with_an_error(self):
        self.prefix.run("sc", "stop", SERVICE)
        self.prefix.wait_for_state(STOPPED)
        before = len(self.prefix.events())
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", self.port))
            taken.listen()
            self.prefix.run("sc", "start", SERVICE)
            state = self.prefix.wait_for_state(STOPPED)
            self.assertEqual((state["exit"], state["service_exit"]),
                             (ERROR_SERVICE_SPECIFIC_ERROR, 1))
            kind, text = self.prefix.wait_for_event(r"^server failed: ", before)
            self.assertEqual(kind, "error")
            self.assertTrue(text.startswith(f"server failed: listen tcp 0.0.0.0:{self.port}: bind: "),
                            text)
            # The banner comes first, as in the console program.
            texts = [e[1] for e in self.prefix.events()[before:]]
            self.assertLess(texts.index(next(t for t in texts if t.startswith("Brellan Agent"))),
                            texts.index(text))
        out = self.prefix.run("sc", "start", SERVICE)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.wait_for_200()

    def test_6_upgrade_keeps_the_edited_config_and_the_service(self):
        edited = json.dumps({"port": str(self.port), "host": "0.0.0.0"}, indent=2) + "\r\n"
        with open(self.prefix.file(*CONFIG), "w", newline="") as f:
            f.write(edited)
        type(self).config_text = edited
        self.assertEqual(self.prefix.installed_products(), [os.environ["AGENT_VERSION"]])
        before = len(self.prefix.events())
        out, seconds = self.msiexec("/i", "Z:" + MSI_UPGRADE)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /i upgrade to done", f"{seconds:.2f} s")
        self.assertEqual(self.read_config(), edited)
        # The newer package holds the unstripped .exe: its size shows the file was replaced.
        self.assertEqual(os.path.getsize(self.prefix.file(*INSTALLED_EXE)),
                         os.path.getsize(BINARY))
        new_version = re.search(r"-(\d+\.\d+\.\d+)-", os.path.basename(MSI_UPGRADE)).group(1)
        self.assertEqual(self.prefix.installed_products(), [new_version])
        self.prefix.wait_for_state(RUNNING)
        self.wait_for_200()
        self.prefix.wait_for_event(r"^Brellan Agent running on ", before)

    def test_7_uninstall_removes_service_and_exe_keeps_config(self):
        out, seconds = self.msiexec("/x", "Z:" + MSI_UPGRADE)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /x to done", f"{seconds:.2f} s")
        self.assertIsNone(self.prefix.service_state())
        self.assertFalse(os.path.exists(self.prefix.file(*INSTALLED_EXE)))
        self.assertFalse(port_open(self.port))
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertIsNone(self.prefix.values(
            r"HKLM\System\CurrentControlSet\Services\EventLog\Application\Brellan Agent"))
        self.assertEqual(self.read_config(), self.config_text)


if __name__ == "__main__":
    unittest.main()

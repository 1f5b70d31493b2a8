"""The Windows service and its installer end to end, under Wine, in a Wine prefix of this test's
own: a fleet's walk through it. Settings refused before anything changes; install, run, stop,
start, fail to listen; a rebuild of the same version installed while another program holds the
port; an upgrade and reinstalls that set PORT, HOST and the firewall rule; uninstall by product
code. The service's Event Log messages are read from Wine's eventlog debug channel, what the
installer's custom actions did from msiexec's verbose logs, and where the agent listens from
/proc/net (Wine's sockets are the host's).

The steps share one prefix and run in order (their names are numbered); each builds on the
state the one before it left."""

import http.client
import ipaddress
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from harness.agent import Agent
from harness.http import free_port
from harness.wine import WinePrefix

WINE = os.environ.get("AGENT_WINE")
MSI = os.environ.get("AGENT_MSI")
MSI_UPGRADE = os.environ.get("AGENT_MSI_UPGRADE")
MSI_REBUILD = os.environ.get("AGENT_MSI_REBUILD")
BINARY = os.environ.get("AGENT_BINARY")
BINARY_NEXT = os.environ.get("AGENT_BINARY_NEXT")
HOLD_SERVICE = os.environ.get("AGENT_HOLD_SERVICE")
SET_START_TYPE = os.environ.get("AGENT_SET_START_TYPE")
VERSION = os.environ.get("AGENT_VERSION")
SERVICE = "BrellanAgent"
INSTALLED_EXE = ("Program Files", "Brellan Agent", "brellan-agent.exe")
INSTALLED_EXE_WINDOWS_PATH = "C:\\Program Files\\Brellan Agent\\brellan-agent.exe"
CUSTOM_FOLDER = "C:\\Agents\\Brellan\\"
CUSTOM_EXE = ("Agents", "Brellan", "brellan-agent.exe")
CUSTOM_EXE_WINDOWS_PATH = CUSTOM_FOLDER + "brellan-agent.exe"
MOVED_FOLDER = "C:\\Agents\\Moved\\"
MOVED_EXE = ("Agents", "Moved", "brellan-agent.exe")
MOVED_EXE_WINDOWS_PATH = MOVED_FOLDER + "brellan-agent.exe"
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


def listening_on(port):
    """The local addresses of the TCP sockets listening on port, from /proc/net/tcp and tcp6:
    "0.0.0.0", "::" for every address, or one address."""
    found = set()
    for name, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/net/{name}") as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, local_port = local.split(":")
                if state != "0A" or int(local_port, 16) != port:  # 0A: LISTEN
                    continue
                raw = bytes.fromhex(address)
                # Each 32-bit word is in the host's byte order (little-endian).
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.add(str(ipaddress.ip_address(raw)))
    return found


def version_of(msi):
    """The version in a package's file name."""
    return re.search(r"-(\d+\.\d+\.\d+)-", os.path.basename(msi)).group(1)


def product_code(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], check=True, capture_output=True,
                         text=True).stdout
    return re.search(r"^ProductCode\t(\S+)\r?$", out, re.M).group(1)


# Windows Installer's exit codes. Wine's msiexec ends with the code, of which a Linux exit
# status keeps the low byte (1603 shows as 67); `start /wait` in Wine's cmd sees it whole.
ERROR_SUCCESS, ERROR_INSTALL_FAILURE = 0, 1603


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
        # A new Wine 8 prefix says Windows 7, older than the installer accepts: Windows 10.
        self.add_value(r"HKCU\Software\Wine", "Version", "win10")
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

    def start_type(self):
        """The service's start type as the registry keeps it: 2 automatic, 3 manual, 4 disabled."""
        service = self.values(r"HKLM\System\CurrentControlSet\Services\BrellanAgent")
        return int(service["Start"], 16)

    def set_start_type(self, start):
        """Sets the start type as an administrator would (auto, manual or disabled)."""
        self.run(SET_START_TYPE, SERVICE, start, check=True)

    def msiexec(self, *args, log=None):
        """Runs msiexec quietly (and with a verbose log at `log`, a Linux path); its completed
        process and how long it took."""
        started = time.monotonic()
        # Wine's msiexec ignores a quoted log path: the test's folders have no spaces.
        extra = ("/l*v", "Z:" + log) if log else ()
        out = self.run("msiexec", *args, "/qn", *extra)
        return out, time.monotonic() - started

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
WSAEADDRINUSE = 10048


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def action_lines(log):
    """What the installer's custom actions wrote into a verbose log, line by line."""
    return re.findall(r"^BrellanAgent: (.*?)\r?$", log, re.M)


def netsh_commands(lines):
    """The arguments of each netsh the custom actions ran, in order."""
    return [re.sub(r"^running \S+\\netsh\.exe ", "", line, flags=re.I)
            for line in lines if line.lower().startswith("running ")]


def ran(log, action):
    """Whether a custom action ran from the installation script (deferred) or at once."""
    return re.search(rf"^Action start [\d:]+: {action}\.\r?$", log, re.M) is not None


RECOVERY = "service: recovery: restart after 5000 ms, 5000 ms, 60000 ms; reset after 86400 s: "
FAILURE_FLAG = "service: failure actions flag: an error exit code counts as a failure: "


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

    def msiexec(self, *args, log=None):
        return self.prefix.msiexec(*args, log=log)

    def log_path(self, name):
        return os.path.join(self.prefix.folder, name + ".log")

    def read_config(self):
        with open(self.prefix.file(*CONFIG), newline="") as f:
            return f.read()

    def wait_for_200(self, timeout=15, host="127.0.0.1", port=None):
        port = port or self.port
        deadline = time.monotonic() + timeout
        while True:
            try:
                status, body = get(host, port, timeout=1)
                if status == 200:
                    return json.loads(body)
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"no 200 on port {port}; events: {self.prefix.events()}")
            time.sleep(0.02)

    def assert_installed_exe(self, binary):
        with open(self.prefix.file(*INSTALLED_EXE), "rb") as f, open(binary, "rb") as g:
            self.assertTrue(f.read() == g.read(), f"the installed program is not {binary}")

    def test_00_windows_older_than_the_floor_is_refused(self):
        # The prefix made to say Windows 7 (6.1): refused before anything changes (Wine's
        # quiet install writes no text of a launch condition into the log; the table test
        # checks the message), nothing installed.
        self.prefix.add_value(r"HKCU\Software\Wine", "Version", "win7")
        try:
            log = self.log_path("old-windows")
            out, _ = self.msiexec("/i", "Z:" + MSI, log=log)
        finally:
            self.prefix.add_value(r"HKCU\Software\Wine", "Version", "win10")
        self.assertEqual(out.returncode, ERROR_INSTALL_FAILURE & 0xFF, out.stdout + out.stderr)
        text = read_log(log)
        self.assertIn("Property(S): VersionNT64 = 601", text)
        self.assertTrue(ran(text, "LaunchConditions"))
        self.assertFalse(ran(text, "CheckSettings"))
        self.assertFalse(ran(text, "InstallInitialize"))
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertFalse(os.path.exists(self.prefix.file(*INSTALLED_EXE)))

    def test_00_invalid_settings_fail_before_anything_changes(self):
        # Each is refused by CheckSettings, before InstallInitialize: exit 1603, its reason in
        # the log, nothing installed and no file written or changed.
        cases = [
            (("PORT=99999",), 'PORT="99999" is not a port: a port number is 0 to 65535'),
            (("HOST=a;b",), 'HOST="a;b" is not a host: give a host name or IPv4 address'),
            (("HOST=[::1",), 'HOST="[::1" is not a host: an IPv6 address goes in brackets'),
            (("FIREWALL=1", "REMOTE_ADDR=192.0.2.1 & calc"),
             'REMOTE_ADDR="192.0.2.1 & calc" is not a list of remote addresses'),
        ]
        folder = os.path.dirname(self.prefix.file(*CONFIG))
        before = sorted(os.listdir(folder))
        for args, reason in cases:
            log = self.log_path("invalid")
            out, seconds = self.msiexec("/i", "Z:" + MSI, *args, log=log)
            self.assertEqual(out.returncode, ERROR_INSTALL_FAILURE & 0xFF, args)
            self.assertIn("error: " + reason, "\n".join(action_lines(read_log(log))), args)
            self.assertEqual(self.prefix.installed_products(), [])
            self.assertIsNone(self.prefix.service_state())
            self.assertFalse(os.path.exists(self.prefix.file(*INSTALLED_EXE)))
            self.assertEqual(sorted(os.listdir(folder)), before)
            self.assertEqual(self.read_config(), self.config_text)
        figure("msiexec /i with an invalid setting to refused", f"{seconds:.2f} s")
        # The whole exit code, as `start /wait` gives it to a deployment script.
        out = self.prefix.run("cmd", "/c", "start", "/wait", "msiexec", "/i", "Z:" + MSI, "/qn",
                              "PORT=99999", "&", "echo", "exit=%errorlevel%")
        self.assertIn(f"exit={ERROR_INSTALL_FAILURE}", out.stdout)

    def test_00_a_staged_file_the_agent_cannot_read_is_refused(self):
        # A config.json staged as Windows PowerShell 5.1's Out-File writes it (UTF-16), or one
        # that is not JSON: without PORT and HOST the agent would listen on every interface, so
        # the installation is refused with the path and the agent's own reason, nothing done.
        staged = {
            "utf-16": ('{"host": "127.0.0.1"}\r\n'.encode("utf-16"),
                       "the file is UTF-16 text: save it as UTF-8"),
            "not JSON": (b'{"host": "127.0.0.1"', ""),
        }
        try:
            for name, (content, reason) in staged.items():
                with self.subTest(staged=name):
                    with open(self.prefix.file(*CONFIG), "wb") as f:
                        f.write(content)
                    log = self.log_path("staged")
                    out, _ = self.msiexec("/i", "Z:" + MSI, log=log)
                    self.assertEqual(out.returncode, ERROR_INSTALL_FAILURE & 0xFF)
                    errors = [line for line in action_lines(read_log(log))
                              if line.startswith("error: ")]
                    self.assertEqual(len(errors), 1, action_lines(read_log(log)))
                    self.assertTrue(errors[0].startswith(f"error: {CONFIG_WINDOWS_PATH}: {reason}"),
                                    errors[0])
                    self.assertTrue(errors[0].endswith(
                        ": the agent would not read it and would listen on 0.0.0.0:9632; save it "
                        "as UTF-8 JSON, or give PORT and HOST"), errors[0])
                    self.assertFalse(ran(read_log(log), "InstallInitialize"))
                    self.assertEqual(self.prefix.installed_products(), [])
                    with open(self.prefix.file(*CONFIG), "rb") as f:
                        self.assertEqual(f.read(), content)
        finally:
            with open(self.prefix.file(*CONFIG), "w", newline="") as f:
                f.write(self.config_text)

    def test_01_install_starts_the_service(self):
        before = len(self.prefix.events())
        log = self.log_path("install")
        out, seconds = self.msiexec("/i", "Z:" + MSI, log=log)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /i to done", f"{seconds:.2f} s")
        figure("MSI size", f"{os.path.getsize(MSI)} bytes")
        # Running when msiexec returns: StartAgent waited for it.
        self.assertEqual(self.prefix.service_state()["state"], RUNNING)
        self.assertEqual(self.prefix.wait_for_state(RUNNING)["exit"], 0)
        self.assertTrue(os.path.isfile(self.prefix.file(*INSTALLED_EXE)))
        self.assertEqual(self.read_config(), self.config_text)

        # The service's log, in order: which build starts, the config from ProgramData, then
        # the banner.
        self.assertEqual(self.prefix.wait_for_event(r"^starting the service ", before),
                         ("information",
                          f"starting the service BrellanAgent, Brellan Agent version {VERSION}"))
        self.assertEqual(self.prefix.wait_for_event(r"^loaded config ", before),
                         ("information", "loaded config from " + CONFIG_WINDOWS_PATH))
        banner = (f"Brellan Agent running on http://0.0.0.0:{self.port}/health_check "
                  "(windows/amd64)")
        self.assertEqual(self.prefix.wait_for_event(r"^Brellan Agent running", before),
                         ("information", banner))
        texts = [text for _, text in self.prefix.events()[before:]]
        self.assertEqual([t.split(" ")[0] for t in texts[:3]], ["starting", "loaded", "Brellan"],
                         texts)

        service = self.prefix.values(r"HKLM\System\CurrentControlSet\Services\BrellanAgent")
        self.assertEqual(service["DisplayName"], "Brellan Agent")
        # Wine stores the account (and runs services as the installing user).
        self.assertEqual(service["ObjectName"], "NT SERVICE\\BrellanAgent")
        self.assertEqual(int(service["Start"], 16), 2)  # automatic
        # Quoted: unquoted, a path with a space would let C:\Program.exe run instead.
        self.assertEqual(service["ImagePath"], f'"{INSTALLED_EXE_WINDOWS_PATH}"')
        source = self.prefix.values(
            r"HKLM\System\CurrentControlSet\Services\EventLog\Application\Brellan Agent")
        self.assertEqual(source["EventMessageFile"], INSTALLED_EXE_WINDOWS_PATH)
        self.assertEqual(int(source["TypesSupported"], 16), 7)

        # What the custom actions did: no setting given, so the file is left; recovery set
        # (Wine takes the actions; the flag is refused with "invalid level", as Wine's service
        # manager knows only some settings); no firewall rule; the service started.
        text = read_log(log)
        lines = action_lines(text)
        self.assertIn(f"no PORT or HOST given: {CONFIG_WINDOWS_PATH} is left as it is", lines)
        self.assertFalse(ran(text, "WriteConfig"))
        self.assertIn(RECOVERY + "set", lines)
        self.assertTrue(any(line.startswith(FAILURE_FLAG) for line in lines), lines)
        self.assertFalse(ran(text, "AddFirewallRule"))
        self.assertFalse([line for line in lines if "netsh" in line])
        self.assertTrue(any(re.fullmatch(r"the service is running \(\d+ ms\)", line)
                            for line in lines), lines)

    def test_02_reports_over_ipv4_and_ipv6(self):
        report = self.wait_for_200()
        self.assertEqual(report["platform"], "windows/amd64")
        for key in ("time_now", "uptime", "disk", "memory", "cpu"):
            self.assertIn(key, report)
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback on this host")
        status, body = get("::1", self.port)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["platform"], "windows/amd64")

    def test_03_stop_closes_the_port_and_start_opens_it(self):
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

    def test_04_console_program_starts_at_once_beside_the_service(self):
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

    def expect_port_taken_failure(self, before):
        """The service stopped with Windows' own code for a taken port, and its error event
        names the cause after the banner."""
        state = self.prefix.wait_for_state(STOPPED)
        self.assertEqual((state["exit"], state["service_exit"]), (WSAEADDRINUSE, 0))
        kind, text = self.prefix.wait_for_event(r"^server failed: ", before)
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith(f"server failed: listen tcp 0.0.0.0:{self.port}: bind: "),
                        text)
        # Wine has no text for the code: the agent names it.
        self.assertIn("WSAEADDRINUSE", text)
        # The banner comes first, as in the console program.
        texts = [e[1] for e in self.prefix.events()[before:]]
        self.assertLess(texts.index(next(t for t in texts if t.startswith("Brellan Agent"))),
                        texts.index(text))

    def test_05_listen_failure_stops_with_the_windows_error(self):
        self.prefix.run("sc", "stop", SERVICE)
        self.prefix.wait_for_state(STOPPED)
        before = len(self.prefix.events())
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", self.port))
            taken.listen()
            self.prefix.run("sc", "start", SERVICE)
            self.expect_port_taken_failure(before)
        out = self.prefix.run("sc", "start", SERVICE)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.wait_for_200()

    def test_06_same_version_rebuild_installed_while_the_port_is_taken(self):
        # A rebuild of the same version replaces the installed product (one entry, the new
        # program), keeps the edited config, and installs although another program holds the
        # port: exit 0, the service installed and stopped with the cause in the Event Log.
        edited = json.dumps({"port": str(self.port), "host": "0.0.0.0"}, indent=2) + "\r\n"
        with open(self.prefix.file(*CONFIG), "w", newline="") as f:
            f.write(edited)
        type(self).config_text = edited
        self.assertEqual(self.prefix.installed_products(), [VERSION])
        self.prefix.run("sc", "stop", SERVICE)
        self.prefix.wait_for_state(STOPPED)
        before = len(self.prefix.events())
        log = self.log_path("rebuild")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", self.port))
            taken.listen()
            out, seconds = self.msiexec("/i", "Z:" + MSI_REBUILD, log=log)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            figure("msiexec /i same-version rebuild, port taken, to done", f"{seconds:.2f} s")
            self.assertEqual(self.prefix.installed_products(), [VERSION])
            uninstall = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\"
            self.assertIsNotNone(self.prefix.values(uninstall + product_code(MSI_REBUILD)))
            self.assertIsNone(self.prefix.values(uninstall + product_code(MSI)))
            self.assert_installed_exe(BINARY)  # the rebuild holds the unstripped program
            self.assertEqual(self.read_config(), edited)
            self.expect_port_taken_failure(before)
            # The code's text is the agent's own for it (Wine's system has none for 10048, so it
            # is the Winsock name the agent gives).
            stopped = [line for line in action_lines(read_log(log))
                       if line.startswith(f"the service stopped as it started, exit code "
                                          f"{WSAEADDRINUSE}: ")]
            self.assertEqual(len(stopped), 1, action_lines(read_log(log)))
            self.assertIn("address already in use (10048): it stays installed, the Application "
                          "log names the cause, and its recovery actions start it again",
                          stopped[0])
        # Once the port is free the service starts (on Windows its recovery actions start it
        # 5 s after the failure; Wine applies none).
        out = self.prefix.run("sc", "start", SERVICE)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertEqual(self.prefix.wait_for_state(RUNNING)["exit"], 0)
        self.wait_for_200()

    def test_07_failed_upgrade_keeps_the_running_agent(self):
        # An upgrade whose writing of config.json fails (a folder stands where its new copy is
        # written) fails as a whole: the version before stays installed and running, on its
        # port, its configuration byte for byte.
        blocker = self.prefix.file(*CONFIG) + ".new"
        os.mkdir(blocker)
        self.addCleanup(os.rmdir, blocker)
        log = self.log_path("failed-upgrade")
        new_port = free_port()
        out, seconds = self.msiexec("/i", "Z:" + MSI_UPGRADE, f"PORT={new_port}", log=log)
        figure("msiexec /i failed upgrade to rolled back", f"{seconds:.2f} s")
        self.assertEqual(out.returncode, ERROR_INSTALL_FAILURE & 0xFF, out.stdout + out.stderr)
        lines = action_lines(read_log(log))
        self.assertTrue(any(line.startswith("error: cannot write ") for line in lines))
        # A firewall rule for the program, had an earlier install made one, was pointed at the
        # new port first, and back at the old one as the installation rolled back.
        self.assertEqual(netsh_commands(lines), [
            f'advfirewall firewall set rule name="Brellan Agent" dir=in '
            f'program="{INSTALLED_EXE_WINDOWS_PATH}" new localport={new_port}',
            f'advfirewall firewall set rule name="Brellan Agent" dir=in '
            f'program="{INSTALLED_EXE_WINDOWS_PATH}" new localport={self.port}'])
        self.assertEqual(self.prefix.installed_products(), [VERSION])
        self.assertEqual(self.prefix.wait_for_state(RUNNING)["exit"], 0)
        self.wait_for_200()
        self.assertEqual(self.read_config(), self.config_text)
        self.assert_installed_exe(BINARY)

    def test_08_upgrade_with_port_and_firewall(self):
        # PORT alone: the port is rewritten, the host the administrator set is kept; the
        # firewall rule for that port, scoped to the given addresses; recovery set again.
        type(self).old_port, type(self).port = self.port, free_port()
        before = len(self.prefix.events())
        log = self.log_path("upgrade")
        out, seconds = self.msiexec("/i", "Z:" + MSI_UPGRADE, f"PORT={self.port}", "FIREWALL=1",
                                    "REMOTE_ADDR=192.0.2.0/24, localsubnet", log=log)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /i upgrade with PORT, FIREWALL, REMOTE_ADDR to done", f"{seconds:.2f} s")
        self.assertEqual(self.prefix.service_state()["state"], RUNNING)
        self.assertEqual(json.loads(self.read_config()), {"port": str(self.port), "host": "0.0.0.0"})
        self.assert_installed_exe(BINARY_NEXT)
        self.assertEqual(self.prefix.installed_products(), [version_of(MSI_UPGRADE)])
        self.wait_for_200()
        self.assertTrue(listening_on(self.port) & {"0.0.0.0", "::"}, listening_on(self.port))
        self.assertFalse(port_open(self.old_port))
        self.prefix.wait_for_event(rf"^Brellan Agent running on http://0\.0\.0\.0:{self.port}/",
                                   before)
        text = read_log(log)
        lines = action_lines(text)
        self.assertIn(RECOVERY + "set", lines)
        self.assertTrue(ran(text, "AddFirewallRule"))
        # The config.json that was there gets the folder's permissions. Wine keeps no ACLs: what
        # shows here is that the action ran for that file, and what Wine answered.
        config = [line for line in lines if "the folder's permissions" in line]
        self.assertEqual(len(config), 1, lines)
        self.assertIn(CONFIG_WINDOWS_PATH, config[0])
        self.assertEqual(netsh_commands(lines), [
            f'advfirewall firewall delete rule name="Brellan Agent" dir=in '
            f'program="{INSTALLED_EXE_WINDOWS_PATH}"',
            f'advfirewall firewall add rule name="Brellan Agent" dir=in action=allow protocol=TCP '
            f'localport={self.port} program="{INSTALLED_EXE_WINDOWS_PATH}" profile=any enable=yes '
            f'remoteip=192.0.2.0/24,LocalSubnet'])
        self.assertIn("netsh exited with 0", lines)  # Wine's netsh does nothing and says 0
        type(self).config_text = self.read_config()

    def test_08a_an_older_package_is_refused(self):
        # The package before the upgrade, over it: refused before anything changes, with both
        # versions in the message; the newer agent stays installed and serving.
        new_version = version_of(MSI_UPGRADE)
        log = self.log_path("downgrade")
        out, _ = self.msiexec("/i", "Z:" + MSI, log=log)
        self.assertEqual(out.returncode, ERROR_INSTALL_FAILURE & 0xFF, out.stdout + out.stderr)
        self.assertIn(f"error: version {new_version} of Brellan Agent is installed, newer than "
                      f"this package's {VERSION}: an older package never replaces a newer one",
                      "\n".join(action_lines(read_log(log))))
        self.assertFalse(ran(read_log(log), "InstallInitialize"))
        self.assertEqual(self.prefix.installed_products(), [new_version])
        self.assert_installed_exe(BINARY_NEXT)
        self.assertEqual(self.prefix.service_state()["state"], RUNNING)
        self.wait_for_200()

    def test_09_maintenance_runs_take_no_settings(self):
        # Installing the installed version again, and a repair, are maintenance runs: a
        # standard user may start them, so they take no PORT, HOST or FIREWALL: config.json and
        # the firewall stay as the upgrade left them.
        config = self.read_config()
        port = free_port()
        runs = {
            "install-again": ("/i", "Z:" + MSI_UPGRADE, f"PORT={port}", "HOST=[::1]",
                              "FIREWALL=1"),
            "repair": ("/i", "Z:" + MSI_UPGRADE, "REINSTALL=ALL", "REINSTALLMODE=vomus",
                       f"PORT={port}", "FIREWALL=1"),
        }
        for name, args in runs.items():
            with self.subTest(run=name):
                log = self.log_path(name)
                out, seconds = self.msiexec(*args, log=log)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                figure(f"msiexec {name} with settings to done", f"{seconds:.2f} s")
                text = read_log(log)
                for action in ("WriteConfig", "AddFirewallRule"):
                    self.assertFalse(ran(text, action), action)
                self.assertFalse([line for line in action_lines(text) if "netsh" in line])
                # Said, not silently dropped.
                ignored = "PORT, HOST and FIREWALL" if name == "install-again" else "PORT and FIREWALL"
                self.assertIn("settings apply at a first install and an upgrade only: this "
                              f"maintenance run ignored {ignored}", action_lines(text))
                self.assertEqual(self.read_config(), config)
                self.assertEqual(self.prefix.service_state()["state"], RUNNING)
                self.wait_for_200()
        self.assertFalse(port_open(port))

    def test_10_uninstall_by_product_code_removes_service_exe_and_rule_keeps_config(self):
        log = self.log_path("uninstall")
        out, seconds = self.msiexec("/x", product_code(MSI_UPGRADE), log=log)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /x {ProductCode} to done", f"{seconds:.2f} s")
        self.assertIsNone(self.prefix.service_state())
        self.assertFalse(os.path.exists(self.prefix.file(*INSTALLED_EXE)))
        self.assertFalse(port_open(self.port))
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertIsNone(self.prefix.values(
            r"HKLM\System\CurrentControlSet\Services\EventLog\Application\Brellan Agent"))
        self.assertEqual(self.read_config(), self.config_text)
        text = read_log(log)
        self.assertTrue(ran(text, "RemoveFirewallRule"))
        self.assertIn(f'advfirewall firewall delete rule name="Brellan Agent" dir=in '
                      f'program="{INSTALLED_EXE_WINDOWS_PATH}"', "\n".join(action_lines(text)))

    def test_11_install_to_a_folder_of_its_own_with_ipv6_host_and_firewall(self):
        # A first install takes the settings: the program in the given folder, the service and
        # the firewall rule naming it there, the agent on the given address. The config.json
        # staged there is UTF-16, which the agent cannot read: PORT and HOST replace it with
        # UTF-8 the agent reads.
        host = "[::1]" if ipv6_loopback() else "127.0.0.1"
        type(self).port = free_port()
        with open(self.prefix.file(*CONFIG), "wb") as f:
            f.write('{"host": "127.0.0.1"}\r\n'.encode("utf-16"))
        log = self.log_path("install-custom")
        out, seconds = self.msiexec("/i", "Z:" + MSI, "INSTALLFOLDER=" + CUSTOM_FOLDER,
                                    f"PORT={self.port}", f"HOST={host}", "METRICS=1",
                                    "FIREWALL=1", log=log)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /i to a folder of its own with PORT, HOST, FIREWALL to done",
               f"{seconds:.2f} s")
        with open(self.prefix.file(*CONFIG), "rb") as f:
            self.assertEqual(json.loads(f.read().decode("utf-8")),
                             {"port": str(self.port), "host": host, "metrics": "on"})
        self.assert_in_custom_folder(None, log)
        self.assertEqual(listening_on(self.port), {host.strip("[]")})
        # METRICS=1: the service also serves /metrics.
        connection = http.client.HTTPConnection(host.strip("[]"), self.port, timeout=5)
        connection.request("GET", "/metrics")
        metrics = connection.getresponse()
        self.assertEqual(metrics.status, 200)
        self.assertIn(f'brellan_agent_build_info{{version="{VERSION}",platform="windows/amd64"}} 1',
                      metrics.read().decode())
        connection.close()
        self.assertEqual(get(host.strip("[]"), self.port)[0], 200)

    def test_12_a_rebuild_that_moves_the_program_moves_its_rule(self):
        # A same-version rebuild given another INSTALLFOLDER and a new PORT: the program, the
        # service and the firewall rule made with the program all move there, the rule to the
        # new port; the host stays. The administrator had disabled the service: it stays
        # disabled and stopped.
        self.prefix.run("sc", "stop", SERVICE)
        self.prefix.wait_for_state(STOPPED)
        self.prefix.set_start_type("disabled")
        old_port, type(self).port = self.port, free_port()
        log = self.log_path("rebuild-moved")
        out, _ = self.msiexec("/i", "Z:" + MSI_REBUILD, "INSTALLFOLDER=" + MOVED_FOLDER,
                              f"PORT={self.port}", log=log)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # The service registered anew for the program's new place, never deleted.
        self.assertTrue(ran(read_log(log), "InstallService"))
        lines = action_lines(read_log(log))
        self.assertEqual(netsh_commands(lines), [
            f'advfirewall firewall set rule name="Brellan Agent" dir=in '
            f'program="{CUSTOM_EXE_WINDOWS_PATH}" new program="{MOVED_EXE_WINDOWS_PATH}" '
            f'localport={self.port}'])
        self.assertEqual(self.prefix.start_type(), 4)
        self.assertEqual(self.prefix.service_state()["state"], STOPPED)
        self.assertIn("the service is left stopped, as it was", lines)
        self.assertFalse(port_open(self.port) or port_open(old_port))
        # Enabled again, it serves from the new place on the new port.
        self.prefix.set_start_type("auto")
        self.prefix.run("sc", "start", SERVICE)
        self.prefix.wait_for_state(RUNNING)
        self.assert_in_custom_folder(None, log, MOVED_EXE, MOVED_EXE_WINDOWS_PATH)
        self.assertFalse(os.path.exists(self.prefix.file(*CUSTOM_EXE)))
        host = json.loads(self.read_config())["host"].strip("[]")
        self.wait_for_200(host=host)

    def test_13_upgrade_keeps_the_folder_and_the_port(self):
        # Without INSTALLFOLDER the upgrade stays where the first install put the program;
        # HOST alone keeps the port. Meanwhile a tool holds the service open (as an open
        # Services console does) past the installer's 30 s wait for a deleted service to go:
        # the upgrade changes the service in place and never deletes it, so there is nothing to
        # wait for, and nothing that could vanish once the tool lets go.
        held = self.log_path("held")
        holder = self.prefix.spawn(HOLD_SERVICE, SERVICE, "Z:" + held, "35")
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        deadline = time.monotonic() + 30
        while not os.path.exists(held):
            self.assertIsNone(holder.poll(), "the service could not be held open")
            self.assertLess(time.monotonic(), deadline, "the service was not held open")
            time.sleep(0.05)
        # The administrator set the service to start by hand, and started it: it stays manual,
        # and runs.
        self.prefix.set_start_type("manual")
        log = self.log_path("upgrade-custom")
        out, seconds = self.msiexec("/i", "Z:" + MSI_UPGRADE, "HOST=127.0.0.1", "FIREWALL=1",
                                    log=log)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        figure("msiexec /i upgrade in a folder of its own, the service held open, to done",
               f"{seconds:.2f} s")
        self.assertLess(seconds, 30)
        lines = action_lines(read_log(log))
        self.assertFalse([line for line in lines if "deleted" in line], lines)
        self.assertIn(f"service: registered for {MOVED_EXE_WINDOWS_PATH}, start type manual",
                      lines)
        self.assertEqual(json.loads(self.read_config()), {"port": str(self.port),
                                                          "host": "127.0.0.1", "metrics": "on"})
        self.assert_in_custom_folder(BINARY_NEXT, log, MOVED_EXE, MOVED_EXE_WINDOWS_PATH)
        self.assertEqual(listening_on(self.port), {"127.0.0.1"})
        self.assertEqual(get("127.0.0.1", self.port)[0], 200)
        self.assertEqual(self.prefix.start_type(), 3)
        # Once the tool has let go (it never saw a deletion), the service stops and starts
        # again.
        self.assertEqual(holder.wait(60), 3)
        self.prefix.run("sc", "stop", SERVICE)
        self.prefix.wait_for_state(STOPPED)
        out = self.prefix.run("sc", "start", SERVICE)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertEqual(self.prefix.wait_for_state(RUNNING)["exit"], 0)
        self.wait_for_200(host="127.0.0.1")
        type(self).config_text = self.read_config()

    def test_14_the_guides_uninstall_removes_whichever_build_is_installed(self):
        # The guide's command for scripts and Intune, which needs no build's product code: it
        # reads the installed one from the registry (the 64-bit view, also from a 32-bit
        # process). It also removes the firewall rule of the program's folder.
        log = self.log_path("uninstall-custom")
        command = (r"""for /f "tokens=3" %c in ('reg query "HKLM\SOFTWARE\Brellan\Brellan Agent" """
                   r"""/v ProductCode /reg:64') do start /wait msiexec /x %c /qn /l*v Z:""" + log)
        # Typed at cmd's prompt, as an Intune uninstall command or a script runs it (given as
        # an argument, Wine's quoting of it would change the command).
        out = subprocess.run([self.prefix.wine, "cmd"], input=command + "\r\nexit\r\n",
                             env=self.prefix.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertIsNone(self.prefix.service_state())
        self.assertFalse(os.path.exists(self.prefix.file(*MOVED_EXE)))
        self.assertEqual(self.read_config(), self.config_text)
        self.assertIn(f'advfirewall firewall delete rule name="Brellan Agent" dir=in '
                      f'program="{MOVED_EXE_WINDOWS_PATH}"',
                      "\n".join(action_lines(read_log(log))))

    def assert_in_custom_folder(self, binary, log, exe=CUSTOM_EXE,
                                exe_windows_path=CUSTOM_EXE_WINDOWS_PATH):
        """The program (these bytes, when given) in the folder of its own and not in Program
        Files, and the service and the firewall rule naming it there."""
        self.assertTrue(os.path.isfile(self.prefix.file(*exe)))
        if binary is not None:
            with open(self.prefix.file(*exe), "rb") as f, open(binary, "rb") as g:
                self.assertTrue(f.read() == g.read(), f"the installed program is not {binary}")
        self.assertFalse(os.path.exists(self.prefix.file(*INSTALLED_EXE)))
        service = self.prefix.values(r"HKLM\System\CurrentControlSet\Services\BrellanAgent")
        self.assertEqual(service["ImagePath"].strip('"'), exe_windows_path)
        self.assertEqual(self.prefix.service_state()["state"], RUNNING)
        netsh = [line for line in action_lines(read_log(log))
                 if line.lower().startswith("running ")]
        self.assertTrue(netsh)
        for line in netsh:
            self.assertIn(f'program="{exe_windows_path}"', line)


if __name__ == "__main__":
    unittest.main()

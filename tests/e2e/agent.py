"""Starts the real agent binary (natively, or the .exe under Wine) and talks HTTP to it."""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ["AGENT_BINARY"]
WINE = os.environ.get("AGENT_WINE")
PLATFORM_TAG = os.environ["AGENT_PLATFORM_TAG"]
IS_WINDOWS = WINE is not None
# Set to address or thread when the binary was built with that sanitizer.
SANITIZER = os.environ.get("AGENT_SANITIZE") or None
# Wine needs a few seconds for its first start; a native binary starts at once.
START_TIMEOUT = 60 if IS_WINDOWS else 10

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
# How AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer begin their reports.
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """One agent process in a temporary working directory holding its config.json."""

    def __init__(self, config=None, env=None, workdir=None, binary=BINARY, preexec_fn=None):
        self.tmp = tempfile.TemporaryDirectory() if workdir is None else None
        self.workdir = workdir or self.tmp.name
        if config is not None:
            text = config if isinstance(config, str) else json.dumps(config)
            with open(os.path.join(self.workdir, "config.json"), "w") as f:
                f.write(text)
        command = [WINE, binary] if IS_WINDOWS else [binary]
        environment = dict(os.environ)
        if not IS_WINDOWS:
            environment.pop("ProgramData", None)
        environment.update(env or {})
        self.lines = queue.Queue()
        self.all_lines = []
        self.process = subprocess.Popen(command, cwd=self.workdir, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, start_new_session=True,
                                        preexec_fn=preexec_fn)
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.all_lines.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_line(self, pattern, timeout=START_TIMEOUT):
        """The message part of the first log line (from now on) matching pattern."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no log line matching {pattern!r}; log: {self.all_lines}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"agent ended before {pattern!r}; log: {self.all_lines}")
            m = LOG_LINE.match(line)
            if m is None:
                raise AssertionError(f"malformed log line: {line!r}")
            if re.search(pattern, m.group(1)):
                return m.group(1)

    def wait_until_serving(self, port, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                if self.process.poll() is not None:
                    raise AssertionError(f"agent exited; log: {self.all_lines}")
                time.sleep(0.05)
        raise AssertionError(f"agent not listening on {port}; log: {self.all_lines}")

    def wait_exit(self, timeout=START_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            # The whole group, so nothing Wine started for the agent outlives it. The agent has
            # no shutdown of its own: SIGTERM would end it just as abruptly, without exit
            # handlers, so a sanitizer's leak check could not run either way. Sanitizer reports
            # of memory errors and races are written when they happen, and are caught below.
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.reader.join(timeout=5)
        if not self.reader.is_alive():
            self.process.stderr.close()
        if self.tmp:
            self.tmp.cleanup()
        reports = [line for line in self.all_lines if SANITIZER_REPORT.search(line)]
        if reports:
            raise AssertionError("sanitizer report in the agent's log:\n" +
                                 "\n".join(self.all_lines))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_serving(test, config=None, env=None):
    """An agent listening on a free loopback port; stopped when the test ends."""
    port = free_port()
    cfg = {"port": str(port), "host": "127.0.0.1"}
    cfg.update(config or {})
    agent = Agent(cfg, env)
    test.addCleanup(agent.stop)
    agent.wait_for_line(r"^Brellan Agent running on ")
    agent.wait_until_serving(port)
    return agent, port


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        return self.headers.get(name.lower())


def read_response(sock, head_only=False, buffer=b""):
    """Reads one response from the socket; returns it and any bytes after it."""
    data = buffer
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed mid-head: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status, reason = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed mid-body")
        rest += chunk
    return Response(int(status), reason, headers, rest[:length], head), rest[length:]


def request(port, method="GET", target="/health_check", headers=None, body=b"",
            version="HTTP/1.1", host="127.0.0.1"):
    """One request on a new connection, closed after the answer."""
    lines = [f"{method} {target} {version}"]
    all_headers = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    all_headers.update(headers or {})
    for name, value in all_headers.items():
        if value is not None:
            lines.append(f"{name}: {value}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
    with socket.create_connection((host, port), timeout=10) as sock:
        sock.sendall(raw)
        response, _ = read_response(sock, head_only=(method == "HEAD"))
        return response

"""Starts the real agent binary (natively, or the .exe under Wine) and reads its log."""

import fcntl
import json
import os
import queue
import re
import resource
import select
import signal
import subprocess
import tempfile
import threading
import time

from harness import build
from harness.http import end_connection, free_port, request
from harness.wine import WinePrefix

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
# How AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer begin their reports.
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:")
BANNER = r"^Brellan Agent running on "


class Agent:
    """One agent process in a working directory holding its config.json: a temporary one unless
    workdir is given. binary defaults to the build under test; wrapper is a command that runs it
    (e.g. valgrind and its options), for the Linux build. stderr, a descriptor, takes the
    agent's standard error instead of a pipe read here (a LogPipe's write end): then no line is
    read here, and wait_for_line cannot be used."""

    def __init__(self, config=None, env=None, workdir=None, binary=None, preexec_fn=None,
                 wrapper=(), stderr=None):
        binary = binary or build.BINARY
        self.tmp = tempfile.TemporaryDirectory() if workdir is None else None
        self.workdir = workdir or self.tmp.name
        if config is not None:
            text = config if isinstance(config, str) else json.dumps(config)
            with open(os.path.join(self.workdir, "config.json"), "w") as f:
                f.write(text)
        command = [build.WINE, binary] if build.IS_WINDOWS else [*wrapper, binary]
        environment = dict(os.environ)
        if not build.IS_WINDOWS:
            environment.pop("ProgramData", None)
        environment.update(env or {})
        self.lines = queue.Queue()
        self.all_lines = []
        self.process = subprocess.Popen(command, cwd=self.workdir, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE if stderr is None else stderr,
                                        start_new_session=True, preexec_fn=preexec_fn)
        self.reader = None
        if stderr is None:
            self.reader = threading.Thread(target=self._read_log, daemon=True)
            self.reader.start()

    def _read_log(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.all_lines.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_line(self, pattern, timeout=build.START_TIMEOUT):
        """The message part of the first log line (from now on) matching pattern."""
        if self.reader is None:
            raise AssertionError("this agent's log is not read here")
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

    def wait_until_serving(self, port, timeout=build.START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                end_connection(port)
                return
            except OSError:
                if self.process.poll() is not None:
                    raise AssertionError(f"agent exited with status {self.process.returncode}; "
                                         f"log: {self.all_lines}")
                time.sleep(0.05)
        raise AssertionError(f"agent not listening on {port}; log: {self.all_lines}")

    def wait_exit(self, timeout=build.START_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            # The whole group, so nothing Wine started for the agent outlives it. The agent has
            # no shutdown of its own: SIGTERM would end it just as abruptly, without exit
            # handlers, so a sanitizer's leak check could not run either way. Sanitizer reports
            # of memory errors and races are written when they happen, and are caught below.
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        if self.reader is not None:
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


class LogPipe:
    """A pipe for an agent's standard error that the test reads only when it chooses, as a
    paused terminal or a stalled log collector does: pass write_end to Agent as stderr, then
    close_write_end(). read_until() takes lines off it; fill() writes filler bytes of the test's
    own until the pipe is full, so that the agent's next write finds no room."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.read_end, False)
        self.pending = b""  # read, not yet cut into lines

    def capacity(self):
        """The pipe's size in bytes (64 KiB unless changed)."""
        return fcntl.fcntl(self.read_end, fcntl.F_GETPIPE_SZ)

    def close_write_end(self):
        """The test's copy; the agent keeps its own."""
        if self.write_end is not None:
            os.close(self.write_end)
            self.write_end = None

    def fill(self):
        """Writes filler ("x") until the pipe takes no more; returns how many bytes. A write end
        of the test's own, non-blocking: the agent's shares the pipe but not that setting."""
        end = os.open(f"/proc/self/fd/{self.read_end}", os.O_WRONLY | os.O_NONBLOCK)
        filled = 0
        try:
            for size in (4096, 1):
                while True:
                    try:
                        filled += os.write(end, b"x" * size)
                    except BlockingIOError:
                        break
        finally:
            os.close(end)
        return filled

    def read_bytes(self, count, timeout):
        """Exactly count bytes (the filler, say), or fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while len(self.pending) < count:
            if not self._read_more(deadline):
                raise AssertionError(f"{len(self.pending)} of {count} bytes in {timeout} s")
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def read_until(self, pattern, timeout):
        """The whole lines read until one matching pattern (a regular expression searched in
        each line), that one included; fails after timeout seconds with what came."""
        deadline = time.monotonic() + timeout
        lines = []
        while True:
            while b"\n" in self.pending:
                raw, _, self.pending = self.pending.partition(b"\n")
                lines.append(raw.decode("utf-8", "replace").rstrip("\r"))
                if re.search(pattern, lines[-1]):
                    return lines
            if not self._read_more(deadline):
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s; "
                                     f"{len(lines)} lines, the last ones: {lines[-5:]}")

    def _read_more(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([self.read_end], [], [], remaining)[0]:
            return False
        try:
            chunk = os.read(self.read_end, 1 << 16)
        except BlockingIOError:
            return True
        if not chunk:
            return False
        self.pending += chunk
        return True

    def close(self):
        self.close_write_end()
        os.close(self.read_end)


def serve(config=None, env=None, **options):
    """An agent listening on a free port, by default of the loopback address only; config
    entries override the port and host. Returns it once it serves, with the port; stops it
    if it does not. options go to Agent (workdir, binary, preexec_fn, wrapper, stderr); with
    stderr its banner is not waited for, only its listener."""
    port = free_port()
    cfg = {"port": str(port), "host": "127.0.0.1"}
    cfg.update(config or {})
    agent = Agent(cfg, env, **options)
    try:
        if agent.reader is not None:
            agent.wait_for_line(BANNER)
        agent.wait_until_serving(port)
    except BaseException:
        agent.stop()
        raise
    return agent, port


def start_serving(test, config=None, env=None, **options):
    """serve(), with the agent stopped when the test ends."""
    agent, port = serve(config, env, **options)
    test.addCleanup(agent.stop)
    return agent, port


def start_serving_with_few_handles(test, limit, env=None, **options):
    """start_serving() for an agent that may hold only about `limit` descriptors: its own limit
    on Linux; under Wine, whose sockets are wineserver's descriptors, a prefix of the test's own
    whose server has room for `limit` more, standing for a Windows host out of handles."""
    if not build.IS_WINDOWS:
        return start_serving(
            test, env=env,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
            **options)
    prefix = WinePrefix()
    test.addCleanup(prefix.destroy)
    prefix.create()
    served = start_serving(test, env=dict(env or {}, WINEPREFIX=prefix.path), **options)
    prefix.limit_server_handles(limit)
    return served


def ask_first_report(port):
    """Asks for the agent's first report alone, before a test's clients ask for many at once:
    Wine's GlobalMemoryStatusEx keeps its figures for a second without a lock, and a call made
    while the first one fills them finds zeros (Windows' does not), which fails that report."""
    status = request(port).status
    if status != 200:
        raise AssertionError(f"the first report: status {status}")

"""A Wine prefix of the test's own, for the Windows build: made in a temporary folder, its Wine
commands and its wineserver run for it alone, removed at the end.

What lives in one prefix stays there: its registry, its drive C:, its services and its
wineserver. A test that must change any of these makes a prefix of its own rather than touch
the one the whole run shares (the WINEPREFIX CTest gives). Everything here names the prefix by
WINEPREFIX, so stopping it ends only what runs in it."""

import os
import re
import resource
import subprocess
import tempfile
import time

from harness import build

# A value in `reg query` output: four spaces, name, four spaces, type, four spaces, data.
REG_VALUE = re.compile(r"^\s{4}(\S.*?)\s{4}(REG_\w+)\s{4}(.*?)\r?$", re.M)


class WinePrefix:
    """A prefix at `path`, inside a temporary `folder` the caller may keep files of its own in.
    Nothing is made until create(); destroy() ends the prefix's server and whatever still runs
    in it, and removes the folder.

    Commands run with WINEDEBUG=-all unless told otherwise; wine is build.WINE unless given."""

    def __init__(self, name="agent-wine-", wine=None):
        self.wine = wine or build.WINE
        if not self.wine:
            raise RuntimeError("AGENT_WINE is not set: a Wine prefix needs the Windows build")
        self.wineserver = os.path.join(os.path.dirname(self.wine), "wineserver")
        self._tmp = tempfile.TemporaryDirectory(prefix=name)
        self.folder = self._tmp.name
        self.path = os.path.join(self.folder, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all")
        self._destroyed = False

    # Commands in the prefix.

    def _environment(self, debug):
        return self.env if debug is None else dict(self.env, WINEDEBUG=debug)

    def run(self, *args, check=False, debug=None, log=None, timeout=120):
        """Runs `wine *args` in this prefix and returns the finished process, its output as
        text. debug is the WINEDEBUG to use; log, an open binary file, takes its standard error
        instead (standard output is then dropped). check: fail unless it exits with 0."""
        if log is None:
            result = subprocess.run([self.wine, *args], env=self._environment(debug),
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    errors="replace", timeout=timeout)
        else:
            result = subprocess.run([self.wine, *args], env=self._environment(debug),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=log, timeout=timeout)
        if check and result.returncode != 0:
            said = "its standard error is in the log" if log is not None else repr(result.stderr)
            raise AssertionError(f"wine {' '.join(args)} failed ({result.returncode}): {said}")
        return result

    def spawn(self, *args):
        """Starts `wine *args` in this prefix and returns at once with the process; what it
        writes is dropped (a pipe would be held open by a server it starts)."""
        return subprocess.Popen([self.wine, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def server(self, *args, timeout=60):
        """Runs wineserver for this prefix only (-p: stay up; -k: end it and everything in the
        prefix; -w: wait until it has ended). -k and -w fail when no server runs: that is fine,
        so the exit status is returned, not checked."""
        # Not through pipes: a server it starts keeps what it inherited, and would hold them open.
        return subprocess.run([self.wineserver, *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode

    # The prefix's life.

    def create(self):
        """Makes the prefix (wineboot --init). Its server may stay up for a moment after."""
        self.run("wineboot", "--init", check=True, timeout=300)

    def stop(self):
        """Ends this prefix's wineserver, and with it whatever still runs in the prefix, and
        waits until it has gone. Without a server already, nothing happens."""
        self.server("-k")
        self.server("-w")

    def start(self, persistent=False, debug=None, log=None):
        """Starts the prefix (wineboot): its services, and what it reads at start, such as the
        user's environment from the registry. persistent keeps its server up until stop(), so
        that the services outlive the last ordinary process; debug and log as for run()."""
        if persistent:
            self.server("-p")
        self.run("wineboot", check=True, debug=debug, log=log)

    def restart(self, **start_options):
        """stop(), then start(**start_options)."""
        self.stop()
        self.start(**start_options)

    def destroy(self):
        """Ends the prefix's server (only this prefix's) and removes the folder. Again: nothing."""
        if self._destroyed:
            return
        self._destroyed = True
        try:
            self.stop()
        finally:
            self._tmp.cleanup()

    # What is in it.

    def file(self, *parts):
        """The Linux path of a file on the prefix's drive C:, from its parts below C:\\."""
        return os.path.join(self.path, "drive_c", *parts)

    def add_value(self, key, name, data, kind="REG_SZ"):
        """Sets a registry value (reg add, replacing one already there)."""
        self.run("reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f", check=True)

    def values(self, key):
        """Name -> data of the values of a registry key, as `reg query` prints them (numbers in
        hexadecimal, 0x...); None when the key does not exist."""
        out = self.run("reg", "query", key)
        if out.returncode != 0:
            return None
        return {m.group(1): m.group(3) for m in REG_VALUE.finditer(out.stdout)}

    def processes(self, image):
        """Ids of this prefix's processes whose command line names image (e.g. services.exe):
        those whose environment holds this WINEPREFIX."""
        found = []
        marker = f"WINEPREFIX={self.path}".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read()
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if image.encode() in command and marker in environ:
                found.append(int(pid))
        return found

    def limit_server_handles(self, count):
        """Leaves this prefix's wineserver room for only count more descriptors (the sockets of
        every process in the prefix live there) by lowering its soft limit; its hard limit stays,
        so the limit can be raised again. Returns the server's pid."""
        servers = self.processes("wineserver")
        if len(servers) != 1:
            raise AssertionError(f"not one wineserver for the prefix: {servers}")
        pid = servers[0]
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        in_use = len(os.listdir(f"/proc/{pid}/fd"))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (min(in_use + count, hard), hard))
        return pid

    def server_handles_in_use(self):
        """How many descriptors this prefix's wineserver holds."""
        servers = self.processes("wineserver")
        if len(servers) != 1:
            raise AssertionError(f"not one wineserver for the prefix: {servers}")
        return len(os.listdir(f"/proc/{servers[0]}/fd"))

    def unlimit_server_handles(self, settled_at):
        """Raises the soft limit that limit_server_handles lowered back to the hard limit, then
        waits (up to 10 s) until the server holds no more than settled_at descriptors: those of
        processes that have ended go back once the server has seen them end."""
        pid = self.processes("wineserver")[0]
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
        deadline = time.monotonic() + 10
        while self.server_handles_in_use() > settled_at and time.monotonic() < deadline:
            time.sleep(0.05)


def shared_prefix(action):
    """CTest's fixture around the Windows tests, for the prefix they share (WINEPREFIX of the
    environment): "up" makes it and keeps its wineserver and services running until "down".
    Started by a test's own wine process instead, they would hold that process's pipes open
    after it ended (the agent's log reader then waited out its 5 s for every agent that happened
    to start them) and end 3 s after the last process, so that the next start paid about 2 s to
    start them again."""
    wineserver = os.path.join(os.path.dirname(build.WINE), "wineserver")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def down():
        # -k and -w fail when no server runs: fine.
        subprocess.run([wineserver, "-k"], timeout=60, **quiet)
        subprocess.run([wineserver, "-w"], timeout=60, **quiet)

    if action == "up":
        down()  # what a run that was cut short may have left
        # The server of a new prefix needs its folder; wineboot fills it.
        os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
        subprocess.run([wineserver, "-p"], check=True, timeout=60, **quiet)
        subprocess.run([build.WINE, "wineboot", "--init"], check=True, timeout=300, **quiet)
    elif action == "down":
        down()
    else:
        raise SystemExit(f"usage: python3 -m harness.wine up|down, not {action!r}")


if __name__ == "__main__":
    import sys
    shared_prefix(*sys.argv[1:2] or [""])

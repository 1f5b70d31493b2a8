"""Helper servers started beside the agent (nginx, node_exporter, blackbox_exporter, Prometheus):
each in a session of its own, its output kept for when it fails, and ended by its id."""

import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def wait_for_http(url, process, timeout=15):
    """The body of the first answer to a GET of url, asked again until timeout while process
    (a Popen) runs; an answer other than 2xx fails at once."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"{url}: server exited with status {process.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=2) as response:
                return response.read()
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{url}: status {e.code}") from e
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"{url}: no answer within {timeout}s")


class Helper:
    """One helper process; command[0] names it in failures. options go to Popen (cwd, env...).

    It runs in a session of its own, as the harness runs the agent: with the scheduler's
    autogroups (Linux's default on desktops and many servers) every session shares the CPU as
    one group, so a server left in its starter's session would compete thread by thread with a
    load generator there while the agent does not. Its standard output and error go to a
    temporary file, read back by log()."""

    def __init__(self, command, **options):
        self.name = os.path.basename(command[0])
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        **options)

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        """The end of what it has written so far."""
        if self.output.closed:
            return ""
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")[-4000:]

    def wait_for_port(self, port, timeout=30):
        """Returns once the loopback port takes connections; fails if the process ends first."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"{self.name} did not start: {self.log()}") from None
                time.sleep(0.1)

    def wait_for_http(self, url, timeout=15):
        """wait_for_http() for this process, with its output in the failure."""
        try:
            return wait_for_http(url, self.process, timeout)
        except AssertionError as e:
            raise AssertionError(f"{self.name}: {e}; its output: {self.log()}") from None

    def stop(self, timeout=10):
        """Ends it by its id: SIGTERM, then SIGKILL after timeout seconds."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


class Processes:
    """Processes started together and ended together, last first: helpers started here, and
    anything else with a stop() added (an Agent of the harness)."""

    def __init__(self):
        self._started = []

    def start(self, command, **options):
        """A Helper, ended with the others."""
        return self.add(Helper(command, **options))

    def add(self, process):
        self._started.append(process)
        return process

    def stop_all(self):
        while self._started:
            self._started.pop().stop()

def start_prometheus(test, prometheus, config, targets):
    """Prometheus with this configuration's text and the shipped rules (deploy/alerts.yml), its
    agents list (brellan-agents.yml) naming targets, in a folder of the test's own, stopped when
    the test ends. Returns the helper and its port once it listens."""
    # The harness's own import, not at the top: the module has none of its own.
    from harness.http import free_port

    deploy = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "deploy")
    work = tempfile.TemporaryDirectory()
    test.addCleanup(work.cleanup)
    with open(os.path.join(work.name, "prometheus.yml"), "w") as f:
        f.write(config)
    with open(os.path.join(deploy, "alerts.yml")) as f, \
            open(os.path.join(work.name, "alerts.yml"), "w") as g:
        g.write(f.read())
    with open(os.path.join(work.name, "brellan-agents.yml"), "w") as f:
        f.write(json.dumps([{"targets": sorted(targets)}]))
    port = free_port()
    server = Helper([prometheus, f"--config.file={work.name}/prometheus.yml",
                     f"--storage.tsdb.path={work.name}/data",
                     f"--web.listen-address=127.0.0.1:{port}"])
    test.addCleanup(server.stop)
    server.wait_for_port(port)
    return server, port

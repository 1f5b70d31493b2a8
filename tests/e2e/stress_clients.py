"""Long runs against the Linux binary (`make stress`, a few minutes): a thousand slow clients
of each kind of slowhttptest while a normal client polls. They print their figures; the README's
Robustness section records them."""

import resource
import subprocess
import threading
import time
import unittest

from harness.agent import start_serving
from harness.http import request
from harness.probes import open_fds, rss_kib

SLOW_SECONDS = 40
SLOW_CONNECTIONS = 1000


def raise_open_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class SlowClients(unittest.TestCase):
    def hold_slow_clients(self, name, mode):
        agent, port = start_serving(self)
        pid = agent.process.pid
        base_fds = open_fds(pid)
        latencies, failures = [], []
        polling = threading.Event()
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                started = time.perf_counter()
                try:
                    status = request(port).status
                except OSError as e:
                    status = repr(e)
                if polling.is_set():
                    latencies.append(time.perf_counter() - started)
                    if status != 200:
                        failures.append(status)
                time.sleep(0.01)

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        slow = subprocess.Popen(
            ["slowhttptest", *mode, "-c", str(SLOW_CONNECTIONS), "-r", "500",
             "-l", str(SLOW_SECONDS), "-p", "5", "-u", f"http://127.0.0.1:{port}/health_check"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=raise_open_file_limit)
        self.addCleanup(lambda: slow.poll() is None and slow.kill())
        peak_fds, peak_rss = 0, 0
        deadline = time.monotonic() + SLOW_SECONDS + 60
        while slow.poll() is None:
            self.assertLess(time.monotonic(), deadline, "slowhttptest did not end")
            connections = open_fds(pid) - base_fds
            peak_fds = max(peak_fds, connections)
            peak_rss = max(peak_rss, rss_kib(pid))
            if connections >= SLOW_CONNECTIONS * 9 // 10:
                polling.set()  # measure while the slow clients are all there
            time.sleep(0.2)
        output = slow.communicate()[0].decode("utf-8", "replace")
        stop.set()
        poller.join()

        self.assertGreaterEqual(peak_fds, SLOW_CONNECTIONS * 9 // 10,
                                f"the slow connections never all stood\n{output[-2000:]}")
        self.assertEqual(failures, [])
        self.assertGreater(len(latencies), 100)
        ordered = sorted(latencies)
        p50 = ordered[len(ordered) // 2]
        p99 = ordered[max(0, int(len(ordered) * 0.99) - 1)]
        print(f"\n{name}: {peak_fds} slow connections at most, agent RSS at most {peak_rss} KiB; "
              f"{len(latencies)} polls, p50 {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
              f"max {ordered[-1] * 1000:.1f} ms")
        self.assertLess(p99, 0.050)
        self.assertEqual(request(port).status, 200)

    def test_slow_headers(self):
        self.hold_slow_clients("slow headers", ["-H", "-i", "5", "-x", "24"])

    def test_slow_body(self):
        self.hold_slow_clients("slow body", ["-B", "-i", "5", "-x", "24", "-s", "8192"])

    def test_slow_read(self):
        self.hold_slow_clients("slow read", ["-X", "-k", "10", "-n", "1", "-w", "16", "-y", "32",
                                             "-z", "32"])


if __name__ == "__main__":
    unittest.main()

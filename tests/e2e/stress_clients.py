"""Long runs against the Linux binary (`make stress`, a few minutes): a thousand slow clients
of each kind of slowhttptest while a normal client polls, a long pipelining flood, a crowd
larger than the agent's descriptor limit, and the long forms of shapes `make test` runs short
(uploads with reconnects, a shortage of descriptors with a churning client, reports over a slow
drive). They print their figures; the README's Robustness section records them."""

import resource
import subprocess
import threading
import time
import unittest

import test_hostile_clients
import test_slow_readings
from harness.agent import start_serving
from harness.http import request
from harness.load import CROWD_SHAPES, HeldCrowd, PipeliningFlood, latency_figures, probe_for
from harness.probes import open_fds, rss_kib, rss_settled_kib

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
        figures = latency_figures(latencies)
        print(f"\n{name}: {peak_fds} slow connections at most, agent RSS at most {peak_rss} KiB; "
              f"{len(latencies)} polls, p50 {figures['p50']:.1f} ms, p99 {figures['p99']:.1f} ms, "
              f"max {figures['max']:.1f} ms")
        self.assertLess(figures["p99"], 50)
        self.assertEqual(request(port).status, 200)

    def test_slow_headers(self):
        self.hold_slow_clients("slow headers", ["-H", "-i", "5", "-x", "24"])

    def test_slow_body(self):
        self.hold_slow_clients("slow body", ["-B", "-i", "5", "-x", "24", "-s", "8192"])

    def test_slow_read(self):
        self.hold_slow_clients("slow read", ["-X", "-k", "10", "-n", "1", "-w", "16", "-y", "32",
                                             "-z", "32"])



class PipeliningFloodRun(unittest.TestCase):
    def test_probes_during_a_long_pipelining_flood(self):
        # A thousand connections pipelining as fast as they are answered, for half a minute;
        # a probe every 0.2 s with a time-out of one second, as a load balancer sends it.
        connections, seconds = 1000, 40
        raise_open_file_limit()
        agent, port = start_serving(self)
        request(port)
        flood = PipeliningFlood(port, connections, 3000, seconds)
        flood.wait_until_flowing()
        latencies, failures = probe_for(port, seconds - 10)
        flood.join()
        figures = latency_figures(latencies)
        print(f"\npipelining flood of {connections} connections (about"
              f" {flood.bytes_received() // 400} answers): {len(latencies)} probes, p50"
              f" {figures['p50']:.1f} ms, p99 {figures['p99']:.1f} ms, max {figures['max']:.1f} ms;"
              f" {len(failures)} unanswered within 1 s")
        self.assertEqual(failures, [])


class CrowdOverTheLimit(unittest.TestCase):
    def test_a_crowd_over_the_descriptor_limit_comes_and_goes(self):
        # 20,200 connections of the stalled shapes at the default limit of 20,000 descriptors:
        # room is made from the oldest, probes are answered, and once the crowd has gone the
        # agent's resident memory is back within 4 MiB of what it was.
        limit, crowd = 20000, 20200
        agent, port = start_serving(
            self, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        pid = agent.process.pid
        request(port)
        time.sleep(0.3)
        before = rss_kib(pid)
        # Each shape from a process of its own: one process may hold only so many descriptors.
        shapes = [shape for shape in CROWD_SHAPES if "60 KiB" not in shape]
        crowds = [HeldCrowd(port, crowd // len(shapes), shape) for shape in shapes]
        taken = sum(held.wait_until_opened() for held in crowds)
        time.sleep(1.2)  # every one of them has stopped for longer than the quiet second
        peak = rss_kib(pid)
        latencies, failures = probe_for(port, 5)
        for held in crowds:
            held.leave()
        after = rss_settled_kib(pid, before + 4 * 1024, 10,
                                lambda: self.assertEqual(request(port).status, 200))
        figures = latency_figures(latencies) if latencies else {}
        print(f"\n{taken} of {crowd} connections taken at a limit of {limit}: "
              f"{len(latencies)} probes answered, {len(failures)} lost, {figures}; resident KiB "
              f"{before} before, {peak} with the crowd, {after} after")
        self.assertEqual(failures, [])
        self.assertLessEqual(figures["p99"], 50)
        self.assertLess(after - before, 4 * 1024)


class LongUploads(test_hostile_clients.Uploads):
    SECONDS = 40


class LongShortageOfHandles(test_hostile_clients.OutOfHandles):
    CHURN_SECONDS = 60


class LongSlowReadings(test_slow_readings.SlowReadings):
    SECONDS = 40


if __name__ == "__main__":
    unittest.main()

"""Load shapes a test runs beside its own requests: a flood of pipelined requests, crowds of
connections that come and go, and probes timed the way a load balancer times them."""

import multiprocessing
import selectors
import socket
import statistics
import time

from harness.http import read_responses

REPORT_REQUEST = b"GET /health_check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

# Crowds of connections that stay open: what each sends first, and whether it reads its answer
# before it stops.
CROWD_SHAPES = {
    "idle": (b"", False),
    "one byte": (b"G", False),
    "idle after a request": (REPORT_REQUEST, True),
    "a 60 KiB request line": (b"GET /health_check?" + b"q" * (60 * 1024), False),
}


def open_crowd(port, count, shape):
    """count connections of one of CROWD_SHAPES, held open; returns their sockets. A connection
    the agent does not take (it may be out of descriptors) is left out."""
    first, answered = CROWD_SHAPES[shape]
    held = []
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            continue
        held.append(sock)
        if first:
            sock.sendall(first)
        if answered:
            read_responses(sock, 1, timeout=30)
    return held


def _flood(port, connections, batch, seconds, flowing, result):
    """Each connection sends batches of pipelined requests as fast as the agent takes them and
    reads what comes back, for the given seconds. Runs in a process of its own, so that the
    probes of the test are not held up by this loop. flowing is set once every connection has
    had answers."""
    selector = selectors.DefaultSelector()
    payload = REPORT_REQUEST * batch
    pending = {}
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setblocking(False)
        pending[sock] = memoryview(payload)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    received = 0
    answered = set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.1):
            sock = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    chunk = sock.recv(1 << 20)
                except BlockingIOError:
                    chunk = None
                if chunk == b"":
                    raise AssertionError("the agent closed a flooding connection")
                if chunk:
                    received += len(chunk)
                    answered.add(sock)
                    if len(answered) == connections:
                        flowing.set()
            if events & selectors.EVENT_WRITE:
                try:
                    sent = sock.send(pending[sock])
                except BlockingIOError:
                    sent = 0
                rest = pending[sock][sent:]
                pending[sock] = rest if len(rest) else memoryview(payload)
    for sock in pending:
        sock.close()
    result.value = received


class _Background:
    """A load shape run by target(*args, result) in a process of its own, so that the probes of
    the test are not held up by its loop; result holds the count it reports at the end."""

    def __init__(self, name, target, *args):
        self._name = name
        self._result = multiprocessing.Value("q", -1)
        self._process = multiprocessing.Process(target=target, args=(*args, self._result),
                                                daemon=True)
        self._process.start()

    def join(self, timeout=120):
        self._process.join(timeout)
        if self._process.is_alive():
            self._process.kill()
            raise AssertionError(f"the {self._name} did not end")
        if self._process.exitcode != 0:
            raise AssertionError(f"the {self._name} failed ({self._process.exitcode})")

    def result(self):
        return self._result.value


class PipeliningFlood(_Background):
    """connections × pipelined requests in batches, sent and read back in another process for
    the given seconds. bytes_received() after the end tells how much the agent answered."""

    def __init__(self, port, connections=200, batch=3000, seconds=5):
        self._flowing = multiprocessing.Event()
        super().__init__("pipelining flood", _flood, port, connections, batch, seconds,
                         self._flowing)

    def wait_until_flowing(self, timeout=60):
        """Waits until every connection is answered: all are accepted and flooding."""
        if not self._flowing.wait(timeout):
            raise AssertionError("the flooding connections were not all answered")

    def bytes_received(self):
        return self.result()


def _hold_crowd(port, count, shape, opened, leave, result):
    held = open_crowd(port, count, shape)
    result.value = len(held)
    opened.set()
    leave.wait()
    for sock in held:
        sock.close()


class HeldCrowd(_Background):
    """open_crowd() in a process of its own (one process may hold only so many descriptors):
    the connections stay open until leave()."""

    def __init__(self, port, count, shape):
        self._opened = multiprocessing.Event()
        self._leave = multiprocessing.Event()
        super().__init__("crowd", _hold_crowd, port, count, shape, self._opened, self._leave)

    def wait_until_opened(self, timeout=300):
        if not self._opened.wait(timeout):
            raise AssertionError("the crowd did not get its connections within the time")
        return self.result()

    def leave(self):
        self._leave.set()
        self.join()


def probe(port, timeout=1.0, path="/health_check"):
    """One request on a new connection, as a load balancer's health check makes it: the status
    and the seconds from before the connect to the end of the answer, or None and the time
    spent when no whole answer came within the time-out."""
    started = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.settimeout(max(0.001, timeout - (time.perf_counter() - started)))
            sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: close\r\n\r\n")
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None, time.perf_counter() - started
    elapsed = time.perf_counter() - started
    if not data.startswith(b"HTTP/1.1 ") or b"\r\n\r\n" not in data:
        return None, elapsed
    return int(data[9:12]), elapsed


def probe_for(port, seconds, interval=0.2, timeout=1.0, path="/health_check", expect=200):
    """Probes path every interval for the given seconds: the latencies of the probes answered
    with the expected status, and (status, seconds) of the others."""
    latencies, failures = [], []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        status, elapsed = probe(port, timeout, path)
        if status == expect:
            latencies.append(elapsed)
        else:
            failures.append((status, round(elapsed, 3)))
        time.sleep(interval)
    return latencies, failures


def latency_figures(seconds):
    """p50, p99 and max of a list of latencies in seconds, as milliseconds."""
    ordered = sorted(seconds)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return {"p50": statistics.median(ordered) * 1000, "p99": p99 * 1000,
            "max": ordered[-1] * 1000}


def _uploads(port, clients, size, seconds, as_body, result):
    """Each client sends a request and `size` bytes after it (its body, or bytes the agent reads
    past), reads the answer, closes and connects again, for the given seconds."""
    head = (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n\r\n"
            if as_body else "GET /health_check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode()
    payload = head + b"x" * size
    selector = selectors.DefaultSelector()

    def connect():
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE,
                          {"rest": memoryview(payload), "got": b""})

    for _ in range(clients):
        connect()
    answers = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.1):
            sock, state = key.fileobj, key.data
            done = False
            if events & selectors.EVENT_WRITE and state["rest"]:
                try:
                    sent = sock.send(state["rest"])
                    state["rest"] = state["rest"][sent:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    done = True
                if not state["rest"] and not done:
                    selector.modify(sock, selectors.EVENT_READ, state)
            if events & selectors.EVENT_READ and not done:
                try:
                    chunk = sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    chunk = None
                except OSError:
                    chunk = b""
                if chunk:
                    state["got"] += chunk
                    if b"\r\n\r\n" in state["got"]:
                        answers += 1
                        done = True
                elif chunk == b"":
                    done = True
            if done:
                selector.unregister(sock)
                sock.close()
                connect()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    result.value = answers


class UploadFlood(_Background):
    """clients × (a request and `size` bytes, then a new connection), in another process for the
    given seconds. as_body makes the bytes the request's body, which the agent reads and drops;
    otherwise they follow a GET, and the agent reads past them before it closes. answers() after
    the end tells how many answers the clients read."""

    def __init__(self, port, clients=150, size=300 * 1024, seconds=10, as_body=False):
        super().__init__("upload flood", _uploads, port, clients, size, seconds, as_body)

    def answers(self):
        return self.result()

#!/usr/bin/env python3
"""Side-by-side benchmark of the agent, nginx and node_exporter, and a scale run of the agent.

Builds the Linux release binary, starts the three servers on free loopback ports and drives them
in turn (A B C, A B C, ...): wrk with keep-alive, with a new connection per request
(Connection: close) and with HTTP/1.0 requests (what check_http sends given -I alone, less its
Connection: close); then bench/probe, one request per new connection timed from before connect()
to the answer's last byte, with 1 and 50 clients.
Prints throughput, latency, the servers' CPU per request, resident memory and the ratios. Every
report reads the host afresh, so the agent is held against nginx serving the same bytes plus
what those readings cost: for each kind of request it ends with the agent's CPU per request
minus nginx's, beside the CPU of one collectStats call measured by bench/agent_bench just
before the servers start. The scale run measures the agent alone: CPU while idle, resident
memory after a million requests and with thousands of idle keep-alive connections.

Every process started here is ended by its id when the script ends, also on failure.
"""

import argparse
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX_BUILD = os.path.join(REPO, "build", "linux")
BENCH_BUILD = os.path.join(REPO, "build", "bench")

# The end-to-end tests' harness starts the agent and probes it here too.
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness.agent import serve  # noqa: E402
from harness.http import free_port, read_response  # noqa: E402
from harness.processes import Processes, wait_for_http  # noqa: E402
from harness.probes import (CLOCK_TICKS, cpu_ns, cpu_ticks, rss_split,  # noqa: E402
                            tree_rss_kib, tree_user_and_system_ticks)


def log(text=""):
    print(text, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def raise_open_files():
    """Raises this process's open-file limit to its hard limit; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def build_agent():
    if not os.path.exists(os.path.join(LINUX_BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", REPO, "-B", LINUX_BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True)
    subprocess.run(["cmake", "--build", LINUX_BUILD, "--target", "brellan-agent"], check=True)
    return os.path.join(LINUX_BUILD, "brellan-agent")


def build_bench_program(target):
    """bench/probe or bench/agent_bench, in the benchmarks' build folder as `make bench` makes
    them."""
    if not os.path.exists(os.path.join(BENCH_BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", REPO, "-B", BENCH_BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DAGENT_BENCHMARKS=ON",
                        "-DAGENT_TESTS=OFF"], check=True)
    subprocess.run(["cmake", "--build", BENCH_BUILD, "--target", target], check=True)
    return os.path.join(BENCH_BUILD, "bench", target)


# ---- servers ------------------------------------------------------------------------------

def start_agent(processes, binary, workdir, wrapper=()):
    """The agent on a free loopback port, working in workdir with its config.json there: the
    harness's Agent, its port, URL and first report. wrapper runs it (bench/profile: valgrind)."""
    os.makedirs(workdir, exist_ok=True)
    # A config.json beside the executable comes first: run a copy beside our own.
    copy = os.path.join(workdir, "brellan-agent")
    shutil.copy2(binary, copy)
    agent, port = serve(workdir=workdir, binary=copy, wrapper=wrapper)
    processes.add(agent)
    url = f"http://127.0.0.1:{port}/health_check"
    try:
        body = wait_for_http(url, agent.process)
    except AssertionError as e:
        raise AssertionError(f"{e}; agent log: {agent.all_lines!r}") from None
    return agent, port, url, body


def start_nginx(processes, workdir, port, report, single_process=False, wrapper=()):
    """nginx serving report as a static file at /health_check, access log off: a master and one
    worker, or with single_process one process doing both (master_process off), which callgrind
    and strace can follow whole. wrapper runs it (bench/profile: valgrind)."""
    root = os.path.join(workdir, "www")
    os.makedirs(root, exist_ok=True)
    os.makedirs(os.path.join(workdir, "temp"), exist_ok=True)
    with open(os.path.join(root, "health_check"), "wb") as f:
        f.write(report)
    temp = os.path.join(workdir, "temp")
    config = os.path.join(workdir, "nginx.conf")
    with open(config, "w") as f:
        f.write(f"""daemon off;
master_process {"off" if single_process else "on"};
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  types {{ }}
  default_type application/json;
  client_body_temp_path {temp};
  proxy_temp_path {temp};
  fastcgi_temp_path {temp};
  uwsgi_temp_path {temp};
  scgi_temp_path {temp};
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    process = processes.start([*wrapper, nginx, "-p", workdir, "-c", config,
                               "-e", os.path.join(workdir, "error.log")])
    url = f"http://127.0.0.1:{port}/health_check"
    served = process.wait_for_http(url)
    if served != report:
        raise RuntimeError("nginx does not serve the report file as it is")
    return process, url


def start_node_exporter(processes, workdir, port):
    os.makedirs(workdir, exist_ok=True)
    binary = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
    # --web.max-requests=0: by default it answers 503 beyond 40 requests in flight, which
    # would count quick refusals as answers under 50 connections.
    command = [binary, "--collector.disable-defaults", "--collector.meminfo",
               "--collector.filesystem", "--collector.cpu", "--collector.time",
               f"--web.listen-address=127.0.0.1:{port}", "--web.max-requests=0"]
    process = processes.start(command, cwd=workdir)
    url = f"http://127.0.0.1:{port}/metrics"
    process.wait_for_http(url)
    return process, url


# ---- measurements -------------------------------------------------------------------------

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def parse_duration_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    if m is None:
        raise ValueError(f"unknown latency {text!r}")
    return float(m.group(1)) * UNITS[m.group(2)]


def passive_opens():
    """TCP connections accepted so far by any server on this machine (/proc/net/snmp)."""
    with open("/proc/net/snmp") as f:
        names, values = [line.split() for line in f if line.startswith("Tcp:")][:2]
    return int(values[names.index("PassiveOpens")])


def run_wrk(url, seconds, connections=50, header=None, script=None):
    command = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if header:
        command += ["-H", header]
    if script:
        command += ["-s", script]
    command.append(url)
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
              "requests": int(re.search(r"(\d+) requests in", out).group(1)),
              "errors": 0, "non2xx": 0}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)$", out, re.M)
        result[f"p{pct}"] = parse_duration_ms(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        result["errors"] = sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        result["non2xx"] = int(m.group(1))
    return result


def run_probe(probe, url, seconds, clients):
    """bench/probe with the given clients: one request per new connection, latencies from before
    connect() to the answer's last byte."""
    done = subprocess.run([probe, "-c", str(clients), "-d", str(seconds), url],
                          capture_output=True, text=True)
    figures = dict(item.split("=", 1) for item in done.stdout.split())
    if "requests" not in figures:
        raise RuntimeError(f"probe {url}: {done.stderr.strip() or done.stdout.strip()}")
    return {"rps": float(figures["rate"]), "requests": int(figures["requests"]),
            "errors": int(figures["errors"]), "non2xx": int(figures["non2xx"]),
            "p50": float(figures["p50_us"]) / 1000, "p99": float(figures["p99_us"]) / 1000,
            "max": float(figures["max_us"]) / 1000}


# ---- HTTP/1.0 requests with wrk -----------------------------------------------------------

def lua_string(data):
    """data as a Lua string literal, every byte as it is."""
    return '"' + "".join(chr(b) if 32 <= b < 127 and b not in b'"\\' else f"\\{b:03d}"
                         for b in data) + '"'


def http10_script(probe, url, folder):
    """A wrk script sending, for every request, the bytes bench/probe -0 sends: the HTTP/1.0
    request check_http sends when given -I alone (with -H it sends HTTP/1.1), less its
    Connection: close."""
    request = subprocess.run([probe, "-0", "--request", url], check=True,
                             capture_output=True).stdout
    request_line = request.split(b"\r\n", 1)[0]
    if not request_line.endswith(b" HTTP/1.0") or b"\nconnection:" in request.lower():
        raise RuntimeError(f"unexpected HTTP/1.0 request {request!r}")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "http10.lua")
    with open(path, "w") as f:
        f.write("-- check_http -I's HTTP/1.0 request less its Connection header: HTTP/1.0 alone"
                " asks for the close.\n"
                f"local raw = {lua_string(request)}\n"
                "request = function() return raw end\n")
    return path, request


def check_wrk_sends(script, request):
    """Runs wrk with the script for a second against a listener of our own that answers each
    request with Connection: close and closes: wrk must send exactly the request's bytes and
    open a new connection for each request."""
    heads, stop = [], threading.Event()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(0.1)

    def serve_requests():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            with connection:
                connection.settimeout(2)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    heads.append(data)
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                       b"Connection: close\r\n\r\nok")
                except OSError:
                    pass

    server = threading.Thread(target=serve_requests, daemon=True)
    server.start()
    try:
        port = listener.getsockname()[1]
        subprocess.run(["wrk", "-t1", "-c1", "-d1s", "-s", script,
                        f"http://127.0.0.1:{port}/"], check=True, capture_output=True)
    finally:
        stop.set()
        server.join()
        listener.close()
    heads = [h for h in heads if h]
    if len(heads) < 2 or any(h != request for h in heads):
        raise RuntimeError(f"wrk with {script} sent {heads[:3]!r} over {len(heads)}"
                           f" connections, not {request!r} once per connection")
    return len(heads)


def ends_by_closing(url, request):
    """Whether the server ends its answer to request by closing the connection, with neither a
    Content-Length nor chunks: wrk then counts each answer as a request and also as a read
    error, because its parser is reset before it sees the close."""
    address = urllib.parse.urlsplit(url)
    with socket.create_connection((address.hostname, address.port), timeout=10) as sock:
        sock.sendall(request)
        response, _ = read_response(sock)
    return (response.header("content-length") is None
            and response.header("transfer-encoding") is None)


# ---- the readings' cost -------------------------------------------------------------------

TIME_UNITS_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def readings_cost(agent_bench, runs=5):
    """What the readings of one report cost: the CPU time per call of bench/agent_bench's
    collectStatsReal (every reading against the real system), in microseconds, over the given
    runs of that microbenchmark: their median, lowest and highest."""
    done = subprocess.run([agent_bench, "--benchmark_filter=^collectStatsReal$",
                           "--benchmark_format=json", f"--benchmark_repetitions={runs}"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{agent_bench}: status {done.returncode}: {done.stderr.strip()}")
    results = [b for b in json.loads(done.stdout)["benchmarks"]
               if b["run_type"] == "iteration"]
    failed = [b.get("error_message", "") for b in results if b.get("error_occurred")]
    if failed or len(results) != runs:
        raise RuntimeError(f"{agent_bench}: collectStatsReal gave {len(results)} of {runs} runs"
                           f" {failed}")
    times = sorted(b["cpu_time"] * TIME_UNITS_US[b["time_unit"]] for b in results)
    return {"median": statistics.median(times), "low": times[0], "high": times[-1],
            "runs": runs}


def print_anchor(kinds, readings):
    """For each kind of request measured, the agent's CPU per request minus nginx's (of the
    medians, and round by round) beside what the readings of one report cost."""
    log("the agent against nginx serving the same bytes plus the readings: the agent's CPU per"
        " request minus nginx's (medians, then round by round), at most what the readings of one"
        " report cost (collectStats, above)")
    rows = [("kind", "agent - nginx", "each round", "readings", "target")]
    for kind, summary in kinds:
        agent, nginx = summary["agent"], summary["nginx"]
        difference = agent["cpu_us"] - nginx["cpu_us"]
        rounds = ", ".join(f"{a - n:+.1f}" for a, n in zip(agent["cpu_rounds"],
                                                          nginx["cpu_rounds"]))
        over = difference - readings["median"]
        rows.append((kind, f"{difference:+.1f}us", rounds, f"{readings['median']:.1f}us",
                     "within" if over <= 0 else f"over by {over:.1f}us"))
    print_rows(rows)


# ---- rounds -------------------------------------------------------------------------------

def fmt_ms(value):
    return f"{value * 1000:.0f}us" if value < 1 else f"{value:.2f}ms"


def print_rows(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        log("  " + "  ".join(str(c).rjust(w) if i else str(c).ljust(w)
                             for i, (c, w) in enumerate(zip(r, widths))))


def ratio(a, b):
    return f"{a / b:.2f}x" if b else "n/a"


def compare(servers, rounds, measure, new_connections=False, probe=False):
    """Runs measure(name, url) against each server in turn for the given rounds; prints each
    round, the per-server medians and the ratios. new_connections: every request must have come
    on a connection of its own, checked against the connections the system accepted. probe:
    latencies include the maximum, and the ratios are of latencies."""
    runs = {name: [] for name, _, _ in servers}
    for r in range(1, rounds + 1):
        for name, url, process in servers:
            before = loadavg()
            (user, system), opens = tree_user_and_system_ticks(process.pid), passive_opens()
            result = measure(name, url)
            user_after, system_after = tree_user_and_system_ticks(process.pid)
            user, system, opens = user_after - user, system_after - system, passive_opens() - opens
            per_request = 1e6 / CLOCK_TICKS / max(result["requests"], 1)
            result["cpu_us"] = (user + system) * per_request
            result["system_us"] = system * per_request
            if new_connections and opens < result["requests"]:
                raise RuntimeError(f"{name}: {result['requests']} requests over {opens} new"
                                   f" connections: connections were reused")
            runs[name].append(result)
            worst = f"  max {fmt_ms(result['max']):>8}" if probe else ""
            log(f"  round {r} {name:<13} {result['rps']:>8.0f} req/s  p50 {fmt_ms(result['p50']):>8}"
                f"  p99 {fmt_ms(result['p99']):>8}{worst}  CPU {result['cpu_us']:.1f}us/req"
                f" (system {result['system_us']:.1f})"
                f"  connections {opens}  errors {result['errors']}  non-2xx {result['non2xx']}"
                f"  (load before: {before})")
    keys = ("rps", "p50", "p99", "cpu_us", "system_us") + (("max",) if probe else ())
    summary = {}
    for name, _, process in servers:
        rs = runs[name]
        summary[name] = {key: statistics.median(x[key] for x in rs) for key in keys}
        summary[name].update(cpu_rounds=[x["cpu_us"] for x in rs],
                             errors=sum(x["errors"] for x in rs),
                             non2xx=sum(x["non2xx"] for x in rs),
                             rss=tree_rss_kib(process.pid))
    if probe:
        rows = [("server", "req/s", "p50", "p99", "max", "CPU/req", "system", "errors",
                 "non-2xx")]
        for name, s in summary.items():
            rows.append((name, f"{s['rps']:.0f}", fmt_ms(s["p50"]), fmt_ms(s["p99"]),
                         fmt_ms(s["max"]), f"{s['cpu_us']:.1f}us", f"{s['system_us']:.1f}us",
                         s["errors"], s["non2xx"]))
        log(f"  medians of {rounds} round(s); CPU/req is the server's own utime+stime per request,"
            f" system its stime")
    else:
        rows = [("server", "req/s", "p50", "p99", "CPU/req", "system", "RSS", "errors",
                 "non-2xx")]
        for name, s in summary.items():
            rows.append((name, f"{s['rps']:.0f}", fmt_ms(s["p50"]), fmt_ms(s["p99"]),
                         f"{s['cpu_us']:.1f}us", f"{s['system_us']:.1f}us",
                         f"{s['rss'] / 1024:.1f} MiB", s["errors"], s["non2xx"]))
        log(f"  medians of {rounds} round(s); CPU/req is the server's own utime+stime per"
            f" request, system its stime; RSS after the runs (nginx: master + worker)")
    print_rows(rows)
    agent = summary["agent"]
    for other in ("nginx", "node_exporter"):
        o = summary[other]
        if probe:
            log(f"  agent/{other}: p50 {ratio(agent['p50'], o['p50'])},"
                f" p99 {ratio(agent['p99'], o['p99'])}, max {ratio(agent['max'], o['max'])},"
                f" CPU per request {ratio(agent['cpu_us'], o['cpu_us'])} (below 1 is better)")
        else:
            log(f"  agent/{other}: throughput {ratio(agent['rps'], o['rps'])},"
                f" p99 {ratio(agent['p99'], o['p99'])}, CPU per request"
                f" {ratio(agent['cpu_us'], o['cpu_us'])} (below 1 is better for both)")
    return summary


# ---- the scale run ------------------------------------------------------------------------

REQUEST = b"GET /health_check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def open_idle(port, count, into):
    """Opens count keep-alive connections, each after one answered request, and keeps them."""
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(REQUEST)
        response, _ = read_response(s)
        if response.version != "HTTP/1.1" or response.status != 200:
            raise RuntimeError(f"unexpected answer {response.head[:40]!r}")
        into.append(s)


def settle_rss(pid):
    time.sleep(1.0)
    return tree_rss_kib(pid)


def scale_run(binary, workdir, processes, idle_seconds, million):
    agent, port, url, _ = start_agent(processes, binary, workdir)
    pid = agent.process.pid
    time.sleep(1.0)
    fresh = tree_rss_kib(pid)
    log(f"  RSS at start: {fresh} KiB")

    # Idle CPU: the sampler alone, nobody connected.
    ticks0, ns0, t0 = cpu_ticks(pid), cpu_ns(pid), time.monotonic()
    time.sleep(idle_seconds)
    ticks1, ns1, t1 = cpu_ticks(pid), cpu_ns(pid), time.monotonic()
    wall = t1 - t0
    tick_pct = (ticks1 - ticks0) / CLOCK_TICKS / wall * 100
    ns_pct = (ns1 - ns0) / 1e9 / wall * 100
    log(f"  idle CPU over {wall:.1f}s: utime+stime {ticks1 - ticks0} ticks"
        f" ({tick_pct:.3f}% of one core, {1000 // CLOCK_TICKS} ms resolution);"
        f" scheduler run time {(ns1 - ns0) / 1e6:.2f} ms ({ns_pct:.4f}% of one core)")

    # A million requests, 50 keep-alive connections.
    served = 0
    start = time.monotonic()
    while served < million:
        served += run_wrk(url, 10)["requests"]
    after_million = settle_rss(pid)
    anon, files = rss_split(pid)
    log(f"  RSS after {served} requests ({time.monotonic() - start:.0f}s): {after_million} KiB"
        f" ({after_million / 1024:.2f} MiB): {anon} KiB its own, {files} KiB mapped files")

    # Idle keep-alive connections.
    connections = []
    results = {}
    try:
        base = settle_rss(pid)
        for target in (1000, 10000):
            open_idle(port, target - len(connections), connections)
            results[target] = settle_rss(pid)
            log(f"  RSS with {target:>5} idle keep-alive connections: {results[target]} KiB"
                f" (+{(results[target] - base) / target:.2f} KiB each over"
                f" {base} KiB with none)")
        per = (results[10000] - results[1000]) * 1024 / 9000 / 1024
        log(f"  memory per idle connection, from 1,000 to 10,000: {per:.2f} KiB")
    finally:
        for s in connections:
            s.close()
    agent.stop()
    return {"fresh": fresh, "idle_tick_pct": tick_pct, "idle_ns_pct": ns_pct,
            "million": after_million, "served": served, "base": base, "conn": results}


# ---- main ---------------------------------------------------------------------------------

RUN_TIME = """0 rounds of a kind skip it. With the defaults each of the three wrk kinds
(keep-alive, Connection: close, HTTP/1.0) takes rounds x 3 servers x --seconds, 45 s; the probes
as long for each client count, 90 s; the scale run --idle-seconds, then 10 s wrk runs until
--million requests, then 10,000 idle connections. A whole run with the defaults took 4 min 50 s
on 15 cores; `make bench`, which first builds the benchmark programs (6 s there) and runs the
microbenchmarks (8 s), 5 min 4 s."""


def machine_text():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory_kib = int(f.readline().split()[1])
    return (f"{model}, {os.cpu_count()} cores, {memory_kib / 1024 / 1024:.0f} GiB,"
            f" Linux {platform.release()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=RUN_TIME)
    parser.add_argument("--agent", help="agent binary (default: build the Linux release one)")
    parser.add_argument("--seconds", type=int, default=5,
                        help="length of one wrk or bench/probe run, seconds (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="keep-alive rounds (default: %(default)s)")
    parser.add_argument("--close-rounds", type=int, default=3,
                        help="rounds with a new connection per request (Connection: close)"
                             " (default: %(default)s)")
    parser.add_argument("--http10-rounds", type=int, default=3,
                        help="rounds of HTTP/1.0 requests as check_http -I <address> sends them,"
                             " less their Connection: close (default: %(default)s)")
    parser.add_argument("--probe-rounds", type=int, default=3,
                        help="rounds of bench/probe for each client count (default: %(default)s)")
    parser.add_argument("--probe-clients", default="1,50", metavar="N,N,...",
                        help="bench/probe's concurrent clients, one run each"
                             " (default: %(default)s)")
    parser.add_argument("--probe", help="bench/probe binary (default: build it in build/bench)")
    parser.add_argument("--agent-bench",
                        help="bench/agent_bench binary, which measures what the readings of one"
                             " report cost (default: build it in build/bench)")
    parser.add_argument("--idle-seconds", type=int, default=30,
                        help="the scale run's measure of idle CPU, seconds (default: %(default)s)")
    parser.add_argument("--million", type=int, default=1_000_000,
                        help="requests before measuring RSS in the scale run"
                             " (default: %(default)s)")
    parser.add_argument("--no-scale", action="store_true", help="skip the scale run")
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=BINARY",
                        help="another agent build to run beside the others, e.g. to compare a"
                             " change (repeatable)")
    args = parser.parse_args()
    probe_clients = [int(n) for n in args.probe_clients.split(",") if n]

    for tool in ("wrk", "nginx", "prometheus-node-exporter"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run bench/bootstrap")
    binary = os.path.abspath(args.agent) if args.agent else build_agent()
    probe = os.path.abspath(args.probe) if args.probe else build_bench_program("probe")
    agent_bench = (os.path.abspath(args.agent_bench) if args.agent_bench
                   else build_bench_program("agent_bench"))
    limit = raise_open_files()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    log(f"machine: {machine_text()}")
    log(f"open-file limit: {limit}; load average at start: {loadavg()}")
    # On a machine still quiet: no server runs yet.
    readings = readings_cost(agent_bench)
    log(f"the readings of one report (collectStats): {readings['median']:.2f}us of CPU, median of"
        f" {readings['runs']} runs of bench/agent_bench ({readings['low']:.2f}"
        f"-{readings['high']:.2f}us)")
    processes = Processes()
    kinds = []  # (kind, summary of compare()) for the agent against nginx plus the readings
    with tempfile.TemporaryDirectory(prefix="agent-bench-") as tmp:
        # nginx started by root serves as an unprivileged user, which must reach the file.
        os.chmod(tmp, 0o755)
        try:
            agent, _, agent_url, report = start_agent(processes, binary,
                                                      os.path.join(tmp, "agent"))
            nginx, nginx_url = start_nginx(processes, os.path.join(tmp, "nginx"), free_port(),
                                           report)
            exporter, exporter_url = start_node_exporter(processes, os.path.join(tmp, "exporter"),
                                                         free_port())
            servers = [("agent", agent_url, agent.process)]
            for also in args.also:
                label, path = also.split("=", 1)
                also_agent, _, url, _ = start_agent(processes, os.path.abspath(path),
                                                    os.path.join(tmp, "also-" + label))
                servers.append((label, url, also_agent.process))
            servers += [("nginx", nginx_url, nginx), ("node_exporter", exporter_url, exporter)]
            log(f"report served by the agent and, as a file, by nginx: {len(report)} bytes")
            wrk = f"wrk -t1 -c50 -d{args.seconds}s --latency"
            if args.rounds:
                log()
                log(f"keep-alive: {wrk}, {args.rounds} round(s) of"
                    f" {', '.join(name for name, _, _ in servers)}")
                kinds.append(("keep-alive", compare(servers, args.rounds,
                                                    lambda _, url: run_wrk(url, args.seconds))))
            if args.close_rounds:
                log()
                log(f"new connection per request: {wrk} -H 'Connection: close',"
                    f" {args.close_rounds} round(s)")
                kinds.append(("Connection: close", compare(
                    servers, args.close_rounds,
                    lambda _, url: run_wrk(url, args.seconds, header="Connection: close"),
                    new_connections=True)))
            if args.http10_rounds:
                scripts, checked, closing = {}, [], []
                for name, url, _ in servers:
                    script, request = http10_script(probe, url, os.path.join(tmp, "wrk", name))
                    checked.append(f"{name} {check_wrk_sends(script, request)}")
                    scripts[name] = script
                    if name == "agent":
                        agent_request = request
                    if ends_by_closing(url, request):
                        closing.append(name)
                log()
                log(f"HTTP/1.0 as check_http -I sends it, less its Connection header:"
                    f" {wrk} -s <script>,"
                    f" {args.http10_rounds} round(s); the agent's script sends"
                    f" {agent_request!r}, and each script sent its bytes once per connection to"
                    f" a listener of ours ({', '.join(checked)} connections in 1 s)")
                if closing:
                    log(f"  {', '.join(closing)}: the answer has no length and ends when the"
                        f" server closes; wrk counts each such answer as a request and as a read"
                        f" error besides")
                kinds.append(("HTTP/1.0", compare(
                    servers, args.http10_rounds,
                    lambda name, url: run_wrk(url, args.seconds, script=scripts[name]),
                    new_connections=True)))
            for clients in probe_clients if args.probe_rounds else []:
                log()
                log(f"probes: bench/probe -c {clients} -d {args.seconds}, one request per new"
                    f" connection, from before connect() to the answer's last byte,"
                    f" {args.probe_rounds} round(s)")
                kinds.append((f"probes, {clients} client{'s' if clients > 1 else ''}", compare(
                    servers, args.probe_rounds,
                    lambda _, url: run_probe(probe, url, args.seconds, clients),
                    new_connections=True, probe=True)))
            processes.stop_all()
            if kinds:
                log()
                print_anchor(kinds, readings)

            if not args.no_scale:
                log()
                log("scale run (agent alone)")
                scale_run(binary, os.path.join(tmp, "scale"), processes, args.idle_seconds,
                          args.million)
            log()
            log(f"load average at the end: {loadavg()}")
        finally:
            processes.stop_all()


if __name__ == "__main__":
    main()

"""What /proc tells about a running process. The agent's figures come from there under Wine
too: the .exe runs as a Linux process of its own. Descriptors are worth counting only for the
Linux build: Wine keeps sockets' descriptors in its server and caches them in the process."""

import os
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _status_kib(pid, *keys):
    """The named KiB figures of /proc/<pid>/status."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in keys:
                figures[key] = int(line.split()[1])
    return figures


def rss_kib(pid):
    """Resident memory of the process, KiB."""
    figures = _status_kib(pid, "VmRSS")
    if "VmRSS" not in figures:
        raise AssertionError("no VmRSS")
    return figures["VmRSS"]


def rss_settled_kib(pid, below_kib, seconds, between=None):
    """Resident memory of the process, KiB, once it is below below_kib, or after `seconds` if it
    never gets there; between() runs before each look (a request that must still be answered)."""
    deadline = time.monotonic() + seconds
    while True:
        time.sleep(0.25)
        if between:
            between()
        resident = rss_kib(pid)
        if resident < below_kib or time.monotonic() > deadline:
            return resident


def rss_split(pid):
    """(RssAnon, RssFile) of one process, KiB: its own memory and the mapped files'."""
    figures = _status_kib(pid, "RssAnon", "RssFile")
    return figures.get("RssAnon", 0), figures.get("RssFile", 0)


def process_tree(pid):
    """pid and its descendants (nginx: the master and its worker)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def tree_rss_kib(pid):
    """Resident memory of pid and its descendants, KiB; a zombie among them counts nothing."""
    return sum(_status_kib(p, "VmRSS").get("VmRSS", 0) for p in process_tree(pid))


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fds(pid):
    """Open descriptors once no answered connection is left lingering: after a closing answer
    the agent reads what the client still sends for up to half a second before it closes."""
    time.sleep(0.6)
    return open_fds(pid)


def user_and_system_ticks(pid):
    """(utime, stime) of the process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def cpu_ticks(pid):
    """utime + stime of the process, in clock ticks."""
    return sum(user_and_system_ticks(pid))


def cpu_seconds(pid):
    """utime + stime of the process, seconds."""
    return cpu_ticks(pid) / CLOCK_TICKS


def tree_user_and_system_ticks(pid):
    """(utime, stime) of pid and its descendants together, in clock ticks, read in one pass."""
    user = system = 0
    for p in process_tree(pid):
        u, s = user_and_system_ticks(p)
        user, system = user + u, system + s
    return user, system


def cpu_ns(pid):
    """Time on CPU of all the process's threads, nanoseconds (scheduler statistics)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total

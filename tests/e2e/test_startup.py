"""Startup, configuration and serving of the real binary."""

import os
import resource
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness.agent import LOG_LINE, Agent, start_serving
from harness.build import BINARY, IS_WINDOWS, PLATFORM_TAG, SANITIZER
from harness.http import free_port, request
from harness.wine import WinePrefix


class Startup(unittest.TestCase):
    def test_banner_and_config_line(self):
        agent, port = start_serving(self)
        lines = [line.split(" ", 2)[2] for line in agent.all_lines]
        self.assertEqual(lines[0], "loaded config from config.json")
        self.assertIn(f"Brellan Agent running on http://127.0.0.1:{port}/health_check "
                      f"({PLATFORM_TAG})", lines)

    def test_unknown_path_is_not_found(self):
        _, port = start_serving(self)
        response = request(port, target="/nothing-here")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.body, b"404 page not found\n")
        self.assertEqual(response.header("content-type"), "text/plain; charset=utf-8")
        self.assertIsNotNone(response.header("date"))

    def test_unclean_path_redirects(self):
        _, port = start_serving(self)
        response = request(port, target="//health_check?x=1")
        self.assertEqual(response.status, 301)
        self.assertEqual(response.header("location"), "/health_check?x=1")

    def test_port_taken_is_fatal_after_banner(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            with Agent({"port": str(port), "host": "127.0.0.1"}) as agent:
                self.assertEqual(agent.wait_exit(), 1)
                agent.reader.join(timeout=10)
                messages = [line.split(" ", 2)[2] for line in agent.all_lines]
                banner = messages.index(
                    f"Brellan Agent running on http://127.0.0.1:{port}/health_check ({PLATFORM_TAG})")
                self.assertTrue(messages[banner + 1].startswith(
                    f"server failed: listen tcp 127.0.0.1:{port}: bind: "), messages)

    def test_unbracketed_ipv6_host_is_fatal(self):
        with Agent({"host": "::"}) as agent:
            self.assertEqual(agent.wait_exit(), 1)
            agent.reader.join(timeout=10)
            messages = [line.split(" ", 2)[2] for line in agent.all_lines]
            self.assertEqual(messages[-2],
                             f"Brellan Agent running on http://:::9632/health_check ({PLATFORM_TAG})")
            self.assertEqual(messages[-1], "server failed: listen tcp: address :::9632: "
                             "too many colons in address")

    def test_host_or_port_with_a_nul_is_fatal(self):
        # config.json may hold a \u0000, and the agent keeps it. Read up to the NUL, the value
        # would name another address and the agent would serve there: it names none, and the
        # log shows it escaped.
        port = free_port()
        cases = [
            ('{"host": "127.0.0.1\\u0000x", "port": "%d"}' % port,
             "lookup 127.0.0.1\\u0000x: no such host"),
            ('{"host": "127.0.0.1", "port": "%d\\u0000x"}' % port,
             f"lookup tcp/{port}\\u0000x: unknown port"),
        ]
        for config, reason in cases:
            with self.subTest(config=config), Agent(config) as agent:
                self.assertEqual(agent.wait_exit(), 1)
                agent.reader.join(timeout=10)
                messages = [line.split(" ", 2)[2] for line in agent.all_lines]
                self.assertEqual(messages[-1], "server failed: listen tcp: " + reason)
                # The banner before it shows the address escaped too: no line holds a NUL.
                banner = next(m for m in messages if m.startswith("Brellan Agent running on"))
                self.assertIn("\\u0000x", banner)
                self.assertFalse(any("\0" in m for m in messages), messages)

    @unittest.skipIf(IS_WINDOWS or SANITIZER is not None,
                     "the limits that stop a thread from starting are the Linux kernel's; a "
                     "sanitizer's runtime needs more address space than they leave")
    def test_sampler_that_cannot_start_is_fatal(self):
        def no_room_for_a_thread():
            # glibc gives a new thread a stack as large as the stack limit; the address-space
            # limit leaves no room for one.
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))

        config = {"port": str(free_port()), "host": "127.0.0.1"}
        with Agent(config, preexec_fn=no_room_for_a_thread) as agent:
            self.assertEqual(agent.wait_exit(), 1)
            agent.reader.join(timeout=10)
            messages = [line.split(" ", 2)[2] for line in agent.all_lines]
            self.assertEqual(messages[0], "loaded config from config.json")
            self.assertEqual(len(messages), 2, messages)
            self.assertRegex(messages[1], r"^cpu sampler: cannot start its task: \S")

    @unittest.skipIf(IS_WINDOWS or SANITIZER == "thread",
                     "a limit of threads per user is Linux's; ThreadSanitizer runs a thread of "
                     "its own")
    def assert_refused_at_start(self, refused, **options):
        """An agent (options go to Agent) that logs its config line and its banner, then a line
        matching refused, and exits with 1."""
        config = {"port": str(free_port()), "host": "127.0.0.1"}
        with Agent(config, **options) as agent:
            self.assertEqual(agent.wait_exit(), 1)
            agent.reader.join(timeout=10)
            messages = [line.split(" ", 2)[2] for line in agent.all_lines]
        self.assertEqual(messages[0], "loaded config from config.json")
        self.assertTrue(messages[1].startswith("Brellan Agent running on "), messages)
        self.assertEqual(len(messages), 3, messages)
        self.assertRegex(messages[2], refused)

    def test_serving_thread_that_cannot_start_is_fatal(self):
        # As a user of its own allowed so many threads: the log's writer is the second, the
        # sampler's the third; the server's first is the one that gives memory back, then the
        # serving threads. The first one refused ends the agent, saying which it was.
        cases = [
            (3, r"^server failed: cannot start the thread that gives memory back: \S"),
            (4, r"^server failed: cannot start a serving thread: \S"),
        ]
        for threads, refused in cases:
            with self.subTest(threads=threads):
                def so_many_threads_only():
                    os.setgroups([])
                    os.setgid(54321)
                    os.setuid(54321)
                    resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))

                with tempfile.TemporaryDirectory() as work:
                    os.chmod(work, 0o755)
                    self.assert_refused_at_start(refused, workdir=work,
                                                 preexec_fn=so_many_threads_only)

    @unittest.skipIf(IS_WINDOWS or SANITIZER == "address",
                     "Wine's descriptors are its server's (see the test below); "
                     "UndefinedBehaviorSanitizer needs a pipe of its own to check a pointer's "
                     "type, and reports the check it cannot make")
    def test_descriptors_that_run_out_at_start_are_fatal(self):
        # With the standard three and the few files the readings keep open, the limit leaves the
        # event loop no descriptor (8), only part of what it needs (12), or all of it but none
        # for the listener (13). Each ends the agent with the reason, not an abort.
        cases = [
            (8, r"^server failed: cannot open the event loop: Too many open files$"),
            (12, r"^server failed: cannot open the event loop: Too many open files$"),
            (13, r"^server failed: listen tcp 127\.0\.0\.1:\d+: socket: Too many open files$"),
        ]
        for limit, refused in cases:
            with self.subTest(limit=limit):
                def so_many_descriptors_only():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                self.assert_refused_at_start(refused, preexec_fn=so_many_descriptors_only)

    @unittest.skipUnless(IS_WINDOWS, "the Linux build's limit is the test above")
    def test_handles_that_run_out_at_start_are_fatal_under_wine(self):
        # A Windows process has no limit of handles of its own, and under a limit of the Wine
        # process Wine's own descriptors run out first (each thread takes a pipe). What runs out
        # here is the prefix's server's, which holds the handles of the prefix's processes, as
        # on a host out of handles. How much each step of the start takes of it is Wine's own
        # and varies with the load, so the server gets room for fewer and fewer descriptors,
        # from about what the listener needs down to one: each step refused on the way ends the
        # agent with its reason, the event loop's (its timer's thread) among them. Wine may fail
        # first, in the agent (a thread it said it started never runs, and the agent waits for
        # it) or in a process of the prefix's own, whose server is then started afresh.
        prefix = WinePrefix()
        self.addCleanup(prefix.destroy)
        prefix.create()
        reasons = {}
        with open(os.devnull, "wb") as nowhere:
            prefix.restart(persistent=True, log=nowhere)
            in_use = prefix.server_handles_in_use()
            for room in range(22, 0, -1):
                if prefix.server_handles_in_use() != in_use:
                    prefix.restart(persistent=True, log=nowhere)
                    in_use = prefix.server_handles_in_use()
                prefix.limit_server_handles(room)
                try:
                    config = {"port": str(free_port()), "host": "127.0.0.1"}
                    with Agent(config, env={"WINEPREFIX": prefix.path}) as agent:
                        try:
                            status = agent.wait_exit(timeout=10)
                        except subprocess.TimeoutExpired:
                            continue  # Wine's thread that never ran
                        agent.reader.join(timeout=10)
                finally:
                    prefix.unlimit_server_handles(settled_at=in_use)
                messages = [m.group(1) for m in map(LOG_LINE.match, agent.all_lines) if m]
                if not messages:
                    continue  # Wine could not start the program
                self.assertEqual(status, 1, agent.all_lines)
                self.assertRegex(messages[-1], r"^(server failed|cpu sampler): \S")
                reasons[room] = messages[-1]
        print(f"\nthe agent's start with room for so many of the server's descriptors: {reasons}")
        self.assertTrue(any(reason.startswith("server failed: cannot open the event loop: ")
                            for reason in reasons.values()), reasons)

    def test_lone_surrogates_and_huge_exponents_load(self):
        # A lone surrogate escape and an exponent beyond 32 bits are valid JSON: the file must
        # load, not leave the agent on its defaults (every interface, port 9632).
        port = free_port()
        config = ('{"note": "\\ud800 alone", "limit": 1e99999999999, "port": "%d", '
                  '"host": "127.0.0.1", "x": [-2.5E-99999999999, "\\udc00"]}' % port)
        with Agent(config) as agent:
            agent.wait_for_line(r"^loaded config from config\.json$")
            agent.wait_for_line(
                r"^Brellan Agent running on http://127\.0\.0\.1:%d/health_check " % port)
            agent.wait_until_serving(port)
            self.assertEqual(request(port).status, 200)
            self.assertFalse([l for l in agent.all_lines if " config config.json: " in l],
                             agent.all_lines)

    def test_no_config_uses_defaults_on_every_interface(self):
        with Agent() as agent:
            agent.wait_for_line(r"^config not found, using defaults 0\.0\.0\.0:9632$")
            agent.wait_for_line(r"^Brellan Agent running on http://0\.0\.0\.0:9632/health_check ")
            agent.wait_until_serving(9632)
            for host in ("127.0.0.1", "::1"):
                with socket.create_connection((host, 9632), timeout=5) as sock:
                    sock.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 404 "), host)

    def test_broken_config_beside_the_executable_then_working_directory(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as root:
            bindir = os.path.join(root, "bin")
            os.makedirs(bindir)
            binary = os.path.join(bindir, os.path.basename(BINARY))
            shutil.copy2(BINARY, binary)
            with open(os.path.join(bindir, "config.json"), "w") as f:
                f.write('{"port": 8080}')
            work = os.path.join(root, "work")
            os.makedirs(work)
            config = {"port": str(port), "host": "127.0.0.1"}
            with Agent(config, workdir=work, binary=binary) as agent:
                first = agent.wait_for_line(r"^config ")
                self.assertRegex(first, r"^config .*bin.config\.json: \"port\" must be a string")
                agent.wait_for_line(r"^loaded config from config\.json$")
                agent.wait_until_serving(port)

if __name__ == "__main__":
    unittest.main()

"""Plain HTTP/1.1 over loopback sockets, byte for byte: what a request sends is exactly what the
test wrote, and a response is read off the socket as it came, its form checked on the way."""

import fcntl
import os
import random
import re
import socket
import tempfile

_NOT_PRINTABLE = re.compile(rb"[^\x20-\x7e]")


# Ports for the agents the tests start: below the system's range of ephemeral ports (32768 and
# up on Linux), which every bind to port 0 and every outgoing connection takes from. A port
# taken from that range could be handed to another test's server (or a Wine process) between
# the check and the agent's bind, and under Wine a client then reached that other server.
AGENT_PORTS = range(20000, 32768)

# The ports this process has handed out, each with the lock it holds on it until it ends: tests
# run in parallel, and two of them could otherwise both find a port free and start their agents
# on it, one of which then fails to bind. A lock on a file named after the port (in a folder all
# the test processes share) keeps every other process off it; the system drops it with its holder.
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "brellan-agent-test-ports")
_held_ports = {}


def _reserve(port):
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports[port] = fd
    return True


def free_port():
    """A TCP port nobody uses right now, on any address, for an agent to listen on, and that no
    other test process is handed while this one runs."""
    while True:
        port = random.choice(AGENT_PORTS)
        if port in _held_ports or not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                os.close(_held_ports.pop(port))
                continue
        return port


class Response:
    """One response: the version, status and reason of its status line, its header fields as
    (name, value) pairs in the order they came, its body, and its head as it came (the status
    line and the header lines, without the blank line that ends them)."""

    def __init__(self, version, status, reason, headers, body, head):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.head = head

    def header(self, name):
        """The value of the first field of that name, in any case; None when there is none."""
        name = name.lower()
        return next((value for field, value in self.headers if field.lower() == name), None)


def parse_head(head):
    """(version, status, reason, headers) of a response head, checking its form: an HTTP/1.1 or
    HTTP/1.0 status line with a numeric status, and header lines `name: value` of printable
    ASCII only, so that nothing a client sent can have broken a line or added one."""
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) != 3 or parts[0] not in (b"HTTP/1.1", b"HTTP/1.0") or not parts[1].isdigit():
        raise AssertionError(f"bad status line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(b": ")
        if not sep or not name or _NOT_PRINTABLE.search(line):
            raise AssertionError(f"bad header line {line!r}")
        headers.append((name.decode(), value.decode()))
    return parts[0].decode(), int(parts[1]), parts[2].decode("latin-1"), headers


def split_responses(data):
    """The whole responses at the start of data (none of them to HEAD, each with exactly one
    Content-Length), and the bytes after them: the start of a response not yet whole, or
    nothing."""
    responses, pos = [], 0
    while (end := data.find(b"\r\n\r\n", pos)) >= 0:
        head = bytes(data[pos:end])
        version, status, reason, headers = parse_head(head)
        lengths = [value for name, value in headers if name.lower() == "content-length"]
        if len(lengths) != 1:
            raise AssertionError(f"not one Content-Length: {head!r}")
        body_end = end + 4 + int(lengths[0])
        if len(data) < body_end:
            break
        responses.append(Response(version, status, reason, headers, bytes(data[end + 4:body_end]),
                                  head))
        pos = body_end
    return responses, data[pos:]


def parse_responses(data):
    """Splits the whole of a byte stream into responses (none of them to HEAD), checking their
    form; a response cut short fails."""
    responses, rest = split_responses(data)
    if rest:
        raise AssertionError(f"a response cut short after {len(responses)} whole ones: "
                             f"{rest[:300]!r}")
    return responses


def read_response(sock, head_only=False, buffer=b""):
    """Reads one response from the socket; returns it and any bytes after it. buffer holds bytes
    already read past the previous response of the connection. A response without a
    Content-Length (100 Continue, or one that ends when the server closes) has no body here."""
    data = buffer
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed mid-head: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    version, status, reason, headers = parse_head(head)
    response = Response(version, status, reason, headers, b"", head)
    length = 0 if head_only else int(response.header("content-length") or "0")
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed mid-body")
        rest += chunk
    response.body = rest[:length]
    return response, rest[length:]


def read_responses(sock, count, timeout=10):
    """At least count responses (none of them to HEAD) from an open connection: all the whole
    ones that came with them."""
    sock.settimeout(timeout)
    responses, data = [], b""
    while True:
        more, data = split_responses(data)
        responses += more
        if len(responses) >= count:
            return responses
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed after {len(responses)} responses and "
                                 f"{data!r}")
        data += chunk


def read_until_closed(sock, timeout=10):
    """Everything the server sends until it closes the connection (with a reset or not)."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        except socket.timeout:
            raise AssertionError(f"the server kept the connection open; got {data[:300]!r}")
        if not chunk:
            return data
        data += chunk


def exchange_and_close(port, raw):
    """Sends raw bytes on a new connection; the responses, once the server has closed it."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(raw)
        return parse_responses(read_until_closed(sock))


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


def end_connection(port, timeout=10):
    """Opens a connection, sends the first byte of a request, ends it and waits until the agent
    has read that end and closed its side too; raises OSError if nothing listens on port. A test
    that then takes every descriptor of the agent meets an agent that has begun a request and
    handled a connection's end already (see "A sanitizer report after a shortage" in
    docs/robustness.md)."""
    with socket.create_connection(("127.0.0.1", port), timeout=1) as sock:
        sock.sendall(b"G")
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(timeout)
        if sock.recv(1) != b"":
            raise ConnectionError("an answer to a connection that sent part of a request")
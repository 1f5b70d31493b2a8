"""Plain HTTP/1.1 over loopback sockets, byte for byte: what a request sends is exactly what the
test wrote, and a response is read off the socket as it came."""

import socket


def free_port():
    """A loopback TCP port nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, version, status, reason, headers, body, raw_head):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        return self.headers.get(name.lower())


def read_response(sock, head_only=False, buffer=b""):
    """Reads one response from the socket; returns it and any bytes after it. buffer holds bytes
    already read past the previous response of the connection."""
    data = buffer
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed mid-head: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status, reason = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed mid-body")
        rest += chunk
    return Response(version, int(status), reason, headers, rest[:length], head), rest[length:]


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
    """Opens a connection, ends it without sending anything and waits until the agent has read
    that end and closed its side too; raises OSError if nothing listens on port. A test that
    then takes every descriptor of the agent meets an agent that has handled a connection's end
    already (see "A sanitizer report after a shortage" in docs/robustness.md)."""
    with socket.create_connection(("127.0.0.1", port), timeout=1) as sock:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(timeout)
        if sock.recv(1) != b"":
            raise ConnectionError("an answer to a connection that sent nothing")

"""Local peers for the TCP tests: target servers and a byte-counting relay. Loopback only, stdlib only."""
import functools
import hashlib
import ipaddress
import json
import random
import selectors
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK = "127.0.0.1"
GREETING = b"220 tarvex-test greets first\r\n"


@functools.lru_cache(maxsize=4)
def content(n: int, seed: int = 1) -> bytes:
    """Deterministic pseudo-random bytes, the same in the target and in the test."""
    return random.Random(seed).randbytes(n)


def free_port() -> int:
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def refused_port() -> int:
    """A port that was just bound and released: connecting to it is refused."""
    return free_port()


def recv_all(sock: socket.socket) -> bytes:
    """Reads until end of stream (or reset); the socket's own timeout bounds every wait."""
    chunks = []
    while True:
        try:
            data = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def recv_exact(sock: socket.socket, n: int) -> bytes:
    buf = b""
    while len(buf) < n:
        data = sock.recv(n - len(buf))
        if not data:
            raise ConnectionError(f"stream ended after {len(buf)} of {n} bytes")
        buf += data
    return buf


def socks_address(host: str, port: int) -> bytes:
    """The SOCKS5 address form that Shadowsocks streams start with."""
    try:
        ip = ipaddress.ip_address(host)
        head = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        head = b"\x03" + bytes([len(host)]) + host.encode()
    return head + struct.pack(">H", port)


def reset_close(sock: socket.socket):
    """Closes with SO_LINGER 0, which sends a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class HttpTarget:
    """GET /bytes/N serves content(N); POST and PUT answer the upload's sha256 and length as JSON."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    n = int(self.path.rsplit("/", 1)[1])
                except ValueError:
                    self.send_error(404)
                    return
                body = content(n)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(n))
                self.end_headers()
                view = memoryview(body)
                for i in range(0, n, 1 << 18):
                    self.wfile.write(view[i:i + (1 << 18)])

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "-1"))
                if length < 0:
                    self.send_error(411)
                    return
                digest, got = hashlib.sha256(), 0
                while got < length:
                    data = self.rfile.read(min(1 << 18, length - got))
                    if not data:
                        break
                    digest.update(data)
                    got += len(data)
                body = json.dumps({"sha256": digest.hexdigest(), "length": got}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_PUT = do_POST

        self.server = ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class StreamTarget:
    """A TCP server that runs `handler(conn)` on a thread per connection."""

    def __init__(self, handler, backlog=4096):
        self.handler = handler
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.conns = set()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.settimeout(30)
            with self.lock:
                self.conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            with self.lock:
                self.conns.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def open_connections(self) -> int:
        with self.lock:
            return len(self.conns)

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for c in list(self.conns):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.thread.join(5)


REPLY_AFTER_EOF_SIZE = 3 << 20


def reply_after_eof(conn):
    """Answers only once the client has ended its stream: the request's sha256, then a large body."""
    request = recv_all(conn)
    conn.sendall(hashlib.sha256(request).hexdigest().encode() + b"\n" + content(REPLY_AFTER_EOF_SIZE, seed=7))


def greet_then_echo(conn):
    conn.sendall(GREETING)
    echo(conn)


def echo(conn):
    while data := conn.recv(1 << 16):
        conn.sendall(data)


RESET_AFTER = 1 << 20


def reset_mid_stream(conn):
    """Once the client has spoken, sends part of a body, then resets the connection (no FIN)."""
    conn.recv(1)
    conn.sendall(content(RESET_AFTER, seed=3))
    time.sleep(0.05)
    reset_close(conn)


class _Session:
    """One relayed connection: client socket, node socket and what went over the wire."""

    def __init__(self, client, node, record_limit):
        self.client, self.node = client, node
        self.up = 0  # bytes written to the node
        self.down = 0  # bytes read from the node
        self.recorded = bytearray()
        self.record_limit = record_limit
        self.done = threading.Event()
        # Per direction: pending bytes, source ended, end passed on.
        self.pending = {client: bytearray(), node: bytearray()}  # keyed by destination
        self.ended = {client: False, node: False}  # keyed by source
        self.shut = {client: False, node: False}  # keyed by destination

    def peer(self, sock):
        return self.node if sock is self.client else self.client


class CountingRelay:
    """Forwards loopback connections to the node and counts the bytes on the wire in each direction.

    A single selector thread serves every connection; half-close is passed on in both directions and a
    reset on one side resets the other.
    """

    CHUNK = 1 << 18

    def __init__(self, node_port, record_limit=1 << 16, node_host=LOOPBACK):
        self.node_port = node_port
        self.node_host = node_host
        self.record_limit = record_limit
        self.sessions = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.listener, selectors.EVENT_READ, None)
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    # Totals over every session so far.
    def totals(self):
        with self.lock:
            return sum(s.up for s in self.sessions), sum(s.down for s in self.sessions)

    def live(self):
        with self.lock:
            return sum(1 for s in self.sessions if not s.done.is_set())

    def finished(self):
        with self.lock:
            return [s for s in self.sessions if s.done.is_set()]

    def close(self):
        self.stopping = True
        self.thread.join(5)

    def _loop(self):
        try:
            while not self.stopping:
                for key, mask in self.sel.select(timeout=0.1):
                    if key.data is None:
                        self._accept()
                    else:
                        self._event(key.data, key.fileobj, mask)
        finally:
            with self.lock:
                for session in self.sessions:
                    session.client.close()
                    session.node.close()
            self.listener.close()
            self.sel.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            try:
                node = socket.create_connection((self.node_host, self.node_port), timeout=5)
            except OSError:
                reset_close(client)
                continue
            for s in (client, node):
                s.setblocking(False)
            session = _Session(client, node, self.record_limit)
            with self.lock:
                self.sessions.append(session)
            self._update(session, client)
            self._update(session, node)

    def _update(self, session, sock):
        """Registers interest: read while the outgoing buffer is small, write while bytes wait."""
        peer = session.peer(sock)
        events = 0
        if not session.ended[sock] and len(session.pending[peer]) < self.CHUNK:
            events |= selectors.EVENT_READ
        if session.pending[sock]:
            events |= selectors.EVENT_WRITE
        registered = sock in self.sel.get_map()
        if events and registered:
            self.sel.modify(sock, events, session)
        elif events:
            self.sel.register(sock, events, session)
        elif registered:
            self.sel.unregister(sock)

    def _finish(self, session, reset=False):
        for s in (session.client, session.node):
            if s in self.sel.get_map():
                self.sel.unregister(s)
            if reset:
                try:
                    reset_close(s)
                except OSError:
                    s.close()
            else:
                s.close()
        session.done.set()

    def _event(self, session, sock, mask):
        if session.done.is_set():
            return
        peer = session.peer(sock)
        try:
            if mask & selectors.EVENT_READ:
                data = sock.recv(self.CHUNK)
                if data:
                    session.pending[peer] += data
                    if sock is session.node:
                        session.down += len(data)
                        room = session.record_limit - len(session.recorded)
                        if room > 0:
                            session.recorded += data[:room]
                else:
                    session.ended[sock] = True
            if mask & selectors.EVENT_WRITE and session.pending[sock]:
                n = sock.send(session.pending[sock])
                del session.pending[sock][:n]
                if sock is session.node:
                    session.up += n
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._finish(session, reset=True)
            return
        for dest in (session.client, session.node):
            src = session.peer(dest)
            if session.ended[src] and not session.pending[dest] and not session.shut[dest]:
                session.shut[dest] = True
                try:
                    dest.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        if session.shut[session.client] and session.shut[session.node]:
            self._finish(session)
            return
        self._update(session, sock)
        self._update(session, peer)

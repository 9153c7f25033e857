#!/usr/bin/env python3
"""Resident memory per established idle connection of ss_test_server.

Opens N Shadowsocks connections (salt and target address sent, nothing else) to a local target that
holds them open, and prints the server's VmRSS growth per connection (target: at most 48 KiB).
The client is tests/integration/ssclient.py: it speaks the handshake itself, so the count of node
connections is exact and no third process needs 2N descriptors.
  bench/idle_memory.py [BUILD_DIR] [-n N] [--cipher C]     (BUILD_DIR also from $BUILD_DIR; default build)
"""
import argparse
import os
import resource
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from harness import TestServer, wait_until  # noqa: E402
from ssclient import SsConnection  # noqa: E402

PASSWORD = "bench-Idle-pw-3K"


class Holder:
    """Accepts connections and keeps them open without reading."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8192)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.conns.append(self.listener.accept()[0])
            except OSError:
                return

    def drop(self):
        for c in self.conns:
            c.close()
        self.conns.clear()

    def close(self):
        self.listener.close()
        self.drop()


def open_connections(server, cipher, port, n):
    return [SsConnection(server.port, cipher, PASSWORD, "127.0.0.1", port, timeout=30) for _ in range(n)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("-n", type=int, default=5000)
    ap.add_argument("--cipher", default="chacha20-ietf-poly1305")
    ap.add_argument("--threads", default=str(os.cpu_count() or 1))
    args = ap.parse_args()

    # Client and holder need 2N descriptors, the server 2N too: it inherits this limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * args.n + 256
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit(f"idle_memory: the descriptor limit {hard} is below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need) if hard == resource.RLIM_INFINITY else hard, hard))

    holder = Holder()
    server = TestServer([("idle", args.cipher, PASSWORD)], "--threads", args.threads, "--log-level", "error",
                        binary=os.path.join(args.build, "tests", "ss_test_server"))
    conns = []
    try:
        # A first round lets the allocator and the io threads reach their steady shape.
        warm = open_connections(server, args.cipher, holder.port, 200)
        wait_until(lambda: len(holder.conns) >= 200, 30)
        for c in warm:
            c.close()
        holder.drop()
        wait_until(lambda: server.metrics().sum("shadowsocks_tcp_connections_closed") >= 200, 30, 0.2)
        time.sleep(0.5)
        before, fds_before = server.rss_kib(), server.fd_count()

        start = time.monotonic()
        conns = open_connections(server, args.cipher, holder.port, args.n)
        if not wait_until(lambda: len(holder.conns) >= args.n, 120):
            sys.exit(f"idle_memory: only {len(holder.conns)} of {args.n} connections reached the target")
        opened = time.monotonic() - start
        time.sleep(1)
        after, fds_after = server.rss_kib(), server.fd_count()
        per = (after - before) / args.n
        print(f"connections: {args.n} ({args.cipher}, opened in {opened:.1f} s), server descriptors "
              f"{fds_before} -> {fds_after}")
        print(f"VmRSS: {before} KiB idle -> {after} KiB with the connections open")
        print(f"per connection: {per:.1f} KiB (target: at most 48 KiB) -> {'PASS' if per <= 48 else 'FAIL'}")
    finally:
        for c in conns:
            c.close()
        holder.close()
        server.close()


if __name__ == "__main__":
    main()

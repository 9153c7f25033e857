"""The TCP service under bad input: garbage, slowloris and vanishing clients, resetting targets, a burst.

Each test ends with the same health check: the node is alive and still relays a real request, every
connection made was reported closed exactly once, and descriptors and resident memory went back down.
"""
import os
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import SsClient, TestServer, socks5_connect, wait_until
from ssclient import SsConnection
from targets import (RESET_AFTER, StreamTarget, content, echo, recv_all, recv_exact, reset_close,
                     reset_mid_stream)

KEY = ("k-robust", "chacha20-ietf-poly1305", "Pw-robust-Hx5")
READ_TIMEOUT = 2
BURST = 1000
FD_SLACK = 3


class TcpRobustnessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarvex-robust-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.server = TestServer([KEY], "--read-timeout", str(READ_TIMEOUT), "--threads", "2", "--log-level", "debug",
                                 log_path=os.path.join(self.dir, "server.log"))
        self.addCleanup(self.server.close)
        self.echo = StreamTarget(echo)
        self.addCleanup(self.echo.close)
        self.client = SsClient(self.server.port, KEY[2], KEY[1])
        self.addCleanup(self.client.close)
        self.made = 0  # connections that reached the node
        for _ in range(3):  # lets lazily made resources (resolver, buffers, threads) exist before the baseline
            self.real_request()
        self.assertEqual(wait_until(lambda: self.closed_count() == self.made, 10), True)
        self.fds = self.server.fd_count()
        self.rss = self.server.rss_kib()
        with open(f"/proc/{self.server.pid}/maps") as f:
            self.sanitized = "libasan" in f.read()

    def real_request(self):
        with socks5_connect(self.client.port, "127.0.0.1", self.echo.port, timeout=20) as s:
            s.sendall(b"still serving")
            self.assertEqual(recv_exact(s, 13), b"still serving")
        self.made += 1

    def closed_count(self, m=None):
        return (m or self.server.metrics()).sum("shadowsocks_tcp_connections_closed")

    def ss(self, port, first=b""):
        conn = SsConnection(self.server.port, KEY[1], KEY[2], "127.0.0.1", port, first=first)
        self.made += 1
        return conn

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        self.made += 1
        return s

    def assert_healthy(self, rss_slack_mib=64):
        self.assertTrue(self.server.alive(), f"ss_test_server died:\n{self.server.log_tail()}")
        self.real_request()
        wait_until(lambda: self.closed_count() >= self.made, 60, 0.2)
        m = self.server.metrics()
        self.assertEqual(self.closed_count(m), self.made, "connections reported closed")
        self.assertEqual(m.sum("shadowsocks_tcp_connections_opened"), self.made, "connections reported open")
        fds = wait_until(lambda: (n := self.server.fd_count()) <= self.fds + FD_SLACK and n, 20, 0.2)
        self.assertTrue(fds, f"descriptors: {self.server.fd_count()} now, {self.fds} at the start")
        # ASan keeps freed blocks in a quarantine of up to 256 MiB.
        slack = max(rss_slack_mib, 320) if self.sanitized else rss_slack_mib
        self.assertLess(self.server.rss_kib(), self.rss + (slack << 10), f"RSS (KiB) was {self.rss}")
        return m

    def send_and_close_all(self, samples):
        """Sends each sample on a connection of its own, all at once; ends each stream; expects no answer."""
        socks = [self.raw() for _ in samples]
        for s, data in zip(socks, samples):
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        for s in socks:
            with s:
                self.assertEqual(recv_all(s), b"", "the node answered garbage")

    def assert_probes(self, samples):
        m = self.assert_healthy()
        self.assertEqual(m.sum("shadowsocks_tcp_connections_closed", status="ERR_CIPHER", access_key=""), len(samples))
        self.assertEqual(m.sum("shadowsocks_tcp_probes_count", status="ERR_CIPHER", error="eof"), len(samples))
        # Drained bytes count too.
        self.assertEqual(m.sum("shadowsocks_tcp_probes_sum", status="ERR_CIPHER"), sum(map(len, samples)))

    def test_garbage_clients(self):
        # At least a whole header (salt + sealed length: 50 bytes here), so the key search runs and fails.
        samples = [os.urandom(n) for n in (50, 51, 100, 4096, 1 << 20)]
        samples += [b"GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
                    b"\x16\x03\x01\x02\x00\x01" + bytes(600)]
        self.send_and_close_all(samples)
        self.assert_probes(samples)

    # A short header and then the end of the stream: drained to "eof" at once, not held to the deadline.
    def test_short_garbage_then_close_is_drained_to_eof(self):
        samples = [os.urandom(n) for n in (1, 17, 33, 49)]
        start = time.monotonic()
        self.send_and_close_all(samples)
        self.assertLess(time.monotonic() - start, READ_TIMEOUT / 2, "held until the read deadline")
        self.assert_probes(samples)

    def test_slowloris_clients_are_cut_at_the_read_deadline(self):
        lasted = []

        def slowloris():
            with self.raw() as s:
                start = time.monotonic()
                for _ in range(4 * READ_TIMEOUT):
                    try:
                        s.sendall(os.urandom(1))
                        if select.select([s], [], [], 1)[0] and not s.recv(1):
                            break
                    except ConnectionError:
                        break
                lasted.append(time.monotonic() - start)

        threads = [threading.Thread(target=slowloris) for _ in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(len(lasted), 5)
        for seconds in lasted:
            self.assertGreater(seconds, READ_TIMEOUT - 0.5)
            self.assertLess(seconds, READ_TIMEOUT + 2)
        m = self.assert_healthy()
        self.assertEqual(m.sum("shadowsocks_tcp_probes_count", status="ERR_CIPHER", error="timeout"), 5)

    def test_vanishing_clients(self):
        for _ in range(10):
            self.raw().close()  # connects, says nothing, leaves
            reset_close(self.raw())  # the same, with a reset
            with self.ss(self.echo.port):
                pass  # a proven key and a target, then gone
            conn = self.ss(self.echo.port, first=content(1 << 18, seed=4))
            reset_close(conn.sock)  # mid-transfer, echo unread
        m = self.assert_healthy()
        self.assertEqual(m.sum("shadowsocks_tcp_connections_closed", status="ERR_CIPHER", access_key=""), 20)

    def test_target_resets_mid_stream(self):
        reset = StreamTarget(reset_mid_stream)
        self.addCleanup(reset.close)
        for _ in range(10):
            conn = self.ss(reset.port, first=b"go")
            got = b""
            try:
                while piece := conn.recv():
                    got += piece
            except ConnectionResetError:
                pass
            conn.close()
            self.assertLessEqual(len(got), RESET_AFTER)
            self.assertEqual(got, content(RESET_AFTER, seed=3)[:len(got)])
        m = self.assert_healthy()
        self.assertEqual(m.sum("shadowsocks_tcp_connections_closed", status="ERR_RELAY", access_key=KEY[0]), 10)

    def burst(self):
        """BURST sessions through ss-local, all open at once, each relaying a message both ways."""
        socks = []
        try:
            for i in range(BURST):
                socks.append(socks5_connect(self.client.port, "127.0.0.1", self.echo.port, timeout=30))
                self.made += 1
                socks[-1].sendall(b"%08d" % i)
            for i, s in enumerate(socks):
                self.assertEqual(recv_exact(s, 8), b"%08d" % i)
            self.assertEqual(wait_until(lambda: self.echo.open_connections() >= BURST, 30), True,
                             "not every session reached the target")
            self.assertGreaterEqual(self.server.fd_count(), self.fds + 2 * BURST)
        finally:
            for s in socks:
                s.close()

    def test_burst_of_simultaneous_connections(self):
        # Freed memory need not go back to the system: the first burst grows the allocator's pools,
        # the second may reuse them but must not grow them by much.
        self.burst()
        self.assertEqual(wait_until(lambda: self.closed_count() == self.made, 60, 0.2), True)
        self.rss = self.server.rss_kib()
        self.burst()
        m = self.assert_healthy(rss_slack_mib=32)
        self.assertEqual(m.sum("shadowsocks_tcp_connections_closed", status="OK"), self.made)

if __name__ == "__main__":
    unittest.main()

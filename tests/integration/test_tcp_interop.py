"""The TCP service against a real Shadowsocks client (shadowsocks-libev's ss-local) over loopback.

Every keyed connection runs through a CountingRelay, so the node's per-key totals and data_bytes series
can be compared with the bytes that actually crossed the wire; keyless probes are counted by the test.
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import SsClient, TestServer, socks5_connect, wait_until
from ssclient import SsConnection
from targets import (GREETING, REPLY_AFTER_EOF_SIZE, CountingRelay, HttpTarget, StreamTarget, content,
                     greet_then_echo, recv_all, recv_exact, refused_port, reply_after_eof)

BULK = 64 << 20
# id, cipher, password
KEYS = [("k-aes128", "aes-128-gcm", "Pw-aes128-Tq4"),
        ("k-aes256", "aes-256-gcm", "Pw-aes256-Lm8"),
        ("k-chacha", "chacha20-ietf-poly1305", "Pw-chacha-Zr2")]
# 32-byte salts are marked by the node; aes-128-gcm's 16-byte salts are not.
REPLAY_KEY = KEYS[1]
REFUSAL_KEY = KEYS[2]


class TcpInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarvex-interop-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.server = TestServer(KEYS, "--threads", "2", "--log-level", "debug",
                                log_path=os.path.join(cls.dir, "server.log"))
        cls.addClassCleanup(cls.server.close)
        cls.http = HttpTarget()
        cls.addClassCleanup(cls.http.close)
        cls.late = StreamTarget(reply_after_eof)
        cls.addClassCleanup(cls.late.close)
        cls.greeter = StreamTarget(greet_then_echo)
        cls.addClassCleanup(cls.greeter.close)
        cls.relays, cls.clients = {}, {}
        for kid, cipher, password in KEYS:
            relay = CountingRelay(cls.server.port)
            cls.addClassCleanup(relay.close)
            client = SsClient(relay.port, password, cipher)
            cls.addClassCleanup(client.close)
            cls.relays[kid], cls.clients[kid] = relay, client
        cls.upload = os.path.join(cls.dir, "upload.bin")
        with open(cls.upload, "wb") as f:
            f.write(content(BULK, seed=5))
        cls.upload_sha = hashlib.sha256(content(BULK, seed=5)).hexdigest()

    def tearDown(self):
        self.assertTrue(self.server.alive(), f"ss_test_server died:\n{self.server.log_tail()}")

    def curl(self, kid, *args):
        return ["curl", "-sS", "--fail", "--max-time", "180", "--socks5-hostname",
                f"127.0.0.1:{self.clients[kid].port}", *args]

    def assert_wire_bytes_match(self):
        """Per key, the node's totals and its c>p / c<p series equal the bytes the relay carried."""
        self.assertTrue(wait_until(lambda: all(r.live() == 0 for r in self.relays.values()), 30),
                        "relayed connections did not end")

        def compare():
            m = self.server.metrics()
            return {kid: (self.relays[kid].totals(), m.total(kid),
                          (m.sum("shadowsocks_data_bytes", dir="c>p", proto="tcp", access_key=kid),
                           m.sum("shadowsocks_data_bytes", dir="c<p", proto="tcp", access_key=kid)))
                    for kid, _, _ in KEYS}

        def settled():
            seen = compare()
            return seen if all(wire == total == series for wire, total, series in seen.values()) else None

        if not wait_until(settled, 20, 0.2):
            self.fail(f"wire (up, down) vs node totals vs data_bytes: {compare()}")

    def closed(self, m, status, kid):
        return m.sum("shadowsocks_tcp_connections_closed", status=status, access_key=kid)

    def test_bulk_download_and_upload_arrive_byte_exact(self):
        want_download = hashlib.sha256(content(BULK)).hexdigest()
        for kid, cipher, _ in KEYS:
            with self.subTest(cipher=cipher):
                before = self.server.metrics()
                # "localhost" makes the node resolve the target name itself.
                curl = subprocess.Popen(self.curl(kid, f"http://localhost:{self.http.port}/bytes/{BULK}"),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                digest, size = hashlib.sha256(), 0
                while chunk := curl.stdout.read(1 << 20):
                    digest.update(chunk)
                    size += len(chunk)
                self.assertEqual(curl.wait(10), 0, curl.stderr.read())
                curl.stderr.close()
                curl.stdout.close()
                self.assertEqual((size, digest.hexdigest()), (BULK, want_download))

                up = subprocess.run(self.curl(kid, "-H", "Expect:", "-T", self.upload,
                                              f"http://localhost:{self.http.port}/upload"),
                                    capture_output=True, timeout=200)
                self.assertEqual(up.returncode, 0, up.stderr)
                self.assertEqual(json.loads(up.stdout), {"sha256": self.upload_sha, "length": BULK})

                self.assert_wire_bytes_match()
                after = self.server.metrics()
                self.assertEqual(self.closed(after, "OK", kid) - self.closed(before, "OK", kid), 2)
                # The node's target side carried at least the payload each way.
                for direction in ("p>t", "p<t"):
                    moved = (after.sum("shadowsocks_data_bytes", dir=direction, access_key=kid)
                             - before.sum("shadowsocks_data_bytes", dir=direction, access_key=kid))
                    self.assertGreater(moved, BULK, direction)

    def test_half_closing_client_gets_whole_reply(self):
        # ss-local closes both sides once its client half-closes, so this client is our own (via the relay).
        request = content(40000, seed=9)
        want = hashlib.sha256(request).hexdigest().encode() + b"\n" + content(REPLY_AFTER_EOF_SIZE, seed=7)
        for kid, cipher, password in KEYS:
            with self.subTest(cipher=cipher):
                conn = SsConnection(self.relays[kid].port, cipher, password, "127.0.0.1", self.late.port,
                                    first=request[:100])
                self.addCleanup(conn.close)
                conn.send(request[100:])
                conn.shutdown_write()
                reply = conn.recv_all()
                self.assertEqual((len(reply), hashlib.sha256(reply).hexdigest()),
                                 (len(want), hashlib.sha256(want).hexdigest()))
        self.assert_wire_bytes_match()

    def test_server_first_target_speaks_before_the_client(self):
        for kid, cipher, _ in KEYS:
            with self.subTest(cipher=cipher):
                with socks5_connect(self.clients[kid].port, "127.0.0.1", self.greeter.port, timeout=10) as s:
                    self.assertEqual(recv_exact(s, len(GREETING)), GREETING)
                    s.sendall(b"echo this")
                    self.assertEqual(recv_exact(s, 9), b"echo this")
        self.assert_wire_bytes_match()

    def metrics_when(self, changed, what, timeout=20):
        """Polls the metrics until changed(m) holds; fails after the timeout."""
        m = wait_until(lambda: m if changed(m := self.server.metrics()) else None, timeout, 0.1)
        self.assertTrue(m, f"no {what} reported")
        return m

    def test_refused_connections_report_status_and_probe(self):
        port = str(self.server.port)

        def probes(m, status):
            return m.sum("shadowsocks_tcp_probes_count", status=status, error="eof", port=port)

        with self.subTest("random bytes: ERR_CIPHER"):
            before = self.server.metrics()
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                s.sendall(os.urandom(100))
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_all(s), b"")  # drained to the end, then closed, never answered
            after = self.metrics_when(lambda m: probes(m, "ERR_CIPHER") > probes(before, "ERR_CIPHER"), "probe")
            drained = lambda m: m.sum("shadowsocks_tcp_probes_sum", status="ERR_CIPHER", error="eof", port=port)
            self.assertEqual(probes(after, "ERR_CIPHER") - probes(before, "ERR_CIPHER"), 1)
            self.assertEqual(drained(after) - drained(before), 100)
            self.assertEqual(self.closed(after, "ERR_CIPHER", "") - self.closed(before, "ERR_CIPHER", ""), 1)
            self.assertEqual(after.total("")[0] - before.total("")[0], 100)
            self.assertEqual(after.total("")[1], before.total("")[1])

        with self.subTest("stream starting with a server salt: ERR_REPLAY_SERVER"):
            kid = REPLAY_KEY[0]
            relay = self.relays[kid]
            with socks5_connect(self.clients[kid].port, "127.0.0.1", self.greeter.port, timeout=10) as s:
                self.assertEqual(recv_exact(s, len(GREETING)), GREETING)
            self.assertTrue(wait_until(lambda: relay.live() == 0, 10))
            answer = bytes(relay.finished()[-1].recorded)  # salt, sealed length, sealed greeting
            self.assertGreater(len(answer), 32 + 18)
            before = self.server.metrics()
            # Played back through the relay, so the drained bytes are on the key's wire count too.
            with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
                s.sendall(answer)
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_all(s), b"")
            after = self.metrics_when(lambda m: probes(m, "ERR_REPLAY_SERVER") > probes(before, "ERR_REPLAY_SERVER"),
                                      "ERR_REPLAY_SERVER probe")
            self.assertEqual(probes(after, "ERR_REPLAY_SERVER") - probes(before, "ERR_REPLAY_SERVER"), 1)
            self.assertEqual(self.closed(after, "ERR_REPLAY_SERVER", kid)
                             - self.closed(before, "ERR_REPLAY_SERVER", kid), 1)

        kid = REFUSAL_KEY[0]
        for status, host, target_port in (("ERR_RESOLVE_ADDRESS", "nonexistent.invalid", 80),
                                           ("ERR_CONNECT", "127.0.0.1", refused_port())):
            with self.subTest(status):
                before = self.server.metrics()
                with socks5_connect(self.clients[kid].port, host, target_port, timeout=20) as s:
                    self.assertEqual(recv_all(s), b"")  # the node closes: ss-local ends the client stream
                after = self.metrics_when(lambda m: self.closed(m, status, kid) > self.closed(before, status, kid),
                                          status)
                self.assertEqual(self.closed(after, status, kid) - self.closed(before, status, kid), 1)
                # Refused after the key was proven: no probe.
                self.assertEqual(after.sum("shadowsocks_tcp_probes_count", status=status), 0)
        self.assert_wire_bytes_match()

if __name__ == "__main__":
    unittest.main()

"""The UDP service against a real Shadowsocks client (shadowsocks-libev's ss-tunnel -u) over loopback."""
import os
import shutil
import socket
import tempfile
import threading
import unittest

from harness import SsClient, TestServer, wait_until
from targets import content

KEYS = [("u-aes128", "aes-128-gcm", "Pw-udp-aes128-Qe3"),
        ("u-aes256", "aes-256-gcm", "Pw-udp-aes256-Wr4"),
        ("u-chacha", "chacha20-ietf-poly1305", "Pw-udp-chacha-Ty5")]
# Payload sizes: tiny, a typical DNS answer, one near the path MTU (ss-tunnel cuts datagrams of a few KiB).
SIZES = [1, 512, 1400]


class UdpEcho:
    """Answers every datagram with its bytes, prefixed by b"echo:"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.peers = set()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.peers.add(peer)
            self.sock.sendto(b"echo:" + data, peer)

    def close(self):
        self.sock.close()


def exchange(port, payload, timeout=3, tries=3):
    """Sends one datagram to the tunnel and returns the answer; loopback UDP rarely drops, but retry."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        for _ in range(tries):
            s.sendto(payload, ("127.0.0.1", port))
            try:
                return s.recvfrom(65536)[0]
            except socket.timeout:
                continue
    return None


class UdpInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarvex-udp-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.server = TestServer(KEYS, "--udp", "--threads", "2", "--log-level", "debug",
                                log_path=os.path.join(cls.dir, "server.log"))
        cls.addClassCleanup(cls.server.close)
        cls.echo = UdpEcho()
        cls.addClassCleanup(cls.echo.close)
        cls.tunnels = {}
        for kid, cipher, password in KEYS:
            t = SsClient(cls.server.port, password, cipher, tunnel_to=f"127.0.0.1:{cls.echo.port}", udp=True)
            cls.addClassCleanup(t.close)
            cls.tunnels[kid] = t

    def tearDown(self):
        self.assertTrue(self.server.alive(), f"ss_test_server died:\n{self.server.log_tail()}")

    def test_echo_every_cipher_and_size(self):
        sent = {}
        for kid, _, _ in KEYS:
            for i, size in enumerate(SIZES):
                with self.subTest(key=kid, size=size):
                    payload = content(size, seed=100 + i)
                    self.assertEqual(exchange(self.tunnels[kid].port, payload), b"echo:" + payload)
                    sent[kid] = sent.get(kid, 0) + size
        # The node counts an answer just after sending it, so the last one may show a moment later.
        def counted():
            m = self.server.metrics()
            return all(m.sum("shadowsocks_data_bytes", dir="p>t", proto="udp", access_key=kid) >= sent[kid] and
                       m.sum("shadowsocks_data_bytes", dir="p<t", proto="udp", access_key=kid) >=
                       sent[kid] + len(b"echo:") * len(SIZES) for kid in sent)
        self.assertTrue(wait_until(counted, 5))

    def test_garbage_datagrams_do_not_disturb_service(self):
        sizes = (0, 1, 15, 16, 33, 60, 1000)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for n in sizes:
                s.sendto(os.urandom(n), ("127.0.0.1", self.server.port))
        kid = KEYS[0][0]
        self.assertEqual(exchange(self.tunnels[kid].port, b"after garbage"), b"echo:after garbage")
        refused = lambda: self.server.metrics().sum("shadowsocks_data_bytes", dir="c>p", proto="udp",
                                                     status="ERR_CIPHER")
        self.assertTrue(wait_until(lambda: refused() >= sum(sizes), 5), refused())

    def test_many_clients_at_once_each_get_their_own_answers(self):
        kid = KEYS[2][0]
        results, errors = {}, []

        def one(i):
            payload = f"client {i} ".encode() * 20
            try:
                results[i] = exchange(self.tunnels[kid].port, payload) == b"echo:" + payload
            except OSError as e:
                errors.append(e)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        self.assertEqual(errors, [])
        self.assertEqual(sum(results.values()), 40)


if __name__ == "__main__":
    unittest.main()

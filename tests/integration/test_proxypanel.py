"""A ProxyPanel node end to end: the real binary driven by the fake panel, ss-local as the client."""
import json
import os
import signal
import socket
import ssl
import threading
import time
import unittest

from harness import FakePanel, NodeProcess, SsClient, TempDirTest, socks5_connect, wait_until
from test_udp_interop import UdpEcho, exchange
from targets import (GREETING, CountingRelay, HttpTarget, StreamTarget, free_port, greet_then_echo, recv_all,
                     recv_exact)

KEY = "Pk-panel-node-key-4Tz"
CIPHER = "aes-256-gcm"
USERS = {1: "Pw-user-one-8Hq", 2: "Pw-user-two-3Jx"}
INTERVAL = 2


def node_record(port, client_limit=0, port_as_text=True):
    return {"id": 1, "method": CIPHER, "protocol": "origin", "obfs": "plain", "obfs_param": "", "is_udp": 1,
            "speed_limit": 0, "client_limit": client_limit, "single": 0,
            "port": str(port) if port_as_text else port, "passwd": "", "push_port": 0}


def user_record(uid, password, speed_limit=0):
    return {"uid": uid, "port": 0, "passwd": password, "method": CIPHER, "protocol": "origin", "obfs": "plain",
            "obfs_param": "", "speed_limit": speed_limit, "enable": 1}


def panel_state(port, users=None, rules=None, client_limit=0, faults=None, port_as_text=True):
    users = USERS if users is None else users
    return {"proxypanel": {"key": KEY, "node_id": 1,
                           "node": node_record(port, client_limit, port_as_text),
                           "users": [user_record(uid, pw, *extra) for uid, (pw, *extra) in
                                     ((u, v if isinstance(v, tuple) else (v,)) for u, v in users.items())],
                           "rules": rules or {"mode": "all", "rules": []},
                           "faults": faults or {}}}


class Node(NodeProcess):
    """build/tarvex as a ProxyPanel node, its log in a file."""

    def __init__(self, directory, panel_url, log_level="debug", interval=INTERVAL, extra=()):
        super().__init__(directory, ["--panel_type", "proxypanel", "--webapi_url", panel_url + "/",
                                     "--webapi_key", KEY, "--node_id", "1", "--check_interval", str(interval),
                                     "--log_level", log_level, *extra])


def reported_traffic(panel):
    """Sum of upload + download per uid over the traffic posts the panel accepted."""
    totals = {}
    for req in panel.requests("/api/vnet/v2/userTraffic/"):
        if req["fault"]:
            continue
        for item in json.loads(req["body"]):
            totals[item["uid"]] = totals.get(item["uid"], 0) + item["upload"] + item["download"]
    return totals


def fetch(proxy_port, target_port, path, timeout=30, host="127.0.0.1"):
    """GET over SOCKS5 through ss-local; returns the body (b"" when the node refused)."""
    s = socks5_connect(proxy_port, "127.0.0.1", target_port, timeout=timeout)
    with s:
        # No half-close: ss-local ends the whole connection when its client does.
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        try:
            return recv_all(s)
        except (ConnectionResetError, TimeoutError):
            # A refused key is drained, not answered: the node keeps silent until the client leaves.
            return b""


def trickle(conn):
    """Sends 16 KiB every 50 ms until the peer goes away: a transfer that is still open at shutdown."""
    try:
        conn.recv(1024)
        while True:
            conn.sendall(b"t" * 16384)
            time.sleep(0.05)
    except OSError:
        pass


def sigterm_during_open_transfers(test, client_ports):
    """Opens a slow transfer through each client, then stops the node with SIGTERM: it must end
    with status 0 within the orderly-end limit."""
    slow = StreamTarget(trickle)
    test.addCleanup(slow.close)
    socks = []
    for port in client_ports:
        s = socks5_connect(port, "127.0.0.1", slow.port)
        s.sendall(b"GET /trickle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.recv(65536)
        socks.append(s)
    time.sleep(1)
    started = time.monotonic()
    test.node.proc.send_signal(signal.SIGTERM)
    test.assertEqual(test.node.proc.wait(15), 0, test.node.text())
    test.assertLess(time.monotonic() - started, 10.5)
    for s in socks:
        s.close()


class PanelNodeTest(TempDirTest):
    """What the node tests of both panels share: an HTTP target, and users that reach the node
    through counting relays, so that the panel's traffic figures can be checked against the wire."""

    def open_clients(self, users, cipher):
        self.http = HttpTarget()
        self.addCleanup(self.http.close)
        self.relays, self.clients = {}, {}
        for uid, password in users.items():
            self.relays[uid] = CountingRelay(self.port)
            self.addCleanup(self.relays[uid].close)
            self.clients[uid] = SsClient(self.relays[uid].port, password, cipher)
            self.addCleanup(self.clients[uid].close)

    def reported(self):
        """Upload + download per uid as the panel accepted them."""
        raise NotImplementedError

    def wire(self, uid):
        up, down = self.relays[uid].totals()
        return up + down

    def assert_reported_equals_wire(self, timeout=15):
        def equal():
            got = self.reported()
            return all(got.get(str(uid), 0) == self.wire(uid) for uid in self.relays)
        ok = wait_until(lambda: all(r.live() == 0 for r in self.relays.values()) and equal(), timeout)
        self.assertTrue(ok, f"panel {self.reported()} vs wire "
                            f"{ {uid: self.wire(uid) for uid in self.relays} }\n{self.node.text()[-3000:]}")


class NodeTest(PanelNodeTest):
    """One node per test; users 1 and 2 reach the node through counting relays."""

    def start(self, **state):
        self.port = free_port()
        self.panel = FakePanel(panel_state(self.port, **state), self.dir)
        self.addCleanup(self.panel.close)
        self.node = Node(self.dir, self.panel.url)
        self.addCleanup(self.node.close)
        self.assertTrue(self.node.wait_log(f"Listening TCP and UDP on port {self.port}"), self.node.text())
        self.assertTrue(self.node.wait_log("用户数:"), self.node.text())
        self.open_clients(USERS, CIPHER)

    def tearDown(self):
        # Whatever happened, no password and no panel key reached the output (the node runs at DEBUG).
        if hasattr(self, "node"):
            text = self.node.text()
            for secret in [KEY, *USERS.values(), "Pw-user-one-new-2Lk"]:
                self.assertNotIn(secret, text)
        super().tearDown()

    def reported(self):
        return reported_traffic(self.panel)


class ServingTest(NodeTest):
    def test_users_traffic_and_changes_follow_the_panel(self):
        self.start()
        # Start-up fetched the settings with the key and a timestamp.
        first = self.panel.requests("/api/vnet/v2/node/1")[0]
        self.assertEqual(first["headers"]["key"], KEY)
        self.assertLess(abs(int(first["headers"]["timestamp"]) - time.time()), 30)

        for uid in USERS:
            for size in (1000, 300000):
                self.assertEqual(len(fetch(self.clients[uid].port, self.http.port, f"/bytes/{size}")) >= size, True)
        self.assert_reported_equals_wire()

        # Both users over UDP too, on the same port.
        echo = UdpEcho()
        self.addCleanup(echo.close)
        for uid, password in USERS.items():
            tunnel = SsClient(self.port, password, CIPHER, tunnel_to=f"127.0.0.1:{echo.port}", udp=True)
            self.addCleanup(tunnel.close)
            self.assertEqual(exchange(tunnel.port, b"udp %d" % uid), b"echo:udp %d" % uid)

        # User 2 leaves the panel, user 1 gets a new password.
        self.panel.set_state(panel_state(self.port, users={1: "Pw-user-one-new-2Lk"}))
        self.assertTrue(self.node.wait_log("Deleted user: id=2"), self.node.text())
        time.sleep(0.5)
        self.assertEqual(fetch(self.clients[2].port, self.http.port, "/bytes/10", timeout=3), b"")
        self.assertEqual(fetch(self.clients[1].port, self.http.port, "/bytes/10", timeout=3), b"")
        fresh = SsClient(self.port, "Pw-user-one-new-2Lk", CIPHER)
        self.addCleanup(fresh.close)
        self.assertIn(b"200 OK", fetch(fresh.port, self.http.port, "/bytes/10"))

        # Status reports carry the host figures.
        statuses = [json.loads(r["body"]) for r in self.panel.requests("/api/vnet/v2/nodeStatus/1")]
        self.assertGreaterEqual(len(statuses), 2)
        for s in statuses:
            for key in ("cpu", "mem", "disk"):
                self.assertRegex(s[key], r"^\d+%$")
            self.assertRegex(s["net"], r"^RX .+ TX .+$")
        self.assertLessEqual(statuses[0]["uptime"], statuses[-1]["uptime"])
        self.assertGreater(statuses[-1]["uptime"], statuses[0]["uptime"] - 1)

    def test_failed_posts_and_sigterm_lose_no_traffic(self):
        self.start(faults={"userTraffic": {"kind": "status", "message": "db down", "times": 1}})
        for uid in USERS:
            fetch(self.clients[uid].port, self.http.port, "/bytes/200000")
        self.assertTrue(self.node.wait_log("upload user traffic > "), self.node.text())
        # Transfers still open when the node is told to stop.
        sigterm_during_open_transfers(self, [self.clients[uid].port for uid in USERS])
        self.assert_reported_equals_wire()
        self.assertGreater(self.wire(1), 300000)  # the open transfers are in it

    def test_second_client_ip_is_refused_with_client_limit_one(self):
        self.start(client_limit=1)
        self.assertIn(b"200 OK", fetch(self.clients[1].port, self.http.port, "/bytes/10"))
        # The same user from ::1 is a second address.
        v6 = CountingRelay(self.port, node_host="::1")
        self.addCleanup(v6.close)
        other = SsClient(v6.port, USERS[1], CIPHER)
        self.addCleanup(other.close)
        self.assertEqual(fetch(other.port, self.http.port, "/bytes/10", timeout=3), b"")
        self.assertTrue(self.node.wait_log("ERR_IP_COUNT_LIMIT"), self.node.text())
        def online():
            for r in self.panel.requests("/api/vnet/v2/nodeOnline/1"):
                for item in json.loads(r["body"]):
                    if item["uid"] == "1" and "127.0.0.1" in item["ip"].split(","):
                        return True
            return False
        self.assertTrue(wait_until(online, 10))


class Recorder:
    """A TCP target that records what it receives and answers with a short HTTP reply."""

    def __init__(self):
        self.received = []

        def handler(conn):
            data = conn.recv(65536)
            if not data:
                return  # the node dialled, then refused the stream: nothing arrived
            self.received.append(data)
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")

        self.target = StreamTarget(handler)
        self.port = self.target.port

    def close(self):
        self.target.close()


def triggers(panel):
    return [json.loads(r["body"]) for r in panel.requests("/api/vnet/v2/trigger/1")]


class RulesTest(NodeTest):
    def test_modes_triggers_and_bad_patterns(self):
        rules = [{"id": 4, "type": "domain", "pattern": "blocked.test"},
                 {"id": 5, "type": "reg", "pattern": "(unclosed"},
                 {"id": 6, "type": "protocol", "pattern": "bittorrent"}]
        self.start(rules={"mode": "reject", "rules": rules})
        target = Recorder()
        self.addCleanup(target.close)
        via = lambda uid, host: fetch(self.clients[uid].port, target.port, "/", timeout=10, host=host)

        self.assertIn(b"200 OK", via(1, "allowed.test"))
        for _ in range(2):
            self.assertEqual(via(1, "blocked.test"), b"")
        self.assertEqual(via(2, "www.blocked.test:8080"), b"")
        # A TLS ClientHello naming the blocked host is refused before any byte reaches the target.
        before = len(target.received)
        ctx = ssl.create_default_context()
        raw = socks5_connect(self.clients[1].port, "127.0.0.1", target.port)
        with self.assertRaises((ssl.SSLError, OSError)):
            with ctx.wrap_socket(raw, server_hostname="blocked.test") as tls:
                tls.recv(1)
        self.assertEqual(len(target.received), before)
        self.assertFalse(any(b"blocked.test" in r for r in target.received))

        self.assertTrue(wait_until(lambda: len(triggers(self.panel)) >= 2, 10))
        time.sleep(0.5)
        got = sorted((t["uid"], t["rule_id"], t["reason"]) for t in triggers(self.panel))
        self.assertEqual(got, [(1, 4, ""), (2, 4, "")])  # once per user and rule
        self.assertIn("skipped rule > invalid regexp: (unclosed", self.node.text())

        # A server that speaks first is not held up by the audit; the sniffed request is replayed
        # to it byte for byte.
        greeter = StreamTarget(greet_then_echo)
        self.addCleanup(greeter.close)
        with socks5_connect(self.clients[1].port, "127.0.0.1", greeter.port) as s:
            s.settimeout(10)
            self.assertEqual(recv_exact(s, len(GREETING)), GREETING)
            request = b"POST /x HTTP/1.1\r\nHost: fine.test\r\nContent-Length: 3000\r\n\r\n" + os.urandom(3000)
            s.sendall(request)
            self.assertEqual(recv_exact(s, len(request)), request)

        # White list: only the rule's names pass, and nothing is reported.
        self.panel.set_state(panel_state(self.port, rules={"mode": "allow", "rules": rules}))
        self.assertTrue(self.node.wait_log('"mode": "allow"'), self.node.text())
        self.assertIn(b"200 OK", via(1, "blocked.test"))
        self.assertEqual(via(1, "allowed.test"), b"")
        # A stream no sniffer recognises matches no rule, so the white list refuses it.
        before = len(target.received)
        with socks5_connect(self.clients[1].port, "127.0.0.1", target.port) as s:
            s.settimeout(10)
            s.sendall(b"\x00" + os.urandom(200))
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass
        self.assertEqual(len(target.received), before)
        # Everything passes in mode "all".
        self.panel.set_state(panel_state(self.port, rules={"mode": "all", "rules": rules}))
        self.assertTrue(self.node.wait_log('"mode": "all"'), self.node.text())
        self.assertIn(b"200 OK", via(1, "allowed.test"))
        self.assertIn(b"200 OK", via(1, "blocked.test"))
        self.assertEqual(len(triggers(self.panel)), 2)


class LimitsTest(NodeTest):
    def test_speed_limit_125000_bytes_per_second(self):
        self.start(users={1: (USERS[1], 125000), 2: USERS[2]})
        started = time.monotonic()
        body = fetch(self.clients[1].port, self.http.port, "/bytes/2500000", timeout=60)
        took = time.monotonic() - started
        self.assertGreaterEqual(len(body), 2500000)
        # The bucket starts full (one second's worth): about 19 s for 2.5 MB; generous bounds.
        self.assertTrue(17 <= took <= 23, took)
        started = time.monotonic()
        fetch(self.clients[2].port, self.http.port, "/bytes/2500000", timeout=60)
        self.assertLess(time.monotonic() - started, 5)


class BadPanelTest(NodeTest):
    def test_garbage_replies_are_logged_and_the_node_keeps_serving(self):
        self.start()
        self.assertIn(b"200 OK", fetch(self.clients[1].port, self.http.port, "/bytes/10"))
        faults = {"node": {"kind": "raw", "body": '{"status":"success","data":{"port":12}}'},
                  "userList": {"kind": "huge", "bytes": 20 << 20},
                  "nodeRule": {"kind": "html"},
                  "nodeStatus": {"kind": "hang", "seconds": 3},
                  "nodeOnline": {"kind": "close"},
                  "userTraffic": {"kind": "raw", "body": "[1,2,"}}
        self.panel.set_state(panel_state(self.port, faults=faults))
        for message in ("get node config > ", "load users > ", "get node rules > ", "upload user traffic > "):
            self.assertTrue(self.node.wait_log(message, 30), message)
        self.assertIsNone(self.node.proc.poll())
        for uid in USERS:
            self.assertIn(b"200 OK", fetch(self.clients[uid].port, self.http.port, "/bytes/10"))
        # Once the panel is sane again, the counts held back all along go out.
        self.panel.set_state(panel_state(self.port))
        self.assert_reported_equals_wire(timeout=30)


if __name__ == "__main__":
    unittest.main()

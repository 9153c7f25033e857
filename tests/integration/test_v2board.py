"""A V2board node end to end: the real binary driven by the fake panel, ss-local as the client."""
import json
import os
import signal
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import FakePanel, NodeProcess, TempDirTest, run, wait_until
from targets import free_port
from test_geosite import geosite_list
from test_proxypanel import PanelNodeTest, Recorder, fetch, sigterm_during_open_transfers

TOKEN = "Tk-v2board-token&=9Qz"
CIPHER = "aes-256-gcm"
USERS = {1: "Pw-v2-user-one-4Kd", 2: "Pw-v2-user-two-7Lm"}
INTERVAL = 2
USER_PATH = "/api/v1/server/shadowsocksTidalab/user"
SUBMIT_PATH = "/api/v1/server/shadowsocksTidalab/submit"


def panel_state(port, users=None, faults=None):
    """User 1 carries the node's port and cipher; user 2 names another port and cipher."""
    users = USERS if users is None else users
    records = [{"id": uid, "port": port if i == 0 else port + 1, "cipher": CIPHER if i == 0 else "chacha20-ietf-poly1305",
                "secret": pw} for i, (uid, pw) in enumerate(users.items())]
    return {"v2board": {"token": TOKEN, "node_id": 1, "users": records, "faults": faults or {}}}


def geosite_file(path, categories):
    """Writes a geosite list: {name: [(type, value), ...]} in the protocol-buffers encoding."""
    with open(path, "wb") as f:
        f.write(geosite_list(categories))


class Node(NodeProcess):
    """build/tarvex as a V2board node, its log in a file."""

    def __init__(self, directory, panel_url, extra=(), log_level="debug", geosite=None):
        if geosite is None:
            # A fresh file: no download is tried at start.
            geosite = os.path.join(directory, "geosite.dat")
            geosite_file(geosite, {})
        super().__init__(directory, ["--panel_type", "v2board", "--webapi_url", panel_url + "/",
                                     "--webapi_key", TOKEN, "--node_id", "1", "--check_interval", str(INTERVAL),
                                     "--log_level", log_level, "--geosite_path", geosite, *extra])

    def close(self):
        # Killed, not stopped: no final report reaches the panel after the test.
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.log.close()


def submitted(panel):
    """The accepted traffic submits, one list of items per submit."""
    return [json.loads(r["body"]) for r in panel.requests(SUBMIT_PATH) if not r["fault"]]


def reported_traffic(panel):
    totals = {}
    for items in submitted(panel):
        for item in items:
            totals[item["user_id"]] = totals.get(item["user_id"], 0) + item["u"] + item["d"]
    return totals


class RulesServer:
    """Serves one rules text over HTTP at any path."""

    def __init__(self, text):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class NodeTest(PanelNodeTest):
    def start(self, users=None, faults=None, extra=(), geosite=None, clients=True):
        self.port = free_port()
        self.panel = FakePanel(panel_state(self.port, users, faults), self.dir)
        self.addCleanup(self.panel.close)
        self.node = Node(self.dir, self.panel.url, extra, geosite=geosite)
        self.addCleanup(self.node.close)
        self.assertTrue(self.node.wait_log(f"Listening TCP and UDP on port {self.port}"), self.node.text())
        self.assertTrue(self.node.wait_log("用户数:"), self.node.text())
        # Every user speaks the node's cipher, whatever the panel lists for it.
        self.open_clients((users or USERS) if clients else {}, CIPHER)

    def tearDown(self):
        # The node ran at DEBUG: still no token and no password in its output.
        if hasattr(self, "node"):
            text = self.node.text()
            for secret in [TOKEN, TOKEN.split("&")[0], *USERS.values()]:
                self.assertNotIn(secret, text)
        super().tearDown()

    def reported(self):
        return reported_traffic(self.panel)


class ServingTest(NodeTest):
    def test_first_users_port_and_cipher_traffic_failed_submit_and_sigterm(self):
        self.start(faults={"submit": {"kind": "status", "message": "db down", "times": 1}})
        # Authenticated by query: node id and the percent-encoded token.
        first = self.panel.requests(USER_PATH)[0]
        self.assertEqual(first["query"], {"node_id": ["1"], "token": [TOKEN]})
        self.assertIn("token=Tk-v2board-token%26%3D9Qz", first["raw_query"])
        self.assertNotIn(f"port {self.port + 1}", self.node.text())

        for uid in USERS:
            for size in (1000, 200000):
                self.assertGreaterEqual(len(fetch(self.clients[uid].port, self.http.port, f"/bytes/{size}")), size)
        self.assertTrue(self.node.wait_log("upload user traffic > http post > db down"), self.node.text())
        self.assert_reported_equals_wire()
        # Idle cycles submit nothing; no item is ever empty or for no user.
        count = len(self.panel.requests(SUBMIT_PATH))
        time.sleep(2 * INTERVAL + 0.5)
        self.assertEqual(len(self.panel.requests(SUBMIT_PATH)), count)

        # Transfers still open when the node is told to stop.
        sigterm_during_open_transfers(self, [self.clients[uid].port for uid in USERS])
        self.assert_reported_equals_wire()
        for items in submitted(self.panel):
            self.assertTrue(items)
            for item in items:
                self.assertIn(item["user_id"], {"1", "2"})
                self.assertGreater(item["u"] + item["d"], 0)

    def test_speed_limit_8_mbps(self):
        self.start(users={1: USERS[1]}, extra=("--speed_limit", "8"))
        started = time.monotonic()
        body = fetch(self.clients[1].port, self.http.port, "/bytes/10000000", timeout=60)
        took = time.monotonic() - started
        self.assertGreaterEqual(len(body), 10000000)
        # 1,000,000 bytes per second, the bucket full at start: about 9 to 10 s.
        self.assertTrue(8.5 <= took <= 11, took)


class RulesTest(NodeTest):
    RULES = "# node rules\n\nbare-word\ndomain:blocked.test\nreg:(bad\ngeosite:test\n"

    def check_rules(self, location, geosite=None):
        self.start(users={1: USERS[1]}, extra=("--rule_url", location, "--rule_mode", "black"), geosite=geosite)
        target = Recorder()
        self.addCleanup(target.close)
        via = lambda host: fetch(self.clients[1].port, target.port, "/", timeout=10, host=host)
        self.assertIn(b"200 OK", via("allowed.test"))
        for _ in range(2):
            self.assertEqual(via("www.blocked.test"), b"")
        self.assertTrue(self.node.wait_log("Rule Trigger user[1] rule: domain:blocked.test"), self.node.text())
        self.assertEqual(via("bare-word.example"), b"")
        self.assertTrue(self.node.wait_log("Rule Trigger user[1] rule: bare-word"), self.node.text())
        time.sleep(0.5)
        text = self.node.text()
        self.assertEqual(text.count("Rule Trigger user[1] rule: domain:blocked.test"), 1)
        self.assertIn("skipped rule > invalid regexp: (bad", text)
        return via

    def test_local_path_with_a_geosite_category(self):
        geosite = os.path.join(self.dir, "sites.dat")
        geosite_file(geosite, {"OTHER": [(3, "x.test")], "TEST": [(2, "geo.test")]})
        via = self.check_rules(self.write("rules.txt", self.RULES), geosite)
        self.assertEqual(via("a.geo.test"), b"")
        self.assertTrue(self.node.wait_log("Rule Trigger user[1] rule: geosite:test"), self.node.text())

    # Line ends CRLF, ideographic spaces around a line.
    PLAIN_RULES = "bare-word\r\n\u3000domain:blocked.test\u3000\nreg:(bad\n"

    def test_file_url(self):
        self.check_rules("file://" + self.write("rules.txt", self.PLAIN_RULES))

    def test_http_url(self):
        server = RulesServer(self.PLAIN_RULES)
        self.addCleanup(server.close)
        self.check_rules(f"http://127.0.0.1:{server.port}/rules.txt")

class StartTest(TempDirTest):
    def test_empty_list_waits_until_a_user_is_listed(self):
        port = free_port()
        panel = FakePanel(panel_state(port, users={}), self.dir)
        self.addCleanup(panel.close)
        node = Node(self.dir, panel.url)
        self.addCleanup(node.close)
        self.assertTrue(wait_until(lambda: len(panel.requests(USER_PATH)) >= 2, 30))
        self.assertNotIn("Listening", node.text())
        self.assertIsNone(node.proc.poll())
        panel.set_state(panel_state(port))
        self.assertTrue(node.wait_log("获取用户列表成功", 20), node.text())
        self.assertTrue(node.wait_log(f"Listening TCP and UDP on port {port}"), node.text())

    def test_signal_while_waiting_ends_the_node(self):
        panel = FakePanel(panel_state(free_port(), users={}), self.dir)
        self.addCleanup(panel.close)
        node = Node(self.dir, panel.url)
        self.addCleanup(node.close)
        self.assertTrue(node.wait_log("正在获取用户列表"), node.text())
        node.proc.send_signal(signal.SIGTERM)
        self.assertEqual(node.proc.wait(5), 0, node.text())

    def test_fatal_starts(self):
        geosite = os.path.join(self.dir, "geosite.dat")
        geosite_file(geosite, {})
        rules = self.write("rules.txt", "geosite:cn\n")
        panel = FakePanel(panel_state(free_port()), self.dir)
        self.addCleanup(panel.close)
        base = ["--panel_type", "v2board", "--webapi_url", panel.url, "--webapi_key", TOKEN, "--log_level", "debug"]
        cases = [
            ("node id 0", ["--node_id", "0", "--geosite_path", geosite], "node_id must be greater that 0"),
            ("rules missing", ["--node_id", "1", "--geosite_path", geosite, "--rule_url", rules + ".missing"],
             "获取审计规则出错 > open "),
            ("geosite unreadable", ["--node_id", "1", "--geosite_path", self.write("bad.dat", b"\xff\xff\xff"),
                                    "--rule_url", rules], "获取geosite.dat > "),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                r = run(*base, *args, timeout=30)
                self.assertEqual(r.status, 1, r)
                self.assertIn(message, r.err)
                self.assertNotIn(TOKEN, r.out + r.err)
        # Without a geosite rule the geosite file is never read: a broken one does not matter.
        port = free_port()
        panel.set_state(panel_state(port))
        node = Node(self.dir, panel.url, ("--rule_url", self.write("plain.txt", "domain:x.test\n")),
                    geosite=self.write("bad2.dat", b"\xff\xff\xff"))
        self.addCleanup(node.close)
        self.assertTrue(node.wait_log(f"Listening TCP and UDP on port {port}"), node.text())

if __name__ == "__main__":
    unittest.main()

"""Self-test of the fake panel that the panel tests rely on."""
import http.client
import json
import time
import unittest

from harness import FakePanel, TempDirTest

KEY = "test-node-key"
NODE = {"id": 1, "method": "aes-128-gcm", "port": "8388", "client_limit": 2}


class FakePanelTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.panel = FakePanel({"proxypanel": {"key": KEY, "node_id": 1, "node": NODE, "users": []}}, self.dir)

    def tearDown(self):
        self.panel.close()
        super().tearDown()

    def call(self, method, path, body=None, key=KEY, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.panel.port, timeout=timeout)
        try:
            headers = {"key": key, "timestamp": str(int(time.time()))}
            if body is not None:
                headers["Content-Type"] = "application/json; charset=UTF-8"
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def test_serves_state_and_rereads_it(self):
        status, body = self.call("GET", "/api/vnet/v2/node/1")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"status": "success", "code": 200, "data": NODE, "message": "ok"})
        self.panel.set_state({"proxypanel": {"key": KEY, "users": [{"uid": 5, "passwd": "p"}]}})
        _, body = self.call("GET", "/api/vnet/v2/userList/1")
        self.assertEqual(json.loads(body)["data"], [{"uid": 5, "passwd": "p"}])

    def test_refusals(self):
        cases = [
            ("wrong key", "GET", "/api/vnet/v2/node/1", None, "wrong", "invalid key"),
            ("other node", "GET", "/api/vnet/v2/node/2", None, KEY, "node not found"),
            ("post body not json", "POST", "/api/vnet/v2/trigger/1", "{", KEY, "invalid body"),
        ]
        for name, method, path, body, key, message in cases:
            with self.subTest(name):
                _, reply = self.call(method, path, body, key)
                reply = json.loads(reply)
                self.assertEqual((reply["status"], reply["message"]), ("fail", message))

    def test_records_requests(self):
        self.call("POST", "/api/vnet/v2/userTraffic/1?x=1", '[{"uid":"5","upload":1,"download":2}]')
        [entry] = self.panel.requests("/api/vnet/v2/userTraffic")
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["query"], {"x": ["1"]})
        self.assertEqual(entry["headers"]["key"], KEY)
        self.assertEqual(json.loads(entry["body"]), [{"uid": "5", "upload": 1, "download": 2}])

    def test_faults(self):
        def with_fault(fault):
            self.panel.set_state({"proxypanel": {"key": KEY, "node": NODE, "faults": {"node": fault}}})

        with_fault({"kind": "status", "message": "broken"})
        self.assertEqual(json.loads(self.call("GET", "/api/vnet/v2/node/1")[1])["message"], "broken")
        with_fault({"kind": "html", "code": 500})
        status, body = self.call("GET", "/api/vnet/v2/node/1")
        self.assertEqual(status, 500)
        self.assertTrue(body.startswith(b"<html>"))
        with_fault({"kind": "huge", "bytes": 3 << 20})
        self.assertEqual(len(self.call("GET", "/api/vnet/v2/node/1")[1]), 3 << 20)
        with_fault({"kind": "close"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.call("GET", "/api/vnet/v2/node/1")
        with_fault({"kind": "hang", "seconds": 0.5})
        started = time.monotonic()
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.call("GET", "/api/vnet/v2/node/1")
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        # "times" limits a fault to the first requests; a changed fault text counts afresh.
        with_fault({"kind": "status", "message": "twice", "times": 2})
        messages = [json.loads(self.call("GET", "/api/vnet/v2/node/1")[1])["message"] for _ in range(3)]
        self.assertEqual(messages, ["twice", "twice", "ok"])


if __name__ == "__main__":
    unittest.main()

"""The geosite file is refreshed at start, and a failed refresh does not keep the node down."""
import http.server
import os
import threading
import time
import unittest

from harness import FakePanel, TempDirTest
from targets import free_port
from test_proxypanel import Node, panel_state

DAY = 86400


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, payload):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def geosite_list(categories):
    """{name: [(type, value), ...]} as a GeoSiteList."""
    out = b""
    for name, domains in categories.items():
        site = field(1, name.encode())
        for kind, value in domains:
            site += field(2, varint(1 << 3) + varint(kind) + field(2, value.encode()))
        out += field(1, site)
    return out


class Mirror:
    """A loopback HTTP server answering GET with fixed (status, body) per path; unknown paths get 404."""

    def __init__(self, routes):
        self.paths = []
        mirror = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                mirror.paths.append(self.path)
                status, body = routes.get(self.path, (404, b"not found"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GeositeTest(TempDirTest):
    FRESH = geosite_list({"TEST": [(2, "example.org"), (3, "www.example.net")]})

    def start(self, route):
        self.mirror = Mirror({"/dlc.dat": (200, self.FRESH)})
        self.addCleanup(self.mirror.close)
        port = free_port()
        panel = FakePanel(panel_state(port), self.dir)
        self.addCleanup(panel.close)
        self.geosite = self.write("geosite.dat", b"old list")
        old = time.time() - 8 * DAY
        os.utime(self.geosite, (old, old))
        node = Node(self.dir, panel.url, extra=("--geosite_path", self.geosite,
                                                "--geosite_url", self.mirror.url(route)))
        self.addCleanup(node.close)
        self.assertTrue(node.wait_log(f"Listening TCP and UDP on port {port}", 30), node.text())
        return node

    def content(self):
        with open(self.geosite, "rb") as f:
            return f.read()

    def test_old_file_is_replaced(self):
        node = self.start("/dlc.dat")
        self.assertEqual(self.mirror.paths, ["/dlc.dat"])
        self.assertEqual(self.content(), self.FRESH)
        self.assertLess(time.time() - os.stat(self.geosite).st_mtime, 60)
        self.assertNotIn("failed to update geosite.dat", node.text())
        self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("v2ray-tarvex-geosite-")])

    def test_404_keeps_the_old_file_and_the_node_starts(self):
        node = self.start("/missing.dat")
        self.assertEqual(self.mirror.paths, ["/missing.dat"])
        self.assertRegex(node.text(), r"\[ERRO [^\]]+\] failed to update geosite.dat > "
                                      r"fail to download geosite.dat > .*status 404")
        self.assertEqual(self.content(), b"old list")
        self.assertGreater(time.time() - os.stat(self.geosite).st_mtime, 7 * DAY)
        self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("v2ray-tarvex-geosite-")])


if __name__ == "__main__":
    unittest.main()

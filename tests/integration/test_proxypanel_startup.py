"""How a ProxyPanel node comes up, refuses to come up, and ends."""
import os
import signal
import time
import unittest

from harness import FakePanel, TempDirTest, run, wait_until
from targets import free_port
from test_proxypanel import KEY, Node, panel_state


class StartupTest(TempDirTest):
    def panel(self, **state):
        port = free_port()
        panel = FakePanel(panel_state(port, **state), self.dir)
        self.addCleanup(panel.close)
        return port, panel

    def test_settings_fetch_is_retried_five_times(self):
        port, panel = self.panel(faults={"node": {"kind": "html", "times": 4}})
        started = time.monotonic()
        node = Node(self.dir, panel.url)
        self.addCleanup(node.close)
        self.assertTrue(node.wait_log(f"Listening TCP and UDP on port {port}", 40), node.text())
        # Four failures, each followed by a five-second pause.
        self.assertGreaterEqual(time.monotonic() - started, 19)
        self.assertEqual(node.text().count("get node config > http get > response body is not a valid json: <html>"), 4)

    def test_port_as_a_number_never_starts(self):
        _, panel = self.panel(port_as_text=False)
        node = Node(self.dir, panel.url)
        self.addCleanup(node.close)
        self.assertEqual(node.proc.wait(45), 1, node.text())
        self.assertIn("[CRIT", node.text())
        self.assertRegex(node.text(), r"\] get node config > decode node config > .+\n$")
        self.assertEqual(len(panel.requests("/api/vnet/v2/node/1")), 5)

    def test_config_file_change_ends_the_node_with_status_0(self):
        port, panel = self.panel()
        path = self.write("node.ini", f"panel_type=proxypanel\nwebapi_url={panel.url}\nwebapi_key={KEY}\n"
                                      "node_id=1\ncheck_interval=60\nlog_level=info\n")
        node = Node(self.dir, panel.url, extra=("--config", path))
        self.addCleanup(node.close)
        self.assertTrue(node.wait_log(f"Listening TCP and UDP on port {port}"), node.text())
        with open(path, "a") as f:
            f.write("# touched\n")
        self.assertEqual(node.proc.wait(15), 0, node.text())
        self.assertIn("Restarting for config changed", node.text())

    def test_second_signal_ends_at_once(self):
        # A panel that never answers the final report: the first signal waits for it, the second does not.
        port, panel = self.panel()
        node = Node(self.dir, panel.url)
        self.addCleanup(node.close)
        self.assertTrue(node.wait_log("用户数:"), node.text())
        panel.set_state(panel_state(port, faults={"userTraffic": {"kind": "hang", "seconds": 30},
                                                  "node": {"kind": "hang", "seconds": 30}}))
        time.sleep(2.5)  # a cycle is now stuck on the hanging panel
        node.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(node.proc.poll())
        started = time.monotonic()
        node.proc.send_signal(signal.SIGINT)
        self.assertEqual(node.proc.wait(5), 0)
        self.assertLess(time.monotonic() - started, 2)


if __name__ == "__main__":
    unittest.main()

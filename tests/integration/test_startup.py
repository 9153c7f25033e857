"""Start-up of the real binary: flags, config files, validation, banner and settings dump."""
import os
import re
import unittest

from harness import BANNER_RE, TempDirTest, run

SECRET = "Zx9-panel-secret-Qw7"
# A panel type no driver answers to, so that start-up stops right after the settings dump.
NO_DRIVER = "no-such-panel"


class FlagTests(TempDirTest):
    def test_version_prints_only_the_version(self):
        for args in (["--version"], ["--version=true"], ["--version", "--config", "/nonexistent.txt"]):
            r = run(*args)
            self.assertEqual((r.status, r.out, r.err), (0, "v0.0.5\n", ""), r)

    def test_usage_ends_with_status_2(self):
        for args in (["-h"], ["--help"], ["--bogus"], ["--node_id", "x"], ["--node_id"], ["--version=maybe"]):
            r = run(*args)
            self.assertEqual(r.status, 2, (args, r))
            self.assertEqual(r.out, "", args)
            self.assertIn("--check_interval int", r.err)
            self.assertIn("多久从面板刷新一次用户，并上报流量信息 (default 60)", r.err)

    def test_bad_salt_filter_environment_stops_at_once(self):
        cases = [("SHADOWSOCKS_SF_CAPACITY", "lots", "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: lots"),
                 ("SHADOWSOCKS_SF_FPR", "0.1x", "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: 0.1x"),
                 ("SHADOWSOCKS_SF_SLOT", "0", "`SHADOWSOCKS_SF_SLOT`")]
        for name, value, message in cases:
            with self.subTest(name=name):
                r = run("--version", env={**os.environ, name: value})
                self.assertEqual(r.status, 1, r)
                self.assertIn(message, r.err)
                self.assertEqual(r.out, "")
        r = run("--version", env={**os.environ, "SHADOWSOCKS_SF_CAPACITY": "0", "SHADOWSOCKS_SF_SLOT": "3"})
        self.assertEqual((r.status, r.out), (0, "v0.0.5\n"), r)

    def test_no_flags_fails_validation_after_banner(self):
        r = run()
        self.assertEqual(r.status, 1, r)
        self.assertRegex(r.out, "^" + BANNER_RE.pattern + r"Load config > webapi_url must be set\n$")

    def test_negative_node_id(self):
        r = run("--webapi_url", "http://127.0.0.1:1", "--webapi_key", SECRET, "--node_id", "-1")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith("Load config > node_id must be greater or equal than 0\n"), r)
        self.assertRegex(r.out, "^" + BANNER_RE.pattern)

    def test_log_levels(self):
        base = ["--panel_type", NO_DRIVER, "--webapi_url", "http://127.0.0.1:1", "--webapi_key", SECRET]
        bad = run(*base, "--log_level", "verbose")
        self.assertEqual(bad.status, 1, bad)
        self.assertTrue(bad.out.endswith("Load config > invalid log_level\n"), bad)
        good = run(*base, "--log_level", "DEBUG")
        self.assertNotIn("Load config", good.out)
        self.assertIn("Run with config:\n", good.out)
        # No driver answers: a fatal error at CRITICAL, status 1.
        self.assertEqual(good.status, 1, good)
        self.assertRegex(good.err, r"\[CRIT \d\d-\d\d \d\d:\d\d:\d\d\] Unsupport panel: no-such-panel\n")

    def test_flag_settings_dump_lists_every_flag_and_masks_key(self):
        r = run("--panel_type", NO_DRIVER, "--webapi_url=http://127.0.0.1:1", "--webapi_key", SECRET,
                "--log_level", "debug", "--node_id=3", "--speed_limit", "1", "positional")
        dump = r.out.split("Run with config:\n", 1)[1]
        lines = dump.split("\n\n", 1)[0].splitlines()
        keys = {line.split("=", 1)[0]: line.split("=", 1)[1] for line in lines}
        self.assertEqual(set(keys), {"panel_type", "webapi_url", "webapi_key", "node_id", "check_interval",
                                     "log_level", "speed_limit", "rule_url", "rule_mode", "geosite_path", "geosite_url",
                                     "version", "config"})
        self.assertEqual(keys["node_id"], "3")
        self.assertEqual(keys["version"], "false")
        self.assertEqual(keys["config"], '""')
        self.assertEqual(keys["panel_type"], f'"{NO_DRIVER}"')
        self.assertEqual(keys["speed_limit"], "1")  # the dump shows the setting as given
        self.assertNotIn(SECRET, r.out + r.err)


class ConfigFileTests(TempDirTest):
    def node_ini(self, extra=""):
        return (f"panel_type = {NO_DRIVER}\nwebapi_url = http://127.0.0.1:1\nwebapi_key = {SECRET}\n"
                f"node_id = 5\nlog_level = debug\n{extra}")

    def test_unsupported_type_fails_before_banner(self):
        r = run("--config", self.write("node.txt", self.node_ini()))
        self.assertEqual((r.status, r.out), (1, 'Load config > Unsupported Config Type "txt"\n'), r)

    def test_ini_without_section_is_read(self):
        r = run("--config", self.write("node.ini", self.node_ini()))
        self.assertNotIn("Load config", r.out, r)
        self.assertIn('node_id="5"\n', r.out)
        self.assertIn(f'panel_type="{NO_DRIVER}"\n', r.out)
        self.assertNotIn("default=", r.out)
        self.assertIn("Unsupport panel: " + NO_DRIVER, r.err)
        self.assertNotIn(SECRET, r.out + r.err)

    def test_ini_under_section_is_not_read(self):
        r = run("--config", self.write("node.ini", "[node]\n" + self.node_ini()))
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith("Load config > webapi_url must be set\n"), r)

    def test_file_settings_ignore_flags_and_their_defaults(self):
        no_level = self.write("node.yaml", f"webapi_url: http://127.0.0.1:1\nwebapi_key: {SECRET}\n")
        r = run("--config", no_level, "--log_level", "info")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith("Load config > invalid log_level\n"), r)

    def test_formats_and_masked_key(self):
        files = {
            "node.json": f'{{"default": {{"panel_type": "{NO_DRIVER}", "webapi_url": "http://127.0.0.1:1", '
                         f'"webapi_key": "{SECRET}", "log_level": "debug"}}}}',
            "node.toml": f'panel_type = "{NO_DRIVER}"\nwebapi_url = "http://127.0.0.1:1"\n'
                         f'webapi_key = "{SECRET}"\nlog_level = "debug"\n',
            "node.env": f"PANEL_TYPE={NO_DRIVER}\nWEBAPI_URL=http://127.0.0.1:1\nWEBAPI_KEY={SECRET}\nLOG_LEVEL=debug\n",
        }
        for name, content in files.items():
            r = run("--config", self.write(name, content))
            self.assertEqual(r.status, 1, (name, r))
            self.assertIn("Run with config:\n", r.out, name)
            self.assertIn('webapi_key="******"\n', r.out, name)
            self.assertNotIn(SECRET, r.out + r.err, name)
            self.assertIn("Unsupport panel: " + NO_DRIVER, r.err, name)

    def test_bad_files_end_with_one_load_config_line(self):
        os.mkdir(os.path.join(self.dir, "dir.json"))
        big = os.path.join(self.dir, "big.json")
        with open(big, "wb") as f:
            f.truncate(100 * 1024 * 1024)
        cases = {
            "missing": os.path.join(self.dir, "missing.ini"),
            "directory": os.path.join(self.dir, "dir.json"),
            "big": big,
            "garbage_json": self.write("g.json", os.urandom(4096)),
            "garbage_yaml": self.write("g.yaml", os.urandom(4096)),
            "garbage_toml": self.write("g.toml", os.urandom(4096)),
            "garbage_hcl": self.write("g.hcl", os.urandom(4096)),
            "deep_json": self.write("d.json", "[" * 500000),
            "deep_yaml": self.write("d.yaml", "a: " + "[" * 500000),
            "deep_hcl": self.write("d.hcl", "a = " + "[" * 500000),
            "yaml_dashes": self.write("dash.yml", "- " * 200000 + "x\n"),
            "truncated_json": self.write("t.json", f'{{"webapi_url": "u", "webapi_key": "{SECRET}'),
            "truncated_toml": self.write("t.toml", f'webapi_key = "{SECRET}\n'),
            "wrong_type": self.write("w.json", f'{{"webapi_url": "u", "webapi_key": ["{SECRET}"]}}'),
            "huge_number": self.write("h.toml", f'webapi_url = "u"\nwebapi_key = "{SECRET}"\nnode_id = 99999999999999999999999\n'),
        }
        for name, path in cases.items():
            r = run("--config", path, timeout=30)
            self.assertEqual(r.status, 1, (name, r))
            self.assertEqual(r.out.count("Load config > "), 1, (name, r))
            self.assertTrue(r.out.endswith("\n"), name)
            self.assertNotIn(SECRET, r.out + r.err, name)


if __name__ == "__main__":
    unittest.main()

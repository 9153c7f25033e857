"""Runs the real tarvex binary for integration tests. Every wait is bounded."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TARVEX_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "tarvex")
BANNER_RE = re.compile(r"Shadowsocks-Tarvex\nVersion: v0\.0\.5\([0-9a-f]{40}\)\nHomepage: \S+\n\n")


class Run:
    def __init__(self, proc: subprocess.CompletedProcess):
        self.status = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"status={self.status}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


def run(*args, timeout=20, env=None):
    proc = subprocess.run([BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, env=env)
    return Run(proc)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarvex-it-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(path, mode) as f:
            f.write(content)
        return path

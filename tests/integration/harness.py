"""Runs the real binaries for integration tests (tarvex, ss_test_server, shadowsocks-libev clients).
Every wait is bounded."""
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from targets import free_port, recv_exact, socks_address

BIN = os.environ.get("TARVEX_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "tarvex")
SERVER_BIN = os.environ.get("TARVEX_TEST_SERVER") or os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                                  "ss_test_server")
FAKEPANEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakepanel", "fakepanel.py")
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


def wait_until(predicate, timeout, interval=0.05):
    """Polls until predicate() is truthy or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(proc, timeout=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


class NodeProcess:
    """build/tarvex with the given arguments, its log in a file in `directory`."""

    def __init__(self, directory, args):
        self.log_path = os.path.join(directory, "node.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([BIN, *args], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, needle, timeout=20):
        return wait_until(lambda: needle in self.text(), timeout)

    def close(self):
        stop_process(self.proc)
        self.log.close()


class Metrics:
    """A parsed metrics dump: Prometheus text samples plus the per-key "total ID UP DOWN" lines."""

    SAMPLE_RE = re.compile(r'^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})? (\S+)$')
    LABEL_RE = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')

    def __init__(self, lines):
        self.samples = []
        self.totals = {}
        for line in lines:
            if line.startswith("total "):
                _, key, up, down = line.split(" ")
                self.totals["" if key == "-" else key] = (int(up), int(down))
            elif line and not line.startswith("#"):
                m = self.SAMPLE_RE.match(line)
                if not m:
                    raise ValueError(f"bad metrics line: {line!r}")
                labels = dict(self.LABEL_RE.findall(m.group(2) or ""))
                self.samples.append((m.group(1), labels, float(m.group(3))))

    def sum(self, name, **labels):
        """Sum of the samples of `name` whose labels include all of `labels`."""
        return sum(v for n, l, v in self.samples if n == name and all(l.get(k) == w for k, w in labels.items()))

    def total(self, key):
        return self.totals.get(key, (0, 0))


class TestServer:
    """ss_test_server with a fixed key list: keys are (id, cipher, password) triples."""

    def __init__(self, keys, *extra, log_path=os.devnull, binary=None):
        args = [binary or SERVER_BIN]
        for key in keys:
            args += ["--key", ":".join(key)]
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([*args, *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        self.pid = self.proc.pid
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._line(30)
        if not first or not first.startswith("listening "):
            self.close()
            raise RuntimeError(f"ss_test_server did not start: {first!r}")
        self.port = int(first.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def alive(self):
        return self.proc.poll() is None

    def log_tail(self, lines=40):
        """The end of the server's log, for failure messages."""
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def metrics(self, timeout=10):
        self.proc.stdin.write("metrics\n")
        self.proc.stdin.flush()
        lines, deadline = [], time.monotonic() + timeout
        while (line := self._line(max(0.0, deadline - time.monotonic()))) != "END":
            if line is None:
                raise RuntimeError("no complete metrics dump from ss_test_server")
            lines.append(line)
        return Metrics(lines)

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        stop_process(self.proc)
        self.proc.stdout.close()
        self.log.close()


class SsClient:
    """ss-local (SOCKS5) or, given a tunnel destination, ss-tunnel, pointed at a node port."""

    def __init__(self, server_port, password, cipher, tunnel_to=None, timeout=60, udp=False):
        for _ in range(3):  # a chosen port can be taken between choosing and binding
            self.port = free_port()
            args = ["ss-tunnel" if tunnel_to else "ss-local", "-s", "127.0.0.1", "-p", str(server_port),
                    "-b", "127.0.0.1", "-l", str(self.port), "-k", password, "-m", cipher, "-t", str(timeout)]
            if tunnel_to:
                args += ["-L", tunnel_to]
            if udp:
                args.append("-u")
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if wait_until(lambda: self.proc.poll() is not None or _accepts(self.port), 10) and self.proc.poll() is None:
                return
            stop_process(self.proc)
        raise RuntimeError(f"{args[0]} did not start")

    def close(self):
        stop_process(self.proc)


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def socks5_connect(proxy_port, host, port, timeout=20):
    """Opens a SOCKS5 CONNECT through a local proxy; returns the socket once the proxy agreed."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    try:
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            raise ConnectionError("SOCKS5 method refused")
        s.sendall(b"\x05\x01\x00" + socks_address(host, port))
        head = recv_exact(s, 4)
        if head[1] != 0:
            raise ConnectionError(f"SOCKS5 reply {head[1]}")
        recv_exact(s, {1: 4, 4: 16}.get(head[3], 0) + 2 if head[3] != 3 else recv_exact(s, 1)[0] + 2)
        return s
    except BaseException:
        s.close()
        raise



class FakePanel:
    """The fake panel (tests/fakepanel/fakepanel.py) as a process, with its state file and request log.

    `state` is the panel's JSON state; set_state() replaces it between cycles."""

    def __init__(self, state, directory, start_timeout=15):
        self.dir = directory
        self.state_path = os.path.join(directory, "panel-state.json")
        self.log_path = os.path.join(directory, "panel-requests.jsonl")
        ready = os.path.join(directory, "panel-ready")
        self.set_state(state)
        open(self.log_path, "w").close()
        self.stderr = open(os.path.join(directory, "panel-stderr.log"), "w")
        self.proc = subprocess.Popen([sys.executable, FAKEPANEL, "--state", self.state_path, "--log", self.log_path,
                                      "--port", "0", "--ready-file", ready, "--exit-with-parent"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr)

        def port():
            try:
                with open(ready) as f:
                    text = f.read().strip()
                return int(text) if text else None
            except (OSError, ValueError):
                return None

        self.port = wait_until(lambda: port() or self.proc.poll() is not None, start_timeout) and port()
        if not self.port:
            self.close()
            raise RuntimeError("fake panel did not start")
        self.url = f"http://127.0.0.1:{self.port}"

    def set_state(self, state):
        """Replaces the state file in one step; the next request sees the new state."""
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.state_path)

    def requests(self, path_prefix=""):
        """The requests received so far, oldest first, as dicts (method, path, query, headers, body)."""
        out = []
        with open(self.log_path) as f:
            for line in f:
                if line.endswith("\n"):
                    entry = json.loads(line)
                    if entry["path"].startswith(path_prefix):
                        out.append(entry)
        return out

    def close(self):
        stop_process(self.proc)
        self.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

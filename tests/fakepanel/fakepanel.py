#!/usr/bin/env python3
"""A fake panel for tests: serves the ProxyPanel node API and the V2board server API from a JSON
state file.

The state file is read again on every request, so a test changes the panel between cycles by
rewriting it (write a temporary file and rename it over the old one). Every request is appended
to the request log as one JSON line before it is answered.

State file (every part optional):
{
  "proxypanel": {
    "key": "node key",                 # the "key" header must equal it
    "node_id": 1,                      # other node ids are refused
    "node": {...}, "users": [...], "rules": {...},   # the data of the three fetches
    "faults": {"node": FAULT, "userList": FAULT, ...} # per endpoint, see below
  }
}
FAULT: {"kind": K, "times": N (default: always), ...} where K is
  "status"  envelope with status "fail" and "message"
  "html"    an HTML error page with HTTP status "code" (default 502)
  "huge"    a body of "bytes" bytes (default 32 MiB)
  "hang"    no answer for "seconds" (default 10, at most 120), then the connection closes
  "close"   the connection closes without an answer
  "empty"   HTTP 200 with an empty body
  "raw"     "body" verbatim with HTTP status "code" (default 200)
  "redirect" HTTP status "code" (default 302) to "location"
"times" counts requests to that endpoint since this fault text first appeared.

V2board server API (state under "v2board"):
  {"token": "node key",          # the "token" query parameter must equal it
   "node_id": 1,                 # the "node_id" query parameter must equal it
   "users": [{"id":..,"port":..,"cipher":..,"secret":..}, ...],
   "faults": {"user": FAULT, "submit": FAULT}}
  GET  /api/v1/server/shadowsocksTidalab/user    -> {"data": users}
  POST /api/v1/server/shadowsocksTidalab/submit  -> {"ret": 1, "msg": "ok"} for a JSON array of
       {"user_id": "<decimal>", "u": int, "d": int}; anything else is refused.
  Refusals carry "message" (and "ret" 0); a "status" fault is such a refusal.

Other panel APIs are added as further Api classes in FakePanelServer.apis.
"""
import argparse
import html
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_REQUEST_BODY = 64 << 20
MAX_HANG_SECONDS = 120


class Reply:
    """What to send back: a status, a body and extra headers; or `action` "hang"/"close"."""

    def __init__(self, code=200, body=b"", content_type="application/json", action=None, seconds=0, size=0,
                 location=None):
        self.code, self.body, self.content_type, self.location = code, body, content_type, location
        self.action, self.seconds, self.size = action, seconds, size
        self.fault = False


def json_reply(obj, code=200):
    return Reply(code, json.dumps(obj, separators=(",", ":")).encode())


class FaultCounter:
    """Counts requests per (endpoint, fault) so that a fault can apply to the first N requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def take(self, endpoint, fault):
        times = fault.get("times")
        if times is None:
            return True
        key = (endpoint, json.dumps(fault, sort_keys=True))
        with self.lock:
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
        return n < int(times)


def fault_reply(fault, envelope_failure):
    """The reply for one fault; `envelope_failure(message)` builds the API's own failure envelope."""
    reply = _fault_reply(fault, envelope_failure)
    reply.fault = True
    return reply


def _fault_reply(fault, envelope_failure):
    kind = fault.get("kind")
    if kind == "status":
        return envelope_failure(fault.get("message", "fault injected"))
    if kind == "html":
        page = "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>"
        return Reply(int(fault.get("code", 502)), page.encode(), "text/html")
    if kind == "huge":
        return Reply(200, action="huge", size=int(fault.get("bytes", 32 << 20)))
    if kind == "hang":
        return Reply(action="hang", seconds=min(float(fault.get("seconds", 10)), MAX_HANG_SECONDS))
    if kind == "close":
        return Reply(action="close")
    if kind == "empty":
        return Reply(200, b"")
    if kind == "raw":
        return Reply(int(fault.get("code", 200)), str(fault.get("body", "")).encode(),
                     fault.get("content_type", "application/json"))
    if kind == "redirect":
        return Reply(int(fault.get("code", 302)), b"", location=str(fault.get("location", "/")))
    return Reply(500, f"unknown fault kind {kind!r}".encode(), "text/plain")


class ProxyPanelApi:
    """The ProxyPanel node API under /api/vnet/v2."""

    PATH_RE = re.compile(r"^/api/vnet/v2/(node|userList|nodeRule|nodeStatus|nodeOnline|userTraffic|trigger)/(-?\d+)$")
    FETCHES = {"node": "node", "userList": "users", "nodeRule": "rules"}
    POSTS = {"nodeStatus", "nodeOnline", "userTraffic", "trigger"}

    @staticmethod
    def failure(message, code=400):
        return json_reply({"status": "fail", "code": code, "data": None, "message": message})

    @staticmethod
    def success(data):
        return json_reply({"status": "success", "code": 200, "data": data, "message": "ok"})

    def __init__(self, counter):
        self.counter = counter

    def handle(self, method, path, query, headers, body, state):
        m = self.PATH_RE.match(path)
        if not m:
            return None
        endpoint, node_id = m.group(1), int(m.group(2))
        panel = state.get("proxypanel", {})
        fault = panel.get("faults", {}).get(endpoint)
        if fault and self.counter.take(endpoint, fault):
            return fault_reply(fault, self.failure)
        if headers.get("key") != panel.get("key", ""):
            return self.failure("invalid key", 403)
        if "node_id" in panel and node_id != int(panel["node_id"]):
            return self.failure("node not found", 404)
        if endpoint in self.FETCHES:
            if method != "GET":
                return self.failure("method not allowed", 405)
            return self.success(panel.get(self.FETCHES[endpoint]))
        if method != "POST":
            return self.failure("method not allowed", 405)
        try:
            json.loads(body)
        except ValueError:
            return self.failure("invalid body")
        return self.success(None)


class V2boardApi:
    """The V2board server API for Shadowsocks nodes, authenticated by query parameters."""

    PATH_RE = re.compile(r"^/api/v1/server/shadowsocksTidalab/(user|submit)$")

    @staticmethod
    def failure(message, code=400):
        return json_reply({"ret": 0, "msg": "fail", "message": message}, code)

    def __init__(self, counter):
        self.counter = counter

    def handle(self, method, path, query, headers, body, state):
        m = self.PATH_RE.match(path)
        if not m:
            return None
        endpoint = m.group(1)
        panel = state.get("v2board", {})
        fault = panel.get("faults", {}).get(endpoint)
        if fault and self.counter.take("v2board/" + endpoint, fault):
            return fault_reply(fault, self.failure)
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if params.get("token") != [str(panel.get("token", ""))]:
            return self.failure("token is error", 403)
        if "node_id" in panel and params.get("node_id") != [str(panel["node_id"])]:
            return self.failure("server is not exist", 404)
        if endpoint == "user":
            if method != "GET":
                return self.failure("method not allowed", 405)
            return json_reply({"data": panel.get("users", [])})
        if method != "POST":
            return self.failure("method not allowed", 405)
        try:
            items = json.loads(body)
        except ValueError:
            return self.failure("invalid body")
        def valid(item):
            return (isinstance(item, dict) and set(item) == {"user_id", "u", "d"} and
                    isinstance(item["user_id"], str) and item["user_id"].isdigit() and
                    all(isinstance(item[k], int) and not isinstance(item[k], bool) for k in ("u", "d")))
        if not isinstance(items, list) or not all(valid(i) for i in items):
            return self.failure("invalid body")
        return json_reply({"ret": 1, "msg": "ok"})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakePanel/1"

    def log_message(self, format, *args):
        pass  # the request log is the record; keep test output quiet

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        srv = self.server
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_REQUEST_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        state = srv.load_state()
        reply = None
        for api in srv.apis:
            reply = api.handle(method, split.path, split.query, headers, body, state)
            if reply is not None:
                break
        if reply is None:
            reply = Reply(404, b"<html><body>404 Not Found</body></html>", "text/html")
        # "fault": answered with an injected failure, so the node must not count it as delivered.
        srv.record({
            "time": time.time(),
            "method": method,
            "path": split.path,
            "query": urllib.parse.parse_qs(split.query, keep_blank_values=True),
            "raw_query": split.query,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "fault": reply.fault,
        })
        self.send(reply)

    def send(self, reply):
        if reply.action == "close":
            self.close_now()
            return
        if reply.action == "hang":
            deadline = time.monotonic() + reply.seconds
            while time.monotonic() < deadline and not self.server.stopping.is_set():
                time.sleep(0.05)
            self.close_now()
            return
        if reply.action == "huge":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(reply.size))
            self.end_headers()
            chunk = b" " * 65536
            left = reply.size
            try:
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except OSError:
                pass
            self.close_connection = True
            return
        self.send_response(reply.code)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Set-Cookie", "fakepanel_session=s1; Path=/")
        if reply.location:
            self.send_header("Location", reply.location)
        self.end_headers()
        self.wfile.write(reply.body)

    def close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class FakePanelServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, state_path, log_path, host="127.0.0.1", port=0):
        super().__init__((host, port), Handler)
        self.state_path = state_path
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.stopping = threading.Event()
        counter = FaultCounter()
        self.apis = [ProxyPanelApi(counter), V2boardApi(counter)]

    def load_state(self):
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        line = json.dumps(entry, separators=(",", ":")) + "\n"
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write(line)

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()


def write_atomic(path, text):
    tmp = f"{path}.tmp{os.getpid()}.{threading.get_ident()}"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def watch_parent(parent):
    def loop():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=loop, daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True, help="JSON state file, read on every request")
    parser.add_argument("--log", required=True, help="request log, one JSON line per request")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--ready-file", help="receives the port once the server listens")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started this one ends (a test killed midway)")
    args = parser.parse_args(argv)
    if args.exit_with_parent:
        watch_parent(os.getppid())
    server = FakePanelServer(args.state, args.log, args.host, args.port)
    port = server.server_address[1]
    if args.ready_file:
        write_atomic(args.ready_file, f"{port}\n")
    else:
        print(port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

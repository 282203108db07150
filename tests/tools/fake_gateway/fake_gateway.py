#!/usr/bin/python3
"""A scriptable stand-in for the maker's gateway (and any small HTTP(S) server
the tests need), on 127.0.0.1 only.

Replies come from a JSON file, read again for every request so a test can
change them between requests:

  {
    "/v3/zwyz_client_update": {"status": 200, "json": {...}},
    "/slow": {"status": 200, "body": "text", "delay": 3.0},
    "/flaky": {"fail_first": 2, "fail_status": 502, "status": 200, "body": "ok"},
    "/hang": {"hang": true},
    "/seq": [{"status": 500}, {"status": 200, "body": "second"}],
    "default": {"status": 404, "body": "no such path"}
  }

A reply names "status" (200), and one of "body" (text), "body_b64" (bytes),
"json" (written compactly) or "file" (a host file, sent as it is), plus
"headers" (object), "delay" (seconds before answering), "after_file" (a host
file: the answer waits until it exists), "fail_first" (the
first N requests of that path get "fail_status", default 500), "hang" (accept
and never answer), "no_length" (close-delimited body without
Content-Length), "repeat" (the body N times over), "trickle" (seconds between
the body's bytes, sent one at a time) and "endless" (no Content-Length; the
body, or 64 KiB of "x", sent over and over until the client goes away). A list is used in order, its last entry repeating. Paths
match without the query; "default" answers everything else. Writing new
replies restarts the per-path counts.

Every request is appended to the record file as one JSON line: method,
path (with query), headers as [name, value] pairs in the order received, and
the raw body as Base64.
"""

import argparse
import base64
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
COUNTS = {}
LOADED = {"stamp": None}


def load_replies(path):
    if not path or not os.path.exists(path):
        return {}
    # New replies start the "fail the first N" counts afresh.
    st = os.stat(path)
    stamp = (st.st_mtime_ns, st.st_ino, st.st_size)
    with LOCK:
        if LOADED["stamp"] != stamp:
            LOADED["stamp"] = stamp
            COUNTS.clear()
    with open(path, "rb") as f:
        try:
            return json.loads(f.read() or b"{}")
        except ValueError:
            return {}


def pick_reply(replies, path):
    key = path.split("?", 1)[0]
    reply = replies.get(key, replies.get("default", {"status": 404, "body": "not found"}))
    with LOCK:
        n = COUNTS.get(key, 0)
        COUNTS[key] = n + 1
    if isinstance(reply, list):
        if not reply:
            return {"status": 404}, n
        return reply[min(n, len(reply) - 1)], n
    return reply, n


def reply_body(reply):
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    if "json" in reply:
        return json.dumps(reply["json"], separators=(",", ":"), sort_keys=True).encode()
    if "file" in reply:
        with open(reply["file"], "rb") as f:
            return f.read()
    return str(reply.get("body", "")).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeGateway/1"

    def log_message(self, fmt, *args):  # quiet: the record file is the log
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "time": time.time(),
        }
        with LOCK:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def answer(self):
        body = self.read_body()
        self.record(body)
        replies = load_replies(self.server.replies_path)
        reply, n = pick_reply(replies, self.path)
        if reply.get("hang"):
            time.sleep(3600)
            return
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply.get("after_file"):
            # Held until the test lets it go, at most ten minutes.
            deadline = time.monotonic() + 600
            while not os.path.exists(reply["after_file"]) and time.monotonic() < deadline:
                time.sleep(0.05)
        if n < int(reply.get("fail_first", 0)):
            status, payload, headers = int(reply.get("fail_status", 500)), b"failure", {}
        else:
            status, payload, headers = int(reply.get("status", 200)), reply_body(reply), reply.get("headers", {})
        payload *= int(reply.get("repeat", 1))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, str(v))
        if reply.get("endless"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = payload or b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        if reply.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.get("trickle"):
            try:
                for i in range(len(payload)):
                    self.wfile.write(payload[i:i + 1])
                    self.wfile.flush()
                    time.sleep(float(reply["trickle"]))
            except OSError:
                self.close_connection = True
            return
        self.wfile.write(payload)

    do_GET = answer
    do_POST = answer
    do_HEAD = answer
    do_PUT = answer


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--replies", required=True, help="JSON file of canned replies")
    parser.add_argument("--record", required=True, help="JSON-lines file of received requests")
    parser.add_argument("--cert", help="server certificate (PEM); plain HTTP without it")
    parser.add_argument("--key", help="server private key (PEM)")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.replies_path = args.replies
    server.record_path = args.record
    open(args.record, "a").close()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake runs in the request thread, so a stalled client blocks no one.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"listening on 127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

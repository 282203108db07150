#!/usr/bin/python3
"""An HTTP server on 127.0.0.1 that misbehaves on purpose, for downloader
tests. It serves files of a folder under these paths:

  /file/NAME      plain ranged answers (206), HEAD with the size
  /stall/NAME     sends the first 1000 bytes of an answer, then stalls
  /reset/NAME     the first two GETs send half their range and reset the connection
  /nolength/NAME  no Content-Length; the body ends when the connection closes
  /nohead/NAME    HEAD answered with 405
  /503range/NAME  GET with a Range header answered with a 503 HTML page
  /slow/NAME      ranged answers sent in 16 KiB chunks 20 ms apart
  /overlong/NAME  ranged answers carry 1000 bytes "X" past the range asked for
  /silent/NAME    accepts and reads the request, then never answers
  /grown/NAME     HEAD announces 1000 bytes less than the file; ranged answers
                  carry the file's real total in Content-Range
  /validated/NAME like /slow/, with an ETag and Last-Modified of the file's
                  version; a Range whose If-Range names another version gets
                  the whole file (200). HEAD leaves the validators out while
                  the folder holds NAME.novalidators
  /lagfirst/NAME  a range from byte 0 waits 0.6 s before its body, so the
                  later slices finish first
  /trickle/NAME   answers send one byte every 0.3 s
  /huge/NAME      HEAD and GET announce 2^62 bytes (Content-Length) and accept
                  ranges; every GET answers 200 with zeros until the client
                  goes (no file needed)
  /endless/NAME   a plain server that ignores ranges: no Content-Length, and
                  every GET answers 200 with zeros until the client goes (no
                  file needed)
  /loop/NAME      every request is redirected (302) to a new URL of this mode,
                  without end (no file needed)
  /getloop/NAME   HEAD as /file/; every GET is redirected to a new URL of this
                  mode, without end
  /hopN/NAME      N redirects (/hopN-1/NAME, ...), then /hop0/ answers as /file/
  /deepN/NAME     HEAD as /file/; every GET is sent through N redirects
                  (/deepN-1/NAME, ...), and /deep0/ answers it with a 503

The requests of the loop modes are counted: ROOT/<mode>.requests holds how
many that mode has had so far; every request of a deepN mode counts as
"deep".

Usage: misbehaving_server.py PORT ROOT LIFETIME_SECONDS
The server exits by itself after LIFETIME_SECONDS.
"""
import os
import re
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = "."
COUNTERS = {}
LOCK = threading.Lock()


def bump(key):
    with LOCK:
        COUNTERS[key] = COUNTERS.get(key, 0) + 1
        return COUNTERS[key]


def count_request(mode):
    with LOCK:
        COUNTERS[mode] = COUNTERS.get(mode, 0) + 1
        path = os.path.join(ROOT, mode + ".requests")
        with open(path + ".tmp", "w") as f:
            f.write(str(COUNTERS[mode]))
        os.replace(path + ".tmp", path)
        return COUNTERS[mode]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def split(self):
        m = re.match(r"^/([a-z0-9]+)/([^/?]+)$", self.path)
        if not m:
            return None, None
        path = os.path.join(ROOT, m.group(2))
        self.file_path = path
        if not os.path.isfile(path):
            return m.group(1), None
        with open(path, "rb") as f:
            return m.group(1), f.read()

    def parse_range(self, size):
        header = self.headers.get("Range")
        if not header:
            return None
        m = re.match(r"bytes=(\d+)-(\d*)$", header.strip())
        if not m:
            return None
        start = int(m.group(1))
        end = int(m.group(2)) if m.group(2) else size - 1
        return start, min(end, size - 1)

    def validators(self):
        st = os.stat(self.file_path)
        etag = '"%x-%x"' % (st.st_mtime_ns, st.st_size)
        modified = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(st.st_mtime))
        return etag, modified

    def send_validators(self):
        etag, modified = self.validators()
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)

    def stay_silent(self):
        time.sleep(3600)
        self.close_connection = True

    def stream_zeros(self, head):
        self.send_response(200)
        if self.split()[0] == "huge":
            self.send_header("Content-Length", str(2 ** 62))
            self.send_header("Accept-Ranges", "bytes")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        zeros = b"\0" * 65536
        try:
            while True:
                self.wfile.write(zeros)
        except OSError:
            pass

    def redirect(self, mode, name):
        """Answers a loop, hop or deep request with its redirect (the last
        deep one with its 503); False when the request is for a file."""
        hop = re.match(r"^hop(\d+)$", mode)
        deep = re.match(r"^deep(\d+)$", mode)
        if deep and self.command == "GET":
            count_request("deep")
            if int(deep.group(1)) == 0:
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return True
            target = "/deep%d/%s" % (int(deep.group(1)) - 1, name)
        elif hop:
            if int(hop.group(1)) == 0:
                return False
            target = "/hop%d/%s" % (int(hop.group(1)) - 1, name)
        elif mode == "loop" or (mode == "getloop" and self.command == "GET"):
            n = count_request(mode)
            target = "/%s/%s-%d" % (mode, re.sub(r"-\d+$", "", name), n)
        else:
            return False
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return True

    def do_HEAD(self):
        mode, data = self.split()
        if mode is not None and self.redirect(mode, os.path.basename(self.file_path)):
            return
        if (mode or "").startswith("deep"):
            count_request("deep")
        if mode == "getloop" or (mode or "").startswith(("hop", "deep")):
            mode = "file"
        if mode in ("huge", "endless"):
            self.stream_zeros(True)
            return
        if mode == "silent":
            self.stay_silent()
            return
        if data is None:
            self.send_error(404)
            return
        if mode == "nohead":
            self.send_response(405)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        if mode == "grown":
            self.send_header("Content-Length", str(len(data) - 1000))
            self.send_header("Accept-Ranges", "bytes")
        elif mode != "nolength":
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Accept-Ranges", "bytes")
        if mode == "validated" and not os.path.exists(self.file_path + ".novalidators"):
            self.send_validators()
        self.end_headers()

    def do_GET(self):
        mode, data = self.split()
        if mode is not None and self.redirect(mode, os.path.basename(self.file_path)):
            return
        if (mode or "").startswith("hop"):
            mode = "file"
        if mode in ("huge", "endless"):
            self.stream_zeros(False)
            return
        if mode == "silent":
            self.stay_silent()
            return
        if data is None:
            self.send_error(404)
            return
        if mode == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        rng = self.parse_range(len(data))
        if mode == "validated" and rng is not None:
            condition = self.headers.get("If-Range")
            if condition is not None and condition not in self.validators():
                rng = None
        if mode == "503range" and rng is not None:
            page = b"<html><body><h1>503 Service Unavailable</h1></body></html>\n" * 50
            self.send_response(503)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        start, end = rng if rng is not None else (0, len(data) - 1)
        body = data[start:end + 1]
        if mode == "overlong":
            body += b"X" * 1000
        if rng is not None:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        if mode == "validated":
            self.send_validators()
        self.end_headers()
        if mode == "lagfirst" and start == 0:
            time.sleep(0.6)
        if mode == "trickle":
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.3)
            return
        if mode == "stall":
            self.wfile.write(body[:1000])
            self.wfile.flush()
            time.sleep(30)
            return
        if mode == "reset" and bump("reset") <= 2:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if mode in ("slow", "validated"):
            for i in range(0, len(body), 16384):
                self.wfile.write(body[i:i + 16384])
                self.wfile.flush()
                time.sleep(0.02)
            return
        self.wfile.write(body)


def main():
    global ROOT
    port, ROOT, lifetime = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    timer = threading.Timer(lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A local analytics service for tests and benchmarks, on 127.0.0.1.

It speaks the SDK's TCP protocol with a decoder of its own: per connection
it reads the request frame to the end, checks the frame (length field,
CR LF), the seven request headers in their order, unwraps the session key
with the RSA private key, decrypts (AES-128-CBC, key = IV = session key),
checks the PKCS#7 padding, gunzips and decodes the request package and its
events. Each connection is recorded as one JSON line; then it answers as
its control file tells it.

Usage: analytics_service.py --port P --key PRIVATE.pem --record OUT.jsonl
                            --control CONTROL.json [--lifetime SECONDS]

CONTROL.json (read again for each connection):
  {"replies": [REPLY, ...]}   the n-th connection gets the n-th reply, the
                              last one repeats (connections that send
                              nothing are not counted: readiness probes)
REPLY is an object with "mode":
  "verdict"  a well-formed reply whose ResponsePackage holds "verdict" (0)
  "garbage"  "size" random bytes (64), then close
  "close"    close without a byte
  "hold"     the verdict reply, then keep the connection open "seconds" (10)
  "silent"   answer nothing and keep the connection open "seconds" (10)
  "trickle"  one byte every "interval" seconds (0.1) for "seconds" (10)
  "big"      "size" bytes (70000), then close
  "no_detail" a well-formed reply whose attribute map has no "detail"
  "raw"      the bytes of "hex", then close
Any REPLY may carry "delay": seconds to wait, after the request is
recorded, before answering.

Record line: {"ok", "error", "frame_length", "headers": [[key, value]...],
"session_key", "request": {"protocol", "app_key", "field2", "sdk_version",
"platform", "events": [{"name", "time", "params": {...}, "param_order":
[...]}]}, "decode_us", "reply_mode", "time"}.
"""
import argparse
import base64
import gzip
import json
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

EXPECTED_HEADERS = ["sdk_platform", "encr_type", "version", "cmd", "tal_key", "zem_version", "TYPE_COMPRESS"]
FIXED_HEADER_VALUES = {"sdk_platform": "2", "encr_type": "rsapost", "version": "v2", "cmd": "request_v2",
                       "zem_version": "3.0", "TYPE_COMPRESS": "2"}

RECORD_LOCK = threading.Lock()
COUNTER_LOCK = threading.Lock()
COUNTER = [0]


class DecodeError(Exception):
    pass


# ---- the tag/type encoding, decoded without the SDK's code -------------

class Field:
    def __init__(self, tag, kind, value):
        self.tag, self.kind, self.value = tag, kind, value


class Decoder:
    def __init__(self, data, depth=0):
        self.data, self.pos, self.depth = data, 0, depth

    def need(self, n):
        if self.pos + n > len(self.data):
            raise DecodeError("truncated at %d (need %d)" % (self.pos, n))

    def take(self, n):
        self.need(n)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def at_end(self):
        return self.pos >= len(self.data)

    def head(self):
        b = self.take(1)[0]
        kind, tag = b & 0x0F, b >> 4
        if tag == 15:
            tag = self.take(1)[0]
        return tag, kind

    def count(self):
        tag, kind = self.head()
        if tag != 0:
            raise DecodeError("count field has tag %d" % tag)
        n = self.integer(kind)
        if n < 0:
            raise DecodeError("negative count")
        return n

    def integer(self, kind):
        if kind == 12:
            return 0
        sizes = {0: ">b", 1: ">h", 2: ">i", 3: ">q"}
        if kind not in sizes:
            raise DecodeError("type %d is not an integer" % kind)
        fmt = sizes[kind]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def field(self):
        tag, kind = self.head()
        if self.depth > 40:
            raise DecodeError("too deep")
        if kind in (0, 1, 2, 3, 12):
            return Field(tag, kind, self.integer(kind))
        if kind == 4:
            return Field(tag, kind, self.take(4))
        if kind == 5:
            return Field(tag, kind, self.take(8))
        if kind == 6:
            return Field(tag, kind, self.take(self.take(1)[0]))
        if kind == 7:
            return Field(tag, kind, self.take(struct.unpack(">I", self.take(4))[0]))
        if kind == 8:
            n = self.count()
            entries = []
            for _ in range(n):
                k, v = self.field(), self.field()
                if k.tag != 0 or v.tag != 1:
                    raise DecodeError("map entry tags %d/%d" % (k.tag, v.tag))
                entries.append((k, v))
            return Field(tag, kind, entries)
        if kind == 9:
            n = self.count()
            items = [self.field() for _ in range(n)]
            return Field(tag, kind, items)
        if kind == 10:
            inner = Decoder(self.data, self.depth + 1)
            inner.pos = self.pos
            fields = []
            while True:
                t, k = inner.peek_head()
                if k == 11:
                    inner.head()
                    break
                fields.append(inner.field())
            self.pos = inner.pos
            return Field(tag, kind, fields)
        if kind == 13:
            t, k = self.head()
            if k != 0:
                raise DecodeError("byte list inner head type %d" % k)
            n = self.count()
            return Field(tag, kind, self.take(n))
        raise DecodeError("invalid type %d" % kind)

    def peek_head(self):
        save = self.pos
        try:
            return self.head()
        finally:
            self.pos = save

    def fields(self):
        out = []
        while not self.at_end():
            out.append(self.field())
        return out


def by_tag(fields, expected_tags):
    tags = [f.tag for f in fields]
    if tags != sorted(tags) or len(set(tags)) != len(tags):
        raise DecodeError("tags out of order: %s" % tags)
    if expected_tags is not None and tags != expected_tags:
        raise DecodeError("tags %s, expected %s" % (tags, expected_tags))
    return {f.tag: f for f in fields}


def text(field, kinds=(6, 7)):
    if field.kind not in kinds:
        raise DecodeError("tag %d: type %d is not a string" % (field.tag, field.kind))
    return field.value.decode("utf-8", "surrogateescape")


def string_map(field):
    if field.kind != 8:
        raise DecodeError("tag %d is not a map" % field.tag)
    return [(text(k), text(v)) for k, v in field.value]


# ---- the request --------------------------------------------------------

def decode_request(data, private_key):
    """Returns (record, session_key); raises DecodeError."""
    record = {"frame_length": len(data)}
    if len(data) < 4:
        raise DecodeError("frame of %d bytes" % len(data))
    (length,) = struct.unpack(">H", data[:2])
    if length != len(data):
        raise DecodeError("length field %d, frame %d bytes" % (length, len(data)))
    if data[-2:] != b"\r\n":
        raise DecodeError("frame does not end in CR LF")
    socket_fields = by_tag(Decoder(data[2:-2]).fields(), [0, 1])
    headers = string_map(socket_fields[0])
    record["headers"] = [[k, v] for k, v in headers]
    if [k for k, _ in headers] != EXPECTED_HEADERS:
        raise DecodeError("headers %s" % [k for k, _ in headers])
    values = dict(headers)
    for key, want in FIXED_HEADER_VALUES.items():
        if values[key] != want:
            raise DecodeError("header %s = %r" % (key, values[key]))
    if len(values["tal_key"]) != 172:
        raise DecodeError("tal_key of %d characters" % len(values["tal_key"]))
    if socket_fields[1].kind != 13:
        raise DecodeError("ciphertext is not a byte list")
    session_key = private_key.decrypt(base64.b64decode(values["tal_key"]), rsa_padding.PKCS1v15())
    if len(session_key) != 16:
        raise DecodeError("session key of %d bytes" % len(session_key))
    record["session_key"] = session_key.decode("latin-1")
    decryptor = Cipher(algorithms.AES(session_key), modes.CBC(session_key)).decryptor()
    padded = decryptor.update(socket_fields[1].value) + decryptor.finalize()
    unpadder = sym_padding.PKCS7(128).unpadder()
    compressed = unpadder.update(padded) + unpadder.finalize()
    plain = gzip.decompress(compressed)
    request = by_tag(Decoder(plain).fields(), list(range(11)))
    events = []
    if request[4].kind != 9:
        raise DecodeError("events are not a list")
    for item in request[4].value:
        if item.kind != 10 or item.tag != 0:
            raise DecodeError("event is not a struct at tag 0")
        ev = by_tag(item.value, list(range(11)))
        params = string_map(ev[5])
        events.append({
            "name": text(ev[3]),
            "time": ev[7].value,
            "params": {k: v for k, v in params},
            "param_order": [k for k, _ in params],
            "flag8": ev[8].value,
            "short9": ev[9].value,
            "bytes6": ev[6].value.hex(),
        })
    record["request"] = {
        "protocol": request[0].value,
        "app_key": text(request[1]),
        "field2": text(request[2]),
        "sdk_version": text(request[3]),
        "platform": text(request[10]),
        "events": events,
    }
    return record, session_key


# ---- the reply ----------------------------------------------------------

def head(tag, kind):
    return bytes([0xF0 | kind, tag]) if tag > 14 else bytes([(tag << 4) | kind])


def enc_int(value, tag):
    if value == 0:
        return head(tag, 12)
    for kind, fmt, lo, hi in ((0, ">b", -128, 127), (1, ">h", -32768, 32767), (2, ">i", -2**31, 2**31 - 1)):
        if lo <= value <= hi:
            return head(tag, kind) + struct.pack(fmt, value)
    return head(tag, 3) + struct.pack(">q", value)


def enc_str(data, tag):
    if isinstance(data, str):
        data = data.encode()
    if len(data) < 256:
        return head(tag, 6) + bytes([len(data)]) + data
    return head(tag, 7) + struct.pack(">I", len(data)) + data


def enc_bytes(data, tag):
    return head(tag, 13) + b"\x00" + enc_int(len(data), 0) + data


def enc_map(entries, tag, value_encoder=enc_str):
    out = head(tag, 8) + enc_int(len(entries), 0)
    for k, v in entries:
        out += enc_str(k, 0) + value_encoder(v, 1)
    return out


def build_reply(session_key, verdict, with_detail=True):
    detail = (head(0, 10) + enc_int(verdict, 0) + enc_str("ok", 1) + enc_int(int(time.time() * 1000), 2) +
              enc_str("", 3) + head(0, 11))
    attributes = enc_map([("detail", detail)] if with_detail else [("other", b"x")], 0, enc_bytes)
    body = (enc_int(3, 1) + enc_int(0, 2) + enc_int(0, 3) + enc_int(COUNTER[0], 4) + enc_str("", 5) +
            enc_str("", 6) + enc_bytes(attributes, 7) + enc_int(0, 8) + enc_map([], 9) + enc_map([], 10))
    envelope = struct.pack(">I", len(body) + 4) + body
    padder = sym_padding.PKCS7(128).padder()
    padded = padder.update(gzip.compress(envelope)) + padder.finalize()
    encryptor = Cipher(algorithms.AES(session_key), modes.CBC(session_key)).encryptor()
    cipher = encryptor.update(padded) + encryptor.finalize()
    payload = enc_int(0, 0) + enc_map([], 1) + enc_bytes(cipher, 2) + enc_str("", 3)
    return struct.pack(">H", len(payload) + 4) + payload + b"\r\n"


# ---- the server ---------------------------------------------------------

def read_control(path, index):
    try:
        with open(path) as f:
            replies = json.load(f).get("replies") or [{"mode": "verdict", "verdict": 0}]
    except (OSError, ValueError):
        replies = [{"mode": "verdict", "verdict": 0}]
    return replies[min(index, len(replies) - 1)]


def read_request(conn):
    conn.settimeout(10)
    chunks = []
    while True:
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def serve(conn, args, private_key):
    try:
        data = read_request(conn)
        if not data:  # a readiness probe, not a client
            return
        with COUNTER_LOCK:
            index = COUNTER[0]
            COUNTER[0] += 1
        reply = read_control(args.control, index)
        mode = reply.get("mode", "verdict")
        started = time.perf_counter()
        session_key = None
        try:
            record, session_key = decode_request(data, private_key)
            record["ok"], record["error"] = True, ""
        except Exception as e:  # every decoding failure is recorded, never fatal
            record = {"ok": False, "error": "%s: %s" % (type(e).__name__, e), "frame_length": len(data)}
        record["decode_us"] = (time.perf_counter() - started) * 1e6
        record["reply_mode"] = mode
        record["time"] = time.time()
        with RECORD_LOCK:
            with open(args.record, "a") as f:
                f.write(json.dumps(record) + "\n")
        time.sleep(float(reply.get("delay", 0)))  # a slow service: the request is in, the answer waits
        if mode in ("verdict", "hold", "no_detail"):
            if session_key is not None:
                conn.sendall(build_reply(session_key, int(reply.get("verdict", 0)), mode != "no_detail"))
            if mode == "hold":
                time.sleep(float(reply.get("seconds", 10)))
        elif mode == "garbage":
            conn.sendall(os.urandom(int(reply.get("size", 64))))
        elif mode == "big":
            conn.sendall(b"\x00" * int(reply.get("size", 70000)))
        elif mode == "raw":
            conn.sendall(bytes.fromhex(reply.get("hex", "")))
        elif mode == "silent":
            time.sleep(float(reply.get("seconds", 10)))
        elif mode == "trickle":
            end = time.time() + float(reply.get("seconds", 10))
            while time.time() < end:
                conn.sendall(b"\x00")
                time.sleep(float(reply.get("interval", 0.1)))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    with open(args.key, "rb") as f:
        private_key = serialization.load_pem_private_key(f.read(), password=None)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(128)
    deadline = time.time() + args.lifetime
    server.settimeout(0.5)
    while time.time() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, args, private_key), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())

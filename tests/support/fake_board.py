#!/usr/bin/env python3
"""A stand-in image board on loopback for the online source tests and bench.

Answers what the program asks of Danbooru and TarvoBooru servers (/posts.json
arrays, /images objects, /api/client/v1/capabilities, media files with byte
ranges) exactly as each test scripts it, path by path.

Command line:
    fake_board.py --control CONTROL.json --log REQUESTS.jsonl --files DIR
                  [--address 127.0.0.1] [--port 0] [--cert CERT --key KEY]

    --control  JSON object keyed by request path (no query), re-read at every
               request; written whole by the test (temporary, then renamed)
    --log      one JSON line per request, appended and flushed once its head
               was read and before any answer:
                 {"method", "path", "query", "target", "headers"}
               (header names lower-cased; a repeated field joined with ", ")
    --files    folder of the files "file" scripts name
    --port     the port to bind (0: any free one)
    --cert/--key  speak HTTPS with this certificate and key

The first line on standard output is JSON: {"port": <bound port>}. The
process runs until it is killed.

One path's script (an object; the behaviours combine):
    "json": <value>              answer it as application/json
    "body_text": "..."           answer these bytes (UTF-8)
    "file": "<name>"             a file of --files, Range honoured (206 / 416)
    "generate_bytes": N          N bytes 'a' + i % 26, Range honoured
    "content_type": "image/png"  the answer's type (null: no Content-Type at all)
    "status": 500                this status (a short text body without
                                 another body; a script without a body
                                 answers 200 and no byte)
    "ranges": false              ignore Range for this path
    "redirect": "<Location>"     302 with this Location, sent as given
    "redirect_status": 301       another redirect status
    "omit_location": true        a redirect without Location
    "raw_location": "..."        a Location of these code points as bytes
                                 (latin-1), for bytes no text could hold
    "declared_length": N         declare N as Content-Length (and close)
    "no_body": true              send no body byte (and close)
    "no_length": true            no Content-Length; the body ends with the
                                 connection
    "headers": {"K": "V"}        extra fields (values sent as latin-1 bytes)
    "silent": true               read the request, never answer; wait until
                                 the client closes
    "drip_bytes": N              the body N bytes at a time ...
    "drip_interval_ms": M        ... M ms apart (default 50)
A path without a script answers 404.

A publication intake (the TarvoBooru upload, POST /api/client/v1/publications,
or any path whose script says so):
    "intake": true               read the request's multipart/form-data body
                                 as it streams (never held whole: a 500 MB
                                 upload costs a few MiB here), then answer as
                                 the rest of the script says ("status",
                                 "json", "body_text", "generate_bytes", ...;
                                 no body scripted: 200 and no byte)
    "read_bytes_per_s": N        read the upload at most N bytes a second
    "stop_reading_after": N      read N bytes of the body, then read no more
                                 and wait until the client closes
    "answer_delay_ms": M         answer M ms after the body's last byte
An intake request is logged once its body was read (or broke off), as one
line with the usual keys and
    "upload": {"complete": bool,      the closing boundary and the whole
                                      declared length arrived
               "bytes": N,            body bytes read
               "boundary": "...",
               "parts": [{"name", "filename", "content_type", "size",
                          "sha256", "headers"}...],   in the body's order
                                      (filename / content_type null when
                                      absent; headers as sent, lower-cased)
               "snapshot_json": "..." the text of that part (null without),
               "idempotency_key", "authorization", "x_api_key"}  (null when
                                      absent)
A body that breaks off records the parts begun so far, "complete" false.
"""

import argparse
import hashlib
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 1024 * 1024
LOG_LOCK = threading.Lock()
ALPHABET = bytes(range(ord("a"), ord("z") + 1))
# 26 * 40330 bytes: a whole number of alphabets, so any offset is a slice.
PATTERN = ALPHABET * 40330


def generated(offset, size):
    out = bytearray()
    start = offset % 26
    while len(out) < size:
        take = min(size - len(out), len(PATTERN) - start)
        out += PATTERN[start:start + take]
        start = 0
    return bytes(out)


class PeerClosed(Exception):
    pass


def parse_range(value, length):
    """(start, end) inclusive for a single byte range, "unsatisfiable", or None to ignore it."""
    if value is None:
        return None
    unit, _, spec = value.partition("=")
    # Honoured whatever the unit's case, so that a client forwarding a
    # range it should have dropped is seen answering 206.
    if unit.strip().lower() != "bytes" or "," in spec:
        return None
    first, dash, last = spec.strip().partition("-")
    if not dash:
        return None
    try:
        if first == "":
            suffix = int(last)
            if suffix <= 0:
                return "unsatisfiable"
            return max(0, length - suffix), length - 1
        start = int(first)
        end = int(last) if last != "" else length - 1
    except ValueError:
        return None
    if start < 0 or end < start:
        return None
    if start >= length:
        return "unsatisfiable"
    return start, min(end, length - 1)


def make_handler(settings):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "FakeBoard"
        sys_version = ""

        def setup(self):
            if settings.tls:
                # The handshake runs on the connection's own thread, so a
                # client that refuses the certificate blocks nobody else.
                self.request.settimeout(30)
                try:
                    self.request.do_handshake()
                except (ssl.SSLError, OSError):
                    self.request.close()
                    raise
                self.request.settimeout(None)
            super().setup()

        def handle(self):
            try:
                super().handle()
            except (ssl.SSLError, OSError, PeerClosed):
                pass

        def log_message(self, format, *args):  # noqa: A002 - the base's name
            pass

        def script(self, path):
            try:
                with open(settings.control, encoding="utf-8") as handle:
                    text = handle.read()
            except FileNotFoundError:
                return None
            if not text.strip():
                return None
            value = json.loads(text).get(path)
            return value if isinstance(value, dict) else None

        def log_request_line(self, parts, upload=None):
            headers = {}
            for key, value in self.headers.items():
                name = key.lower()
                headers[name] = headers[name] + ", " + value if name in headers else value
            record = {"method": self.command, "path": parts.path, "query": parts.query, "target": self.path,
                      "headers": headers}
            if upload is not None:
                upload["idempotency_key"] = headers.get("idempotency-key")
                upload["authorization"] = headers.get("authorization")
                upload["x_api_key"] = headers.get("x-api-key")
                record["upload"] = upload
            line = json.dumps(record, sort_keys=True) + "\n"
            with LOG_LOCK:
                with open(settings.log, "a", encoding="utf-8") as handle:
                    handle.write(line)
                    handle.flush()

        def peer_gone(self, wait):
            """Whether the client closed its side, waiting at most `wait` seconds."""
            sock = self.connection
            if settings.tls and sock.pending():
                return False
            readable, _, _ = select.select([sock], [], [], wait)
            if not readable:
                return False
            try:
                data = sock.recv(1)
            except ssl.SSLWantReadError:
                return False
            except (ssl.SSLError, OSError):
                return True
            return data == b""

        def wait_for_close(self):
            while not self.peer_gone(1.0):
                pass
            raise PeerClosed()

        def wait_for_hangup(self):
            """Waits, reading nothing more, until the client closes or resets the connection."""
            poller = select.poll()
            poller.register(self.connection, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            while True:
                for _, events in poller.poll(1000):
                    if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                        raise PeerClosed()

        def write(self, data):
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except (ssl.SSLError, OSError) as error:
                raise PeerClosed() from error

        def head(self, status, fields):
            """Sends the status line and `fields` (name, text) with latin-1 bytes."""
            self.send_response_only(status)
            for key, value in fields:
                if value is not None:
                    self.send_header(key, value)
            self.end_headers()
            try:
                self.wfile.flush()
            except (ssl.SSLError, OSError) as error:
                raise PeerClosed() from error

        def serve(self):
            parts = urllib.parse.urlsplit(self.path)
            rule = self.script(parts.path)
            if rule is not None and rule.get("intake") and self.command == "POST":
                upload = self.read_upload(rule)
                self.log_request_line(parts, upload)
                if not upload["complete"]:
                    self.close_connection = True
                    return
                delay = float(rule.get("answer_delay_ms", 0)) / 1000.0
                if delay > 0 and self.peer_gone(delay):
                    raise PeerClosed()
            else:
                length = int(self.headers.get("Content-Length") or 0)
                if length > 0:
                    self.rfile.read(length)
                self.log_request_line(parts)
            if rule is None:
                self.plain(404, b"no such path\n", [])
                return
            if rule.get("silent"):
                self.close_connection = True
                self.wait_for_close()
            extra = [(key, value) for key, value in rule.get("headers", {}).items()]
            if "redirect" in rule or "raw_location" in rule or rule.get("omit_location"):
                fields = []
                if not rule.get("omit_location"):
                    fields.append(("Location", rule.get("raw_location", rule.get("redirect", ""))))
                fields += [("Content-Length", "0")] + extra
                self.head(int(rule.get("redirect_status", 302)), fields)
                return
            body = self.body_of(rule)
            if body is None:
                status = int(rule.get("status", 200))
                text = ("status %d\n" % status).encode() if "status" in rule else b""
                self.plain(status, text, extra, rule)
                return
            length, read, content_type = body
            status = int(rule.get("status", 200))
            start, end = 0, length - 1
            fields = [("Content-Type", rule.get("content_type", content_type))]
            if rule.get("ranges", True) and ("file" in rule or "generate_bytes" in rule):
                fields.append(("Accept-Ranges", "bytes"))
                wanted = parse_range(self.headers.get("Range"), length)
                if wanted == "unsatisfiable":
                    self.plain(416, b"", [("Content-Range", "bytes */%d" % length)] + extra, rule)
                    return
                if wanted is not None and "status" not in rule:
                    start, end = wanted
                    status = 206
                    fields.append(("Content-Range", "bytes %d-%d/%d" % (start, end, length)))
            self.send_body(rule, status, fields + extra, start, end + 1 - start, read)

        def body_pieces(self, rule):
            """The request body's bytes as they arrive (Content-Length or chunked), paced by
            "read_bytes_per_s" and cut by "stop_reading_after"; PeerClosed when it breaks off."""
            rate = int(rule.get("read_bytes_per_s", 0))
            stop_after = rule.get("stop_reading_after")
            piece = CHUNK if not rate else max(1, min(CHUNK, rate // 20))
            started = time.monotonic()
            taken = 0

            def take(size):
                nonlocal taken
                if stop_after is not None and taken >= int(stop_after):
                    self.wait_for_hangup()
                if stop_after is not None:
                    size = min(size, int(stop_after) - taken)
                if rate:
                    due = started + taken / rate
                    now = time.monotonic()
                    if due > now:
                        time.sleep(due - now)
                try:
                    data = self.rfile.read1(size) if size > 0 else b""
                except (ssl.SSLError, OSError) as error:
                    raise PeerClosed() from error
                if size > 0 and not data:
                    raise PeerClosed()
                taken += len(data)
                return data

            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                while True:
                    line = self.rfile.readline(1024)
                    if not line.endswith(b"\n"):
                        raise PeerClosed()
                    size = int(line.split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                            pass
                        return
                    left = size
                    while left > 0:
                        data = take(min(piece, left))
                        left -= len(data)
                        yield data
                    self.rfile.readline(16)
            left = int(self.headers.get("Content-Length") or 0)
            while left > 0:
                data = take(min(piece, left))
                left -= len(data)
                yield data

        def read_upload(self, rule):
            """Parses the multipart body as it streams; the record of the log line's "upload"."""
            content_type = self.headers.get("Content-Type") or ""
            boundary = None
            for param in content_type.split(";")[1:]:
                key, _, value = param.strip().partition("=")
                if key.strip().lower() == "boundary":
                    boundary = value.strip().strip('"')
            upload = {"complete": False, "bytes": 0, "boundary": boundary, "parts": [], "snapshot_json": None}
            parser = MultipartReader(boundary.encode("latin-1") if boundary else None, upload)
            try:
                for data in self.body_pieces(rule):
                    upload["bytes"] += len(data)
                    parser.feed(data)
                upload["complete"] = parser.finished
            except PeerClosed:
                upload["complete"] = False
            parser.close()
            return upload

        def plain(self, status, text, extra, rule=None):
            rule = rule or {}
            fields = [("Content-Type", rule.get("content_type", "text/plain"))]
            self.send_body(rule, status, fields + extra, 0, len(text), lambda offset, size: text[offset:offset + size])

        def body_of(self, rule):
            """(length, reader of (offset, size), default type), or None without a body."""
            if "json" in rule:
                data = json.dumps(rule["json"]).encode()
                return len(data), lambda offset, size: data[offset:offset + size], "application/json"
            if "body_text" in rule:
                data = rule["body_text"].encode()
                return len(data), lambda offset, size: data[offset:offset + size], "text/plain"
            if "generate_bytes" in rule:
                return int(rule["generate_bytes"]), generated, "application/octet-stream"
            if "file" in rule:
                name = os.path.normpath("/" + rule["file"]).lstrip("/")
                full = os.path.join(settings.files, name)
                handle = open(full, "rb")
                self.opened.append(handle)

                def from_file(offset, size):
                    handle.seek(offset)
                    return handle.read(size)
                return os.fstat(handle.fileno()).st_size, from_file, "application/octet-stream"
            return None

        def send_body(self, rule, status, fields, offset, count, read):
            no_body = bool(rule.get("no_body")) or self.command == "HEAD"
            if rule.get("no_length"):
                self.close_connection = True
                fields.append(("Connection", "close"))
            elif "declared_length" in rule:
                fields.append(("Content-Length", str(int(rule["declared_length"]))))
                if int(rule["declared_length"]) != count or rule.get("no_body"):
                    self.close_connection = True
                    fields.append(("Connection", "close"))
            else:
                fields.append(("Content-Length", str(count)))
                if rule.get("no_body"):
                    self.close_connection = True
                    fields.append(("Connection", "close"))
            self.head(status, fields)
            if no_body:
                return
            drip = int(rule.get("drip_bytes", 0))
            interval = float(rule.get("drip_interval_ms", 50)) / 1000.0
            sent = 0
            while sent < count:
                size = min(drip or CHUNK, count - sent)
                self.write(read(offset + sent, size))
                sent += size
                if drip and sent < count and self.peer_gone(interval):
                    raise PeerClosed()

        def do_GET(self):  # noqa: N802 - the base's names
            self.opened = []
            try:
                self.serve()
            finally:
                for handle in self.opened:
                    handle.close()

        do_HEAD = do_GET  # noqa: N815
        do_POST = do_GET  # noqa: N815
        do_PUT = do_GET  # noqa: N815
        do_PATCH = do_GET  # noqa: N815
        do_DELETE = do_GET  # noqa: N815

    return Handler


class MultipartReader:
    """A multipart/form-data parser fed piece by piece: each part's headers are kept,
    its content only hashed and counted (the "snapshot_json" part's text kept too)."""

    SNAPSHOT_LIMIT = 1024 * 1024

    def __init__(self, boundary, upload):
        self.upload = upload
        self.finished = False
        self.buffer = b""
        self.part = None
        self.digest = None
        self.text = None
        if boundary is None:
            self.state = "broken"
            return
        self.first = b"--" + boundary
        self.delimiter = b"\r\n--" + boundary
        # The body may start with the boundary line or with a preamble.
        self.buffer = b"\r\n"
        self.state = "preamble"

    def feed(self, data):
        self.buffer += data
        while self.step():
            pass

    def step(self):
        """Parses what the buffer allows; True when another step may go on."""
        if self.state == "preamble":
            at = self.buffer.find(self.delimiter)
            if at < 0:
                self.buffer = self.buffer[-len(self.delimiter):]
                return False
            self.buffer = self.buffer[at + len(self.delimiter):]
            self.state = "after_boundary"
            return True
        if self.state == "after_boundary":
            if len(self.buffer) < 2:
                return False
            if self.buffer.startswith(b"--"):
                self.state = "epilogue"
                self.finished = True
                self.buffer = b""
                return False
            if not self.buffer.startswith(b"\r\n"):
                self.state = "broken"
                return False
            self.buffer = self.buffer[2:]
            self.state = "headers"
            return True
        if self.state == "headers":
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > 64 * 1024:
                    self.state = "broken"
                return False
            self.start_part(self.buffer[:end])
            self.buffer = self.buffer[end + 4:]
            self.state = "content"
            return True
        if self.state == "content":
            at = self.buffer.find(self.delimiter)
            if at < 0:
                keep = len(self.delimiter) - 1
                if len(self.buffer) > keep:
                    self.content(self.buffer[:-keep])
                    self.buffer = self.buffer[-keep:]
                return False
            self.content(self.buffer[:at])
            self.end_part()
            self.buffer = self.buffer[at + len(self.delimiter):]
            self.state = "after_boundary"
            return True
        if self.state == "epilogue":
            self.buffer = b""
        return False

    def start_part(self, head):
        headers = {}
        for line in head.split(b"\r\n"):
            name, _, value = line.decode("utf-8", "replace").partition(":")
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        params = {}
        for item in split_params(disposition)[1:]:
            key, _, value = item.partition("=")
            value = value.strip()
            if len(value) >= 2 and value.startswith('"') and value.endswith('"'):
                value = value[1:-1]
            params[key.strip().lower()] = value
        self.part = {"name": params.get("name"), "filename": params.get("filename"),
                     "content_type": headers.get("content-type"), "size": 0, "sha256": None, "headers": headers}
        self.upload["parts"].append(self.part)
        self.digest = hashlib.sha256()
        self.text = bytearray() if self.part["name"] == "snapshot_json" else None

    def content(self, data):
        if not data:
            return
        self.part["size"] += len(data)
        self.digest.update(data)
        if self.text is not None and len(self.text) < self.SNAPSHOT_LIMIT:
            self.text += data

    def end_part(self):
        self.part["sha256"] = self.digest.hexdigest()
        if self.text is not None:
            self.upload["snapshot_json"] = bytes(self.text).decode("utf-8", "replace")
        self.part = None

    def close(self):
        """A part still open when the body ended: its digest so far."""
        if self.part is not None:
            self.part["sha256"] = self.digest.hexdigest()
            if self.text is not None:
                self.upload["snapshot_json"] = bytes(self.text).decode("utf-8", "replace")
            self.part = None


def split_params(value):
    """A header value split at the semicolons outside quotes."""
    items, current, quoted = [], "", False
    for char in value:
        if char == '"':
            quoted = not quoted
        if char == ";" and not quoted:
            items.append(current.strip())
            current = ""
        else:
            current += char
    items.append(current.strip())
    return items


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Restarted on its old port while connections of the last run linger.
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that went away mid-handshake is part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser(description="loopback stand-in image board")
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    settings = parser.parse_args()
    settings.tls = bool(settings.cert)

    server = Server((settings.address, settings.port), make_handler(settings))
    if settings.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(settings.cert, settings.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

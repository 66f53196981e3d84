"""A stand-in for the creation controller in the tests of the program's
studio and output routes: run by the program's add-on start as
`<venv>/bin/python -m uvicorn app:app --port P --host 127.0.0.1` from the
add-on's folder, with the standard library only.

Every request but GET /health is appended to requests.log in the working
directory (one JSON object a line: method, raw path, query or null, headers
as [name, value] pairs in the order they came, body length and, up to
4096 bytes, the body) before it is answered, so a test that got the answer
finds the line.

When QUILLMARSH_SIDECAR_TOKEN is set, every request but GET /health must
carry it in X-Quillmarsh-Sidecar-Token, else 403 {"detail": "Invalid
sidecar token"}.

Answers, by raw path:
  /studio/<id>/reply/<status>  the status as given (three digits or more:
                    "099" and "1000" too) with set-cookie, location,
                    content-disposition, etag and cache-control
                    "private, no-store"; a JSON body {"detail": ...}
  /studio/<id>/stall           waits `ms` milliseconds (query ms=N) first
  /studio/<id>/trickle         sends the head and the first 70005 bytes of a
                    140005-byte body ("first" and 70000 "a"), then stalls until
                    a file named "release" appears in the working directory,
                    then sends 70000 "b"
  /studio/<id>/drop            closes the connection without an answer
  /studio/<id>/ws with a WebSocket handshake
                    accepts it and echoes every message as it came (a
                    ping gets its pong, a close the same close)
  /create/sessions/<s>/outputs/<o>
                    "drop": closes the connection without an answer;
                    "missing": 404 {"detail": "Completed studio output not
                    found."}; "ranged": the PNG, honouring a Range of one
                    interval with 206; "status1000": status 1000; any other:
                    the PNG whole with 200 (Range ignored). Each with
                    cache-control "private, no-store" and content-disposition.
  /studio/<id>/kib  200 with a JSON body of exactly 1024 bytes
  /studio/<id>/blob 200 with `bytes` bytes (query bytes=N) of a fixed
                    pattern (byte k is k % 251), application/octet-stream
  /create/sessions/<s>/outputs/large
                    50,000,000 bytes of the same pattern as image/png
  anything else     200 with the echo of the request as JSON, plus
                    set-cookie, location and cache-control "private, no-store"

Outputs staged by a test: when the working directory holds a folder
outputs/<o>, GET /create/sessions/<s>/outputs/<o> and its /provenance and
/metadata are answered from it (any session id) instead of the answers
above. In the folder:
  body              the output's bytes (image/png)
  provenance, metadata
                    the documents, served as written (application/json);
                    one that is absent answers 404 {"detail": "Completed
                    studio output not found."}
  body.answer, provenance.answer, metadata.answer
                    a word that answers in place of the file: a status
                    ("404", "410", "500": that status with a JSON detail),
                    "drop" (closes the connection without an answer); for
                    the documents "not-json" (200 with text that is no JSON);
                    for the output "break" (declares the body's whole
                    length, sends its first half and closes), "hold" (sends
                    the head and the first half, then the rest once a file
                    named "release" appears in the output's folder; a
                    download that is never released is one that stalls; the
                    wait ends when the client goes) and "generate N" (N bytes
                    of a repeated block of the fixed pattern, made as they
                    are sent, never stored; no body file needed)
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time
import zlib

TOKEN = os.environ.get("QUILLMARSH_SIDECAR_TOKEN")
LOG_LOCK = threading.Lock()
LOG_FILE = "requests.log"
ECHOED_BODY_LIMIT = 4096


def png_bytes(width=16, height=16):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + bytes([x * 16 % 256, 64, 128]) * width for x in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PNG = png_bytes()


PATTERNS = {}


def pattern(length):
    # Made once a size: the benchmarks ask for the same large bodies again
    # and again, and making them would be most of the time measured.
    if length not in PATTERNS:
        PATTERNS[length] = (bytes(range(251)) * (length // 251 + 1))[:length]
    return PATTERNS[length]


KIB_JSON = (lambda head: head + b" " * (1023 - len(head)) + b"}")(b'{"kind":"kib","padding":true')
LARGE_OUTPUT = 50_000_000
OUTPUTS = "outputs"
GENERATED_BLOCK = 1 << 20
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
def is_studio_socket(segments, headers):
    return (len(segments) == 4 and segments[1] == "studio" and segments[3] == "ws" and
            (headers.get("Upgrade") or "").lower() == "websocket")



def log_request(entry):
    with LOG_LOCK:
        with open(LOG_FILE, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As uvicorn's asyncio transport does: with Nagle's wait, a body written
    # after its head meets the reader's delayed ACK, 40 ms a kept-alive answer.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def answer(self, status, headers, body, head_only=False):
        lines = ["HTTP/1.1 %s Answer" % status]
        lines += ["%s: %s" % (name, value) for name, value in headers]
        lines.append("Content-Length: %d" % len(body))
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if not head_only:
            self.wfile.write(body)
        self.wfile.flush()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        parts = []
        while length > 0:
            piece = self.rfile.read(min(length, 1 << 20))
            if not piece:
                break
            parts.append(piece)
            length -= len(piece)
        return b"".join(parts)

    def handle_any(self):
        raw_path, _, query = self.path.partition("?")
        query = query if "?" in self.path else None
        if self.command == "GET" and raw_path == "/health":
            self.answer(200, [("Content-Type", "application/json")], b'{"status":"ok"}')
            return
        body = self.read_body()
        entry = {
            "method": self.command,
            "path": raw_path,
            "query": query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_length": len(body),
            "body": body.decode("utf-8", "replace") if len(body) <= ECHOED_BODY_LIMIT else None,
        }
        log_request(entry)
        offered = self.headers.get("X-Quillmarsh-Sidecar-Token") or ""
        if TOKEN and not hmac.compare_digest(offered.encode(), TOKEN.encode()):
            self.answer(403, [("Content-Type", "application/json")], b'{"detail":"Invalid sidecar token"}')
            return
        head_only = self.command == "HEAD"
        segments = raw_path.split("/")
        if is_studio_socket(segments, self.headers):
            self.websocket_echo()
            return
        if len(segments) >= 5 and segments[1] == "studio" and segments[3] == "reply":
            status = segments[4]
            detail = "Completed studio output not found." if status == "404" else "reply " + status
            self.answer(status, [("Content-Type", "application/json"), ("Set-Cookie", "controller=1"),
                                 ("Location", "/elsewhere"), ("Content-Disposition", "inline"),
                                 ("ETag", '"e1"'), ("Cache-Control", "private, no-store")],
                        json.dumps({"detail": detail}).encode(), head_only)
            return
        if len(segments) >= 4 and segments[1] == "studio" and segments[3] == "kib":
            self.answer(200, [("Content-Type", "application/json")], KIB_JSON, head_only)
            return
        if len(segments) >= 4 and segments[1] == "studio" and segments[3] == "blob":
            length = 0
            for pair in (query or "").split("&"):
                if pair.startswith("bytes="):
                    length = int(pair[6:])
            self.answer(200, [("Content-Type", "application/octet-stream")], pattern(length), head_only)
            return
        if len(segments) >= 4 and segments[1] == "studio" and segments[3] == "drop":
            self.close_connection = True
            return
        if len(segments) >= 4 and segments[1] == "studio" and segments[3] == "trickle":
            self.trickle()
            return
        if len(segments) >= 4 and segments[1] == "studio" and segments[3] == "stall":
            for pair in (query or "").split("&"):
                if pair.startswith("ms="):
                    time.sleep(int(pair[3:]) / 1000.0)
        if len(segments) in (6, 7) and segments[1:3] == ["create", "sessions"] and segments[4] == "outputs":
            folder = os.path.join(OUTPUTS, segments[5])
            if segments[5] and os.path.isdir(folder):
                if len(segments) == 6:
                    self.staged_output(folder, head_only)
                    return
                if segments[6] in ("provenance", "metadata"):
                    self.staged_document(folder, segments[6], head_only)
                    return
        if len(segments) == 6 and segments[1:3] == ["create", "sessions"] and segments[4] == "outputs":
            self.output(segments[5], head_only)
            return
        self.answer(200, [("Content-Type", "application/json"), ("Set-Cookie", "controller=1"),
                          ("Location", "/elsewhere"), ("Cache-Control", "private, no-store")],
                    json.dumps(entry).encode(), head_only)

    def read_exactly(self, length):
        data = self.rfile.read(length)
        if data is None or len(data) != length:
            raise ConnectionError("the socket closed inside a frame")
        return data

    def websocket_echo(self):
        key = self.headers.get("Sec-WebSocket-Key") or ""
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode("latin-1"))
        self.wfile.flush()
        self.close_connection = True
        try:
            while True:
                first, second = self.read_exactly(2)
                opcode = first & 0x0F
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self.read_exactly(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self.read_exactly(8))[0]
                mask = self.read_exactly(4) if second & 0x80 else None
                payload = self.read_exactly(length) if length else b""
                if mask and length:
                    # Unmasked as one big integer: byte by byte in Python
                    # would make the stand-in the slowest part of the path.
                    key_stream = (mask * (length // 4 + 1))[:length]
                    payload = (int.from_bytes(payload, "little") ^
                               int.from_bytes(key_stream, "little")).to_bytes(length, "little")
                if opcode == 0x9:
                    first, opcode = 0x80 | 0xA, 0xA
                if length < 126:
                    head = bytes([first, length])
                elif length < 65536:
                    head = bytes([first, 126]) + struct.pack(">H", length)
                else:
                    head = bytes([first, 127]) + struct.pack(">Q", length)
                self.wfile.write(head + payload)
                self.wfile.flush()
                if opcode == 0x8:
                    return
        except (ConnectionError, OSError, ValueError):
            return

    def trickle(self):
        first = b"first" + b"a" * 70000
        rest = b"b" * 70000
        self.wfile.write(("HTTP/1.1 200 Answer\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                          % (len(first) + len(rest))).encode("latin-1"))
        self.wfile.write(first)
        self.wfile.flush()
        while not os.path.exists("release"):
            time.sleep(0.01)
        self.wfile.write(rest)
        self.wfile.flush()

    def output(self, output_id, head_only):
        if output_id == "drop":
            self.close_connection = True
            return
        common = [("Cache-Control", "private, no-store"),
                  ("Content-Disposition", 'inline; filename="%s.png"' % output_id)]
        if output_id == "missing":
            self.answer(404, [("Content-Type", "application/json")] + common,
                        b'{"detail":"Completed studio output not found."}', head_only)
            return
        if output_id == "large":
            self.answer(200, [("Content-Type", "image/png")] + common, pattern(LARGE_OUTPUT), head_only)
            return
        if output_id == "status1000":
            self.answer(1000, [("Content-Type", "application/json")] + common, b'{"detail":"odd"}', head_only)
            return
        wanted = self.headers.get("Range")
        if output_id == "ranged" and wanted and wanted.startswith("bytes="):
            first, _, last = wanted[len("bytes="):].partition("-")
            start = int(first)
            end = min(int(last) if last else len(PNG) - 1, len(PNG) - 1)
            self.answer(206, [("Content-Type", "image/png"), ("Accept-Ranges", "bytes"),
                              ("Content-Range", "bytes %d-%d/%d" % (start, end, len(PNG)))] + common,
                        PNG[start:end + 1], head_only)
            return
        extra = [("Accept-Ranges", "bytes")] if output_id == "ranged" else []
        self.answer(200, [("Content-Type", "image/png")] + extra + common, PNG, head_only)


    def staged_answer(self, folder, name):
        path = os.path.join(folder, name + ".answer")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as handle:
            return handle.read().strip()

    def answer_status_word(self, word, head_only):
        """Answers a status or "drop"; False for any other word."""
        if word == "drop":
            self.close_connection = True
            return True
        if word.isdigit():
            detail = "Completed studio output not found." if word == "404" else "answer " + word
            self.answer(word, [("Content-Type", "application/json")], json.dumps({"detail": detail}).encode(),
                        head_only)
            return True
        return False

    def staged_document(self, folder, name, head_only):
        word = self.staged_answer(folder, name)
        if word is not None and self.answer_status_word(word, head_only):
            return
        if word == "not-json":
            self.answer(200, [("Content-Type", "application/json")], b"this is not JSON {", head_only)
            return
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            self.answer(404, [("Content-Type", "application/json")],
                        b'{"detail":"Completed studio output not found."}', head_only)
            return
        with open(path, "rb") as handle:
            self.answer(200, [("Content-Type", "application/json")], handle.read(), head_only)

    def wait_for_release(self, folder):
        """True once "release" exists in `folder`; False when the client went first."""
        release = os.path.join(folder, "release")
        while not os.path.exists(release):
            readable, _, _ = select.select([self.connection], [], [], 0.01)
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return False
                except OSError:
                    return False
        return True

    def staged_output(self, folder, head_only):
        word = self.staged_answer(folder, "body") or ""
        if self.answer_status_word(word, head_only):
            return
        common = [("Content-Type", "image/png"), ("Cache-Control", "private, no-store")]
        if word.startswith("generate "):
            self.generate(int(word.split()[1]), common, head_only)
            return
        path = os.path.join(folder, "body")
        if not os.path.exists(path):
            self.answer(404, [("Content-Type", "application/json")],
                        b'{"detail":"Completed studio output not found."}', head_only)
            return
        with open(path, "rb") as handle:
            body = handle.read()
        if word not in ("break", "hold") or head_only:
            self.answer(200, common, body, head_only)
            return
        half = len(body) // 2
        lines = ["HTTP/1.1 200 Answer"] + ["%s: %s" % pair for pair in common]
        lines.append("Content-Length: %d" % len(body))
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body[:half])
        self.wfile.flush()
        self.close_connection = True
        if word == "break" or not self.wait_for_release(folder):
            return
        try:
            self.wfile.write(body[half:])
            self.wfile.flush()
        except OSError:
            pass

    def generate(self, length, common, head_only):
        lines = ["HTTP/1.1 200 Answer"] + ["%s: %s" % pair for pair in common]
        lines.append("Content-Length: %d" % length)
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if head_only:
            self.wfile.flush()
            return
        block = pattern(GENERATED_BLOCK)
        try:
            while length > 0:
                piece = block if length >= len(block) else block[:length]
                self.wfile.write(piece)
                length -= len(piece)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    args = sys.argv[1:]
    port = int(args[args.index("--port") + 1])
    host = args[args.index("--host") + 1] if "--host" in args else "127.0.0.1"
    Server((host, port), Handler).serve_forever()


if __name__ == "__main__":
    main()

"""A stand-in for an add-on's sidecar in the tests: run as
`<venv>/bin/python -m uvicorn app:app --port P --host 127.0.0.1` from the
add-on's folder, it speaks the sidecar contract with the standard library
only. `fixture.json` in the working directory picks its behaviour:

  health_status     status of GET /health (default 200)
  exit_code         exit at once with this code
  ignore_sigterm    keep running on SIGTERM
  spawn_child       start `sleep 1000` in the sidecar's process group;
                    its pid goes to child.pid
  print_lines       write lines of 65536 and 70000 bytes, one ending in CR LF,
                    one on stderr, and a last one without LF
  hand_port_on_sigterm  on SIGTERM, close the listening socket, start a
                    process of another session that listens on the same port
                    (its pid goes to grabber.pid) and exit once it does
  listen_backlog_only  (unused by the sidecar itself)
  close_listener_on_sigusr1  on SIGUSR1, close the listening socket and
                    keep running, so the port refuses while the process lives
  close_after_answer  close every connection after its first answer,
                    without having said so (the answer reads as keep-alive)
  drop_reused_requests  read a request that comes on a connection which
                    already carried one, then close it without an answer
  answers           the table POST /predict and POST /detect are answered
                    from (below); read again at every such request, so a
                    test may change it while the sidecar runs

Routes: GET /health (its status, the sidecar's pid and, under
`environment`, the TAGGER_* variables it was started with); /reply-422 answers 422 with set-cookie and
content-disposition; /events streams server-sent events (query `count`,
default 3, and `pause_ms` between them, default 200); /close drops the
connection without an answer; GET /connections answers what the sidecar
saw of its connections (below); anything else echoes the request (method,
raw path, query, headers, body length and SHA-256) as JSON.

GET /connections: `accepted` connections that carried a request other than
GET /health and GET /connections, `closed` those of them the sidecar has
closed (counted once the close returned), `cut_off` event streams whose
reader went before their end, `dropped` the methods of the requests that
drop_reused_requests dropped, in order, `receiving` the body bytes read so
far of each request (by raw target) whose body is still coming, and
`bodies` every body that ended, in order: its raw target, the bytes read,
and whether it was complete (false when the connection ended or broke
before the length it declared, or before its last chunk).

Any request whose path has a row in `answers` (and whose method is the
row's `method`, when it names one) is answered from the table: the first
row whose `path` is the request's and whose `body_contains` (absent: any)
occurs in the body; POST /predict and POST /detect always are.
A row answers `status` (default 200) after `delay_ms`, with `json` (any
JSON value, sent as application/json) or `text` (sent as text/plain); with
`overlong_bytes` it sends that many bytes as a 200 JSON-typed body instead;
with `close_mid_answer` it declares its whole length, sends the first half
and closes the connection. With `json_sequence` it answers the list's
values in turn, one a request, the last one repeated. No row: 404
{"detail": "no fixture answer"}.

`cast` true: the cast add-on's endpoints answer as a receiver would
(rows of `answers` come first): GET /devices and POST /devices/refresh a
Chromecast and a DLNA renderer, POST /play the receiver's name, type and
host, POST /control {"status": "ok", "action": ...}, POST /stop
{"success": true, "status": "idle"}, GET /status a receiver playing.

`svp_wire` (an object): the svp add-on's stream interface with its
transition epoch (svp_streams.py says how); `start_delay_ms` waits this
long before listening.

`whisper` (an object): the Whisper subtitles add-on's interface under
/whisper (whisper.py says how).

`svp` true: the svp add-on's endpoints: POST /svp/play a `stream_url` on
this sidecar (/svp/stream/fixture-stream/index.m3u8) with `duration` 12,
POST /svp/stop {"success": true}, GET /svp/stream/<id>/index.m3u8 a
playlist naming segment_0.ts, GET /svp/stream/<id>/segment_0.ts 2048
bytes of video/mp2t; other files 404; the processing sessions under
/svp/sessions as svp_sessions.py says.

Every request but GET /health is recorded, once its body is read and
before it is answered (refused ones too), as one JSON line of
`requests.jsonl` in the working directory: method, path, raw_target,
headers (names lower-cased, in order) and body (the first MiB, as UTF-8
with replacement).

Request bodies are read as they arrive (with Content-Length or chunked), so
`receiving` grows while a client is still sending.

When QUILLMARSH_SIDECAR_TOKEN is set, every request but GET /health must
carry it in X-Quillmarsh-Sidecar-Token (compared in constant time), else 403
{"detail": "Invalid sidecar token"}.
"""
import hashlib
import hmac
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

from uvicorn import svp_streams
from uvicorn import svp_sessions
from uvicorn import whisper


def read_behaviour():
    try:
        with open("fixture.json", "r", encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return {}


BEHAVIOUR = read_behaviour()
TOKEN = os.environ.get("QUILLMARSH_SIDECAR_TOKEN")
# What GET /connections answers, and the connections counted in `accepted`
# that are still open; both under STATS_LOCK.
STATS = {"accepted": 0, "closed": 0, "cut_off": 0, "dropped": [], "receiving": {}, "bodies": []}
COUNTED = set()
STATS_LOCK = threading.Lock()
UNCOUNTED_PATHS = ("/health", "/connections")
ANSWERED_PATHS = ("/predict", "/detect")
RECORD_LOCK = threading.Lock()
RECORDED_BODY_LIMIT = 1 << 20
# How many answers of each `json_sequence` row were given, by row index.
SEQUENCE_AT = {}
SEQUENCE_LOCK = threading.Lock()
CAST_DEVICES = {"devices": [
    {"id": "chromecast-x", "name": "Living Room", "type": "chromecast", "model": "Chromecast",
     "ip": "127.0.0.1", "port": 8009, "location": ""},
    {"id": "dlna-uuid:abc", "name": "Bedroom TV", "type": "dlna", "model": "Renderer",
     "ip": "127.0.0.1", "port": 1400, "location": "http://127.0.0.1:1400/description.xml"},
]}
SVP_PLAYLIST = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment_0.ts\n"
                "#EXT-X-ENDLIST\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes: without this, delayed ACKs add
    # 40 ms to every answer.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def send_json(self, status, value, extra=()):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        for name, text in extra:
            self.send_header(name, text)
        self.end_headers()
        # An answer to HEAD has no body: bytes after its head would be read
        # as the start of the connection's next answer.
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_piece(self, at_most):
        """What has arrived of the body, up to `at_most` bytes; EOFError when
        the client's side ended."""
        piece = self.rfile.read1(at_most)
        if not piece:
            raise EOFError("the body broke off")
        return piece

    def read_chunked(self, take):
        # The standard library's server leaves chunked bodies to its handler.
        while True:
            size_line = self.rfile.readline(65537)
            if not size_line.endswith(b"\n"):
                raise EOFError("the body broke off")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:  # trailer fields, up to the empty line
                    line = self.rfile.readline(65537)
                    if not line.endswith(b"\n"):
                        raise EOFError("the body broke off")
                    if line in (b"\r\n", b"\n"):
                        return
            remaining = size
            while remaining > 0:
                piece = self.read_piece(min(remaining, 1 << 20))
                take(piece)
                remaining -= len(piece)
            if self.rfile.readline(3) not in (b"\r\n", b"\n"):
                raise ValueError("a chunk without its line end")

    def read_body(self):
        """Reads the body as it arrives: (bytes read, their SHA-256, the first
        MiB of them, whether the body was complete)."""
        state = {"read": 0, "digest": hashlib.sha256(), "preview": b""}
        target = self.path

        def take(piece):
            if len(state["preview"]) < RECORDED_BODY_LIMIT:
                state["preview"] += piece[: RECORDED_BODY_LIMIT - len(state["preview"])]
            state["digest"].update(piece)
            state["read"] += len(piece)
            with STATS_LOCK:
                STATS["receiving"][target] = state["read"]

        complete = True
        try:
            if "chunked" in self.headers.get("transfer-encoding", "").lower():
                self.read_chunked(take)
            else:
                remaining = int(self.headers.get("content-length") or 0)
                while remaining > 0:
                    piece = self.read_piece(min(remaining, 1 << 20))
                    take(piece)
                    remaining -= len(piece)
        except (EOFError, ValueError, OSError):
            complete = False
            self.close_connection = True
        with STATS_LOCK:
            STATS["receiving"].pop(target, None)
            if self.path.partition("?")[0] not in UNCOUNTED_PATHS:
                STATS["bodies"].append({"target": target, "length": state["read"], "complete": complete})
        return state["read"], state["digest"].hexdigest(), state["preview"], complete

    def authorised(self, path):
        if TOKEN is None or (self.command == "GET" and path == "/health"):
            return True
        given = self.headers.get("X-Quillmarsh-Sidecar-Token", "")
        return hmac.compare_digest(given.encode("utf-8"), TOKEN.encode("utf-8"))

    def count_connection(self, path):
        if path in UNCOUNTED_PATHS or self.__dict__.get("counted"):
            return
        self.counted = True
        with STATS_LOCK:
            STATS["accepted"] += 1
            COUNTED.add(self.connection)

    def stream_events(self, query):
        arguments = urllib.parse.parse_qs(query)
        count = int(arguments.get("count", ["3"])[0])
        pause = int(arguments.get("pause_ms", ["200"])[0]) / 1000.0
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        try:
            for number in range(count):
                event = ("data: event %d\n\n" % number).encode("utf-8")
                self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                self.wfile.flush()
                time.sleep(pause)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            with STATS_LOCK:
                STATS["cut_off"] += 1

    def record(self, path, preview):
        if self.command == "GET" and path == "/health":
            return
        line = json.dumps({
            "method": self.command,
            "path": path,
            "raw_target": self.path,
            "headers": [[name.lower(), value] for name, value in self.headers.items()],
            "body": preview.decode("utf-8", "replace"),
        })
        with RECORD_LOCK, open("requests.jsonl", "a", encoding="utf-8") as handle:
            handle.write(line + "\n")

    def table_row(self, path, body):
        rows = read_behaviour().get("answers", [])
        text = body.decode("utf-8", "replace")
        return next(((index, row) for index, row in enumerate(rows)
                     if row.get("path") == path and row.get("method", self.command) == self.command
                     and row.get("body_contains", "") in text), (None, None))

    def answer_from_table(self, path, body):
        index, row = self.table_row(path, body)
        if row is None:
            self.send_json(404, {"detail": "no fixture answer"})
            return
        time.sleep(int(row.get("delay_ms", 0)) / 1000.0)
        status = int(row.get("status", 200))
        if "json_sequence" in row:
            values = row["json_sequence"]
            with SEQUENCE_LOCK:
                at = SEQUENCE_AT.get(index, 0)
                SEQUENCE_AT[index] = at + 1
            self.send_json(status, values[min(at, len(values) - 1)])
            return
        if "overlong_bytes" in row:
            self.send_overlong(int(row["overlong_bytes"]))
            return
        if "text" in row:
            payload, content_type = row["text"].encode("utf-8"), "text/plain; charset=utf-8"
        else:
            payload, content_type = json.dumps(row.get("json")).encode("utf-8"), "application/json"
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        try:
            if row.get("close_mid_answer"):
                self.wfile.write(payload[: len(payload) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer_as_cast(self, path, body):
        if path in ("/devices", "/devices/refresh"):
            self.send_json(200, CAST_DEVICES)
        elif path == "/play" and self.command == "POST":
            request = json.loads(body.decode("utf-8") or "{}")
            device = next((d for d in CAST_DEVICES["devices"] if d["id"] == request.get("device_id")), None)
            if device is None:
                self.send_json(404, {"detail": "Device not found: %s" % request.get("device_id")})
            else:
                self.send_json(200, {"device_name": device["name"], "device_type": device["type"],
                                     "device_host": device["ip"]})
        elif path == "/control" and self.command == "POST":
            request = json.loads(body.decode("utf-8") or "{}")
            self.send_json(200, {"status": "ok", "action": request.get("action")})
        elif path == "/stop" and self.command == "POST":
            self.send_json(200, {"success": True, "status": "idle"})
        elif path == "/status" and self.command == "GET":
            self.send_json(200, {"status": "playing", "active": True, "position": 1.5, "current_time": 1.5,
                                 "duration": 12, "volume": 1, "title": "fixture", "device_id": "chromecast-x",
                                 "device_name": "Living Room"})
        else:
            return False
        return True

    def answer_as_svp(self, path):
        port = self.server.server_address[1]
        if path == "/svp/play" and self.command == "POST":
            self.send_json(200, {"stream_url": "http://127.0.0.1:%d/svp/stream/fixture-stream/index.m3u8" % port,
                                 "duration": 12})
        elif path == "/svp/stop" and self.command == "POST":
            self.send_json(200, {"success": True})
        elif path.startswith("/svp/stream/") and self.command == "GET":
            name = path.rsplit("/", 1)[-1]
            if name == "index.m3u8":
                payload, content_type = SVP_PLAYLIST.encode("utf-8"), "application/vnd.apple.mpegurl"
            elif name == "segment_0.ts":
                payload, content_type = bytes(range(256)) * 8, "video/mp2t"
            else:
                self.send_json(404, {"detail": "no such file"})
                return True
            self.send_response(200)
            self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        else:
            return False
        return True

    def send_overlong(self, length):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(length))
        self.end_headers()
        piece = b"[" + b"0," * 32767 + b"0"
        try:
            remaining = length
            while remaining > 0:
                chunk = piece[: min(remaining, len(piece))]
                self.wfile.write(chunk)
                remaining -= len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            # The reader stopped early, as a bounded client does.
            self.close_connection = True

    def handle_any(self):
        path, _, query = self.path.partition("?")
        served_before = self.__dict__.get("served", 0)
        self.served = served_before + 1
        self.count_connection(path)
        if not self.authorised(path):
            _, _, preview, _ = self.read_body()
            self.record(path, preview)
            self.send_json(403, {"detail": "Invalid sidecar token"})
            return
        if path == "/health":
            status = int(BEHAVIOUR.get("health_status", 200))
            answer = {"status": "ok" if status < 300 else "unwell", "pid": os.getpid()}
            started_with = {k: v for k, v in os.environ.items() if k.startswith("TAGGER_")}
            if started_with:
                answer["environment"] = started_with
            self.send_json(status, answer)
            return
        if path == "/connections" and self.command == "GET":
            with STATS_LOCK:
                snapshot = dict(STATS, dropped=list(STATS["dropped"]), receiving=dict(STATS["receiving"]),
                                bodies=list(STATS["bodies"]))
            self.send_json(200, snapshot)
            return
        length, sha256, preview, complete = self.read_body()
        self.record(path, preview)
        if not complete:
            return
        if BEHAVIOUR.get("drop_reused_requests") and served_before > 0:
            with STATS_LOCK:
                STATS["dropped"].append(self.command)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if BEHAVIOUR.get("close_after_answer"):
            # Set before the answer: no Connection field says so.
            self.close_connection = True
        if path == "/reply-422":
            self.send_json(422, {"detail": "unprocessable"},
                           [("set-cookie", "session=secret"),
                            ("content-disposition", 'attachment; filename="reply.json"')])
            return
        if path == "/close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if path == "/events":
            self.stream_events(query)
            return
        if (path in ANSWERED_PATHS and self.command == "POST") or self.table_row(path, preview)[1] is not None:
            self.answer_from_table(path, preview)
            return
        if BEHAVIOUR.get("cast") and self.answer_as_cast(path, preview):
            return
        if whisper.answer(self, read_behaviour(), path, preview, count_cut_off):
            return
        if svp_streams.answer(self, read_behaviour(), path, preview):
            return
        if BEHAVIOUR.get("svp") and svp_sessions.answer(self, path, query, preview): return  # noqa: E701
        if BEHAVIOUR.get("svp") and self.answer_as_svp(path):
            return
        headers = [[name.lower(), value] for name, value in self.headers.items()]
        self.send_json(200, {
            "method": self.command,
            "path": path,
            "raw_target": self.path,
            "query": query,
            "headers": headers,
            "body_length": length,
            "body_sha256": sha256,
            "body": preview[:4096].decode("utf-8", "replace"),
        })

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def __getattr__(self, name):
        # Extension methods (any do_<METHOD>) go to the same handler.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


def count_cut_off():
    with STATS_LOCK:
        STATS["cut_off"] += 1


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def shutdown_request(self, request):
        super().shutdown_request(request)
        with STATS_LOCK:
            if request in COUNTED:
                COUNTED.discard(request)
                STATS["closed"] += 1


def print_lines():
    out = sys.stdout.buffer
    out.write(b"a" * 65536 + b"\n")
    out.write(b"b" * 70000 + b"\n")
    out.write(b"carriage return\r\n")
    out.flush()
    sys.stderr.write("on stderr\n")
    sys.stderr.flush()
    out.write(b"last line without newline")
    out.flush()


GRABBER = '''
import os, socket, sys, time
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", int(sys.argv[1])))
sock.listen(16)
os.write(int(sys.argv[2]), b"x")
while True:
    time.sleep(60)
'''


def hand_port_over(server, port):
    def on_sigterm(signum, frame):
        server.socket.close()
        ready, bound = os.pipe()
        grabber = subprocess.Popen([sys.executable, "-c", GRABBER, str(port), str(bound)], pass_fds=(bound,),
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        os.close(bound)
        os.read(ready, 1)
        with open("grabber.pid", "w", encoding="utf-8") as handle:
            handle.write(str(grabber.pid))
        os._exit(0)
    signal.signal(signal.SIGTERM, on_sigterm)


LISTENER_CLOSED = threading.Event()


def close_listener_on_sigusr1(server):
    def close():
        server.shutdown()
        server.socket.close()

    def on_sigusr1(signum, frame):
        # shutdown() waits for serve_forever, which runs in this very thread.
        LISTENER_CLOSED.set()
        threading.Thread(target=close, daemon=True).start()
    signal.signal(signal.SIGUSR1, on_sigusr1)


def main(argv):
    port = int(argv[argv.index("--port") + 1])
    host = argv[argv.index("--host") + 1] if "--host" in argv else "127.0.0.1"
    # A slow start: the add-on reads `starting` this long.
    time.sleep(int(BEHAVIOUR.get("start_delay_ms", 0)) / 1000.0)
    if "exit_code" in BEHAVIOUR:
        print("exiting with %d" % int(BEHAVIOUR["exit_code"]), flush=True)
        sys.exit(int(BEHAVIOUR["exit_code"]))
    if BEHAVIOUR.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if BEHAVIOUR.get("spawn_child"):
        child = subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL)
        with open("child.pid", "w", encoding="utf-8") as handle:
            handle.write(str(child.pid))
    server = Server((host, port), Handler)
    if BEHAVIOUR.get("hand_port_on_sigterm"):
        hand_port_over(server, port)
    if BEHAVIOUR.get("close_listener_on_sigusr1"):
        close_listener_on_sigusr1(server)
    print("fixture sidecar listening on %s:%d" % (host, port), flush=True)
    if BEHAVIOUR.get("print_lines"):
        print_lines()
    server.serve_forever()
    while LISTENER_CLOSED.is_set():
        time.sleep(60)


if __name__ == "__main__":
    main(sys.argv)

"""The svp add-on's processing sessions, as the fixture sidecar plays them
(its `svp` mode; requests are recorded and the secret checked before they
get here).

A session plays its `file_path` as real fragmented MP4: a producer thread
runs ffmpeg once per generation (`-vf fps=<output_fps>`, H.264 with a key
frame every second, `-f hls -hls_segment_type fmp4`), then publishes the
init segment and one segment a second of output, in order, while the
session is running and its unacknowledged output stays within
`max_buffer_bytes` and `max_buffer_duration`. Files are named as the real
sidecar names them (`<generation>-init-<hex>.mp4`, `<generation>-<sequence>-
<hex>.m4s`) in `svp-sessions/<session_id>/` of the working directory.

Wire forms (protocol version 1): POST /svp/sessions takes an
OpenSessionRequest (protocol_version, generation, file_path, start_position,
graph {kind, revision, snapshot_path, snapshot_sha256}, max_buffer_bytes,
max_buffer_duration; no other member) and answers {protocol_version,
session_id, generation, state}. Per session: GET status {protocol_version,
session_id, generation, state, buffered_bytes, buffered_duration,
latest_event_sequence}; GET events?after=&limit= {protocol_version, events,
next_cursor}; POST pause/resume {protocol_version, generation}; POST seek
{protocol_version, expected_generation, generation, position}; GET
segments/<generation>/<filename> (video/mp4); DELETE segments/init
{protocol_version, generation}; DELETE segments {protocol_version,
generation, sequence}; DELETE ?expected_generation=&protocol_version= stops
it. Events carry protocol_version, event_sequence, session_id, generation,
type and the payload members (metadata, init_segment, segment,
buffered_bytes, buffered_duration, error_code, message, last_safe_position),
null unless the type carries them. Errors: 404/409/410/503 with `detail`
{code, message}; 422 with a list of validation errors.

fixture.json's `svp_sessions` object, read at each open: `output_fps`
(default 60); `terminal_error` {error_code, message, after_segments}: once
that many segments were published the session fails with that event;
`close` a list of paths whose requests get no answer (the connection is
closed).
When the graph's snapshot file exists its SHA-256 must match.
"""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid

PROTOCOL_VERSION = 1
HISTORY = 512
SHA256_HEX = re.compile(r"^[0-9a-f]{64}$")
MISSING = object()

SESSIONS = {}
SESSIONS_LOCK = threading.Lock()


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.detail = {"code": code, "message": message}


class Invalid(Exception):
    def __init__(self, errors):
        super().__init__("invalid")
        self.errors = errors


def behaviour():
    try:
        with open("fixture.json", "r", encoding="utf-8") as handle:
            return json.load(handle).get("svp_sessions", {})
    except (OSError, ValueError):
        return {}


# --- wire models -------------------------------------------------------------

def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    return (is_int(value) or isinstance(value, float)) and value == value and value not in (float("inf"),
                                                                                            float("-inf"))


def check_model(value, fields, where=()):
    """`fields`: name -> (rule, default or MISSING). Unknown members refused."""
    errors = []
    if not isinstance(value, dict):
        raise Invalid([{"loc": list(where) or ["body"], "msg": "Input should be an object", "type": "model_type"}])
    for name in value:
        if name not in fields:
            errors.append({"loc": list(where) + [name], "msg": "Extra inputs are not permitted",
                           "type": "extra_forbidden"})
    out = {}
    for name, (rule, default) in fields.items():
        if name not in value:
            if default is MISSING:
                errors.append({"loc": list(where) + [name], "msg": "Field required", "type": "missing"})
            else:
                out[name] = default
            continue
        try:
            out[name] = rule(value[name], list(where) + [name])
        except Invalid as invalid:
            errors.extend(invalid.errors)
    if errors:
        raise Invalid(errors)
    return out


def rule(test, message):
    def check(value, loc):
        if not test(value):
            raise Invalid([{"loc": loc, "msg": message, "type": "value_error"}])
        return value
    return check


VERSION = rule(lambda v: is_int(v) and v == PROTOCOL_VERSION, "protocol_version must be 1")
GENERATION = rule(lambda v: is_int(v) and v >= 1, "Input should be an integer >= 1")
SEQUENCE = rule(lambda v: is_int(v) and v >= 0, "Input should be an integer >= 0")
POSITION = rule(lambda v: is_number(v) and v >= 0, "Input should be a number >= 0")
POSITIVE_INT = rule(lambda v: is_int(v) and v > 0, "Input should be an integer > 0")
POSITIVE = rule(lambda v: is_number(v) and v > 0, "Input should be a number > 0")
TEXT = rule(lambda v: isinstance(v, str) and v != "", "Input should be a non-empty string")


def graph_rule(value, loc):
    return check_model(value, {
        "kind": (rule(lambda v: v == "manager_snapshot", "kind must be manager_snapshot"), MISSING),
        "revision": (GENERATION, MISSING),
        "snapshot_path": (TEXT, MISSING),
        "snapshot_sha256": (rule(lambda v: isinstance(v, str) and SHA256_HEX.match(v) is not None,
                                 "snapshot_sha256 must be 64 lowercase hexadecimal digits"), MISSING),
    }, loc)


OPEN = {
    "protocol_version": (VERSION, MISSING),
    "generation": (GENERATION, MISSING),
    "file_path": (TEXT, MISSING),
    "start_position": (POSITION, 0.0),
    "graph": (graph_rule, MISSING),
    "max_buffer_bytes": (POSITIVE_INT, 134217728),
    "max_buffer_duration": (POSITIVE, 30.0),
}
COMMAND = {"protocol_version": (VERSION, MISSING), "generation": (GENERATION, MISSING)}
ACKNOWLEDGEMENT = dict(COMMAND, sequence=(SEQUENCE, MISSING))
SEEK = {"protocol_version": (VERSION, MISSING), "expected_generation": (GENERATION, MISSING),
        "generation": (GENERATION, MISSING), "position": (POSITION, MISSING)}


def parse_body(body, fields):
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise Invalid([{"loc": ["body"], "msg": "JSON decode error: %s" % error, "type": "json_invalid"}])
    return check_model(value, fields, ("body",))


# --- media -------------------------------------------------------------------

def tool(name):
    return shutil.which(name) or "/usr/bin/" + name


def probe(file_path):
    try:
        output = subprocess.run([tool("ffprobe"), "-v", "error", "-print_format", "json", "-show_streams",
                                 "-show_format", file_path], capture_output=True, timeout=30, check=True).stdout
        facts = json.loads(output)
    except (OSError, subprocess.SubprocessError, ValueError):
        return None
    video = next((s for s in facts.get("streams", []) if s.get("codec_type") == "video"), None)
    if video is None:
        return None
    num, _, den = video.get("avg_frame_rate", "0/1").partition("/")
    try:
        rate = float(num) / float(den or 1)
        duration = float(facts.get("format", {}).get("duration", 0))
    except (ValueError, ZeroDivisionError):
        return None
    if rate <= 0 or duration <= 0 or not video.get("width") or not video.get("height"):
        return None
    audio = any(s.get("codec_type") == "audio" for s in facts.get("streams", []))
    return {"duration": duration, "width": int(video["width"]), "height": int(video["height"]),
            "rate": rate, "audio": audio}


def encode(file_path, start, output_fps, audio, folder):
    """The init segment's path and the segments' (path, duration), in order."""
    command = [tool("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y"]
    if start > 0:
        command += ["-ss", "%.6f" % start]
    command += ["-i", file_path, "-map", "0:v:0"]
    if audio:
        command += ["-map", "0:a:0", "-c:a", "aac", "-b:a", "128k"]
    command += ["-vf", "fps=%d" % output_fps, "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high",
                "-level:v", "5.2", "-pix_fmt", "yuv420p", "-g", str(output_fps), "-keyint_min", str(output_fps),
                "-sc_threshold", "0", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                "-hls_segment_filename", os.path.join(folder, "part_%d.m4s"), os.path.join(folder, "out.m3u8")]
    subprocess.run(command, capture_output=True, timeout=120, check=True)
    segments, duration = [], None
    with open(os.path.join(folder, "out.m3u8"), "r", encoding="utf-8") as handle:
        for line in handle:
            line = line.strip()
            if line.startswith("#EXTINF:"):
                duration = float(line[len("#EXTINF:"):].split(",")[0])
            elif line and not line.startswith("#") and duration is not None:
                segments.append((os.path.join(folder, line), duration))
                duration = None
    return os.path.join(folder, "init.mp4"), segments


# --- sessions ----------------------------------------------------------------

class Session:
    def __init__(self, request, metadata, source):
        self.lock = threading.RLock()
        self.session_id = uuid.uuid4().hex
        self.file_path = request["file_path"]
        self.generation = request["generation"]
        self.start_position = float(request["start_position"])
        self.max_bytes = request["max_buffer_bytes"]
        self.max_duration = float(request["max_buffer_duration"])
        self.metadata = metadata
        self.source = source
        self.state = "running"
        self.folder = os.path.join(os.getcwd(), "svp-sessions", self.session_id)
        os.makedirs(self.folder)
        self.retained = []  # descriptors: {"kind": "init"|"media", ...}
        self.events = []
        self.next_event = 0
        self.acknowledged_end = self.start_position
        self.emit("metadata", metadata=metadata)

    # Everything below runs under self.lock.
    def emit(self, kind, **payload):
        event = {"protocol_version": PROTOCOL_VERSION, "event_sequence": self.next_event,
                 "session_id": self.session_id, "generation": self.generation, "type": kind,
                 "metadata": None, "init_segment": None, "segment": None, "buffered_bytes": None,
                 "buffered_duration": None, "error_code": None, "message": None, "last_safe_position": None}
        event.update(payload)
        self.next_event += 1
        self.events.append(event)
        del self.events[:-HISTORY]

    def buffered(self):
        size = sum(item["byte_length"] for item in self.retained)
        duration = sum(item["duration"] for item in self.retained if item["kind"] == "media")
        return size, duration

    def emit_buffer_state(self):
        size, duration = self.buffered()
        self.emit("buffer_state", buffered_bytes=size, buffered_duration=duration)

    def fits(self, size, duration):
        held_bytes, held_duration = self.buffered()
        return held_bytes + size <= self.max_bytes and held_duration + duration <= self.max_duration + 1e-9

    def status(self):
        size, duration = self.buffered()
        return {"protocol_version": PROTOCOL_VERSION, "session_id": self.session_id, "generation": self.generation,
                "state": self.state, "buffered_bytes": size, "buffered_duration": duration,
                "latest_event_sequence": self.next_event - 1}

    def require_generation(self, generation):
        if generation != self.generation:
            raise Refusal(409, "generation_conflict", "generation %d does not own session generation %d"
                          % (generation, self.generation))

    def require_state(self, *states):
        if self.state not in states:
            raise Refusal(409, "invalid_state", "session is %s" % self.state)

    def drop_files(self):
        for item in self.retained:
            try:
                os.remove(os.path.join(self.folder, item["filename"]))
            except OSError:
                pass
        self.retained = []

    def fail(self, code, message):
        if self.state in ("failed", "stopped", "ended"):
            return
        self.state = "failed"
        self.emit("terminal_error", error_code=code, message=message, last_safe_position=self.acknowledged_end)
        self.drop_files()

    def stop(self):
        if self.state != "stopped":
            self.state = "stopped"
            self.retained = []
            self.emit("stopped")
        shutil.rmtree(self.folder, ignore_errors=True)


def produce(session, generation):
    """One generation's output, published in order while there is room."""
    with session.lock:
        start = session.start_position
    scratch = tempfile.mkdtemp(prefix="quillmarsh-fmp4-")
    wanted = behaviour()
    failing = wanted.get("terminal_error")
    try:
        try:
            init, segments = encode(session.file_path, start, int(session.metadata["output_fps"]),
                                    session.source["audio"], scratch)
        except (OSError, subprocess.SubprocessError, ValueError) as error:
            with session.lock:
                if session.generation == generation:
                    session.fail("fmp4_pipeline_failed", "ffmpeg failed: %s" % error)
            return
        items = [("init", init, 0.0)] + [("media", path, duration) for path, duration in segments]
        sequence, source_start = 0, start
        for kind, path, duration in items:
            size = os.path.getsize(path)
            while True:
                with session.lock:
                    if session.generation != generation or session.state not in ("running", "paused"):
                        return
                    if session.state == "running" and session.fits(size, duration):
                        break
                time.sleep(0.02)
            with session.lock:
                if kind == "init":
                    name = "%d-init-%s.mp4" % (generation, uuid.uuid4().hex)
                    shutil.move(path, os.path.join(session.folder, name))
                    descriptor = {"generation": generation, "byte_length": size, "filename": name}
                    session.retained.append(dict(descriptor, kind="init", duration=0.0))
                    session.emit("init_ready", init_segment=descriptor)
                else:
                    name = "%d-%d-%s.m4s" % (generation, sequence, uuid.uuid4().hex)
                    shutil.move(path, os.path.join(session.folder, name))
                    descriptor = {"generation": generation, "sequence": sequence, "source_start": source_start,
                                  "duration": duration, "byte_length": size, "filename": name,
                                  "independent": True, "av_drift_ms": 0.0}
                    session.retained.append(dict(descriptor, kind="media"))
                    session.emit("segment_ready", segment=descriptor)
                    sequence += 1
                    source_start += duration
                session.emit_buffer_state()
                if failing and kind == "media" and sequence >= int(failing.get("after_segments", 0)):
                    session.fail(failing.get("error_code", "fmp4_pipeline_failed"),
                                 failing.get("message", "fixture pipeline failure"))
                    return
        with session.lock:
            if session.generation == generation and session.state in ("running", "paused"):
                if failing:
                    session.fail(failing.get("error_code", "fmp4_pipeline_failed"),
                                 failing.get("message", "fixture pipeline failure"))
                else:
                    session.state = "ended"
                    session.emit("ended")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def start_producer(session, generation):
    threading.Thread(target=produce, args=(session, generation), daemon=True,
                     name="svp-fmp4-" + session.session_id).start()


def find(session_id):
    with SESSIONS_LOCK:
        session = SESSIONS.get(session_id)
    if session is None:
        raise Refusal(404, "session_not_found", "processing session not found")
    return session


def open_session(body):
    request = parse_body(body, OPEN)
    graph = request["graph"]
    if os.path.isfile(graph["snapshot_path"]):
        with open(graph["snapshot_path"], "rb") as handle:
            if hashlib.sha256(handle.read()).hexdigest() != graph["snapshot_sha256"]:
                raise Refusal(503, "processor_unavailable", "SVP Manager snapshot hash does not match")
    source = probe(request["file_path"])
    if source is None:
        raise Refusal(503, "processor_unavailable", "Source metadata is unavailable for SVP processing")
    if request["start_position"] > source["duration"]:
        return 500, {"detail": "initial position exceeds source duration"}
    output_fps = float(behaviour().get("output_fps", 60))
    codecs = "avc1.640034, mp4a.40.2" if source["audio"] else "avc1.640034"
    metadata = {"source_duration": source["duration"], "width": source["width"], "height": source["height"],
                "source_fps": source["rate"], "output_fps": output_fps,
                "mime_type": 'video/mp4; codecs="%s"' % codecs,
                "initial_source_position": float(request["start_position"]), "max_av_drift_ms": 50.0,
                "seekable": True}
    session = Session(request, metadata, source)
    with SESSIONS_LOCK:
        SESSIONS[session.session_id] = session
    start_producer(session, session.generation)
    return 200, {"protocol_version": PROTOCOL_VERSION, "session_id": session.session_id,
                 "generation": session.generation, "state": session.state}


def query_int(arguments, name, default, low, high=None):
    values = arguments.get(name)
    if not values:
        if default is MISSING:
            raise Invalid([{"loc": ["query", name], "msg": "Field required", "type": "missing"}])
        return default
    try:
        value = int(values[0])
    except ValueError:
        raise Invalid([{"loc": ["query", name], "msg": "Input should be a valid integer", "type": "int_parsing"}])
    if value < low or (high is not None and value > high):
        raise Invalid([{"loc": ["query", name], "msg": "Input is out of range", "type": "value_error"}])
    return value


def per_session(method, parts, query, body):
    session = find(parts[0])
    rest = parts[1:]
    arguments = urllib.parse.parse_qs(query)
    if method == "GET" and not rest:
        with session.lock:
            return 200, session.status()
    if method == "GET" and rest == ["events"]:
        after = query_int(arguments, "after", -1, -1)
        limit = query_int(arguments, "limit", 128, 1, 256)
        with session.lock:
            if session.events and after < session.events[0]["event_sequence"] - 1:
                raise Refusal(410, "cursor_expired", "event cursor is older than retained history")
            events = [e for e in session.events if e["event_sequence"] > after][:limit]
            cursor = events[-1]["event_sequence"] if events else after
            return 200, {"protocol_version": PROTOCOL_VERSION, "events": events, "next_cursor": cursor}
    if method == "POST" and rest in (["pause"], ["resume"]):
        command = parse_body(body, COMMAND)
        with session.lock:
            session.require_generation(command["generation"])
            if rest == ["pause"] and session.state != "paused":
                session.require_state("running")
                session.state = "paused"
                session.emit("paused")
            elif rest == ["resume"] and session.state != "running":
                session.require_state("paused")
                session.state = "running"
                session.emit("resumed")
            return 200, session.status()
    if method == "POST" and rest == ["seek"]:
        command = parse_body(body, SEEK)
        if command["generation"] <= command["expected_generation"]:
            raise Invalid([{"loc": ["body", "generation"], "msg": "seek generation must increase",
                            "type": "value_error"}])
        with session.lock:
            session.require_generation(command["expected_generation"])
            session.require_state("running", "paused")
            if command["position"] > session.metadata["source_duration"]:
                return 500, {"detail": "seek position exceeds source duration"}
            session.drop_files()
            session.generation = command["generation"]
            session.start_position = float(command["position"])
            session.emit_buffer_state()
            start_producer(session, session.generation)
            return 200, session.status()
    if method == "GET" and len(rest) == 3 and rest[0] == "segments":
        with session.lock:
            item = next((i for i in session.retained if i["filename"] == rest[2]), None)
            if str(session.generation) != rest[1] or item is None:
                raise Refusal(409, "invalid_state", "segment is not retained by this session")
            with open(os.path.join(session.folder, item["filename"]), "rb") as handle:
                return 200, handle.read()
    if method == "DELETE" and rest in (["segments", "init"], ["segments"]):
        command = parse_body(body, COMMAND if rest == ["segments", "init"] else ACKNOWLEDGEMENT)
        with session.lock:
            session.require_generation(command["generation"])
            if rest == ["segments", "init"]:
                gone = [i for i in session.retained if i["kind"] == "init"]
            else:
                gone = [i for i in session.retained if i["kind"] == "media" and i["sequence"] == command["sequence"]]
            for item in gone:
                session.retained.remove(item)
                try:
                    os.remove(os.path.join(session.folder, item["filename"]))
                except OSError:
                    pass
                if item["kind"] == "media":
                    session.acknowledged_end = max(session.acknowledged_end,
                                                   item["source_start"] + item["duration"])
            if gone:
                session.emit_buffer_state()
            return 200, session.status()
    if method == "DELETE" and not rest:
        expected = query_int(arguments, "expected_generation", MISSING, 1)
        if query_int(arguments, "protocol_version", PROTOCOL_VERSION, -(1 << 62)) != PROTOCOL_VERSION:
            raise Refusal(422, "invalid_protocol_version", "unsupported protocol version")
        with session.lock:
            session.require_generation(expected)
            session.stop()
            status = session.status()
        with SESSIONS_LOCK:
            SESSIONS.pop(session.session_id, None)
        return 200, status
    return 405 if rest in ([], ["events"], ["pause"], ["resume"], ["seek"]) else 404, {"detail": "Not Found"}


def route(method, path, query, body):
    parts = path[len("/svp/sessions"):].strip("/").split("/") if path != "/svp/sessions" else []
    try:
        if not parts:
            if method == "POST":
                return open_session(body)
            return 405, {"detail": "Method Not Allowed"}
        return per_session(method, parts, query, body)
    except Refusal as refusal:
        return refusal.status, {"detail": refusal.detail}
    except Invalid as invalid:
        return 422, {"detail": invalid.errors}


def answer(handler, path, query, body):
    """Answers a request of the session API; False for any other path."""
    if path != "/svp/sessions" and not path.startswith("/svp/sessions/"):
        return False
    if path in behaviour().get("close", []):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return True
    status, value = route(handler.command, path, query, body)
    if isinstance(value, bytes):
        handler.send_response(status)
        handler.send_header("content-type", "video/mp4")
        handler.send_header("content-length", str(len(value)))
        handler.end_headers()
        if handler.command == "HEAD":
            return True
        try:
            handler.wfile.write(value)
        except (BrokenPipeError, ConnectionResetError):
            handler.close_connection = True
        return True
    handler.send_json(status, value)
    return True

"""The Whisper subtitles add-on's interface, for fixture.json's `whisper`
object (`{}` gives the defaults; read again at every request, so a test may
change it while the sidecar runs):

  cues              [{"start": s, "end": s, "text": t}, ...] written in turn
                    (default: 0.5-1.5 "First cue", 1.5-2.5 "Second cue",
                    2.5-3.5 "Third cue")
  cue_interval_ms   the pause before each cue (default 300)
  language          the language the generation reports (default "ja")
  cached            a generate answers `cached` and `completed` true and
                    the whole file exists at once
  start_paused      nothing is written until POST /whisper/_advance
  status_sequence   answers of GET /whisper/status/<any id>, one a request,
                    the last repeated: {"status": int (default 200),
                    "json": value} or {"status": int, "text": "..."}
  hold_open_ms      an event stream stays open this long after its last
                    event
  hold_until_client_leaves  an event stream stays open after its last
                    event, writing ": keepalive" every 200 ms without an
                    event (also before the last) until a write fails; that
                    counts in GET /connections `cut_off`
  events_stamped    every event carries "sent_ns", the time.time_ns() at
                    which it was written
  close             names among "generate", "stop", "vtt", "status",
                    "events": such requests are closed without an answer

Routes (rows of `answers` for these paths come first):
  POST /whisper/generate  {"cached", "completed", "cue_format": "vtt",
                    "cue_path", "source_type": "whisper", "stream_id"} and a
                    generation named by the body's `stream_id`, which writes
                    <add-on folder>/whisper-out/<id>.vtt ("WEBVTT", an empty
                    line, then one block per cue) and sends, after each cue,
                    {"type": "cue", ...} and {"type": "progress", ...}, then
                    {"type": "completed", ...} at the end
  POST /whisper/_advance  (paused generations) writes the next cue of the
                    body's `stream_id` (absent: of every unfinished paused
                    generation) with its events, and the completion after
                    the last; answers {"written": cues written so far by the
                    last generation advanced}
  POST /whisper/stop  {"message": "All streams stopped", "success": true};
                    every unfinished generation ends with {"type":
                    "stopped"} (its state becomes "failed", error
                    "Generation stopped")
  GET /whisper/vtt/<id>/subtitles.vtt  the file so far (text/vtt); 404
                    {"detail": "VTT not found"}
  GET /whisper/status/<id>  the generation's state; 404 {"detail":
                    "Stream not found"}
  GET /whisper/events/<id>  one "data: <json>" block per event as it is
                    sent (events sent before the client came are not
                    replayed; a generation that already ended gives its
                    last event once); the stream ends after completed,
                    error or stopped; 404 {"detail": "Stream not found"}
"""
import json
import os
import socket
import threading
import time

CHANGED = threading.Condition()
GENERATIONS = {}
STATUS_AT = [0]
OUT_DIR = "whisper-out"
KEEPALIVE_SECONDS = 0.2
DEFAULT_CUES = [
    {"start": 0.5, "end": 1.5, "text": "First cue"},
    {"start": 1.5, "end": 2.5, "text": "Second cue"},
    {"start": 2.5, "end": 3.5, "text": "Third cue"},
]
ENDING_EVENTS = ("completed", "error", "stopped")


def cue_time(seconds):
    millis = int(round(float(seconds) * 1000))
    hours, millis = divmod(millis, 3600000)
    minutes, millis = divmod(millis, 60000)
    return "%02d:%02d:%06.3f" % (hours, minutes, millis / 1000.0)


def cue_block(cue):
    return "%s --> %s\n%s\n\n" % (cue_time(cue["start"]), cue_time(cue["end"]), cue["text"])


class Generation:
    def __init__(self, stream_id, settings):
        self.stream_id = stream_id
        self.cue_path = os.path.abspath(os.path.join(OUT_DIR, stream_id + ".vtt"))
        self.cues = list(settings.get("cues", DEFAULT_CUES))
        self.interval = int(settings.get("cue_interval_ms", 300)) / 1000.0
        self.language = settings.get("language", "ja")
        self.written = 0
        self.state = "pending"
        self.error = None
        # Every event sent, in order; a client reads on from where it came.
        self.events = []
        self.ended = False

    # All below run under CHANGED.
    def send(self, event):
        self.events.append(event)
        if event["type"] in ENDING_EVENTS:
            self.ended = True
        CHANGED.notify_all()

    def write_next(self):
        if self.ended or self.written >= len(self.cues):
            return
        cue = self.cues[self.written]
        with open(self.cue_path, "a", encoding="utf-8") as handle:
            handle.write(cue_block(cue))
        self.written += 1
        self.state = "generating"
        self.send({"type": "cue", "stream_id": self.stream_id, "start": cue["start"], "end": cue["end"],
                   "text": cue["text"]})
        self.send({"type": "progress", "stream_id": self.stream_id,
                   "progress": round(100.0 * self.written / len(self.cues), 1)})
        if self.written == len(self.cues):
            self.complete()

    def complete(self):
        self.state = "completed"
        self.send({"type": "completed", "stream_id": self.stream_id, "cached": False, "cue_path": self.cue_path,
                   "cue_format": "vtt", "source_type": "whisper", "language": self.language})

    def stop(self):
        if self.ended:
            return
        self.state = "failed"
        self.error = "Generation stopped"
        self.send({"type": "stopped", "stream_id": self.stream_id})

    def status(self):
        return {"cue_format": "vtt", "cue_path": self.cue_path, "error": self.error, "language": self.language,
                "progress": 100.0 if self.state == "completed" else None, "source_type": "whisper",
                "state": self.state, "stream_id": self.stream_id}


def run(generation):
    while True:
        time.sleep(generation.interval)
        with CHANGED:
            if generation.ended:
                return
            generation.write_next()
            if generation.ended:
                return


def parse(preview):
    try:
        value = json.loads(preview.decode("utf-8") or "{}")
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def generate(handler, settings, preview):
    body = parse(preview)
    stream_id = body.get("stream_id")
    if not isinstance(stream_id, str) or not stream_id:
        stream_id = "fixture-%d" % time.time_ns()
    generation = Generation(stream_id, settings)
    os.makedirs(OUT_DIR, exist_ok=True)
    cached = bool(settings.get("cached"))
    with open(generation.cue_path, "w", encoding="utf-8") as handle:
        handle.write("WEBVTT\n\n")
        if cached:
            handle.write("".join(cue_block(cue) for cue in generation.cues))
    with CHANGED:
        GENERATIONS[stream_id] = generation
        if cached:
            generation.written = len(generation.cues)
            generation.complete()
            generation.events[-1]["cached"] = True
    if not cached and not settings.get("start_paused"):
        with CHANGED:
            generation.state = "generating"
        threading.Thread(target=run, args=(generation,), daemon=True).start()
    handler.send_json(200, {"cached": cached, "completed": cached, "cue_format": "vtt",
                            "cue_path": generation.cue_path, "source_type": "whisper", "stream_id": stream_id})


def advance(handler, preview):
    wanted = parse(preview).get("stream_id")
    written = 0
    with CHANGED:
        for stream_id, generation in GENERATIONS.items():
            if wanted is not None and stream_id != wanted:
                continue
            if generation.ended:
                continue
            generation.write_next()
            written = generation.written
    handler.send_json(200, {"written": written})


def stop(handler):
    with CHANGED:
        for generation in GENERATIONS.values():
            generation.stop()
    handler.send_json(200, {"message": "All streams stopped", "success": True})


def find(stream_id):
    with CHANGED:
        return GENERATIONS.get(stream_id)


def vtt(handler, stream_id):
    generation = find(stream_id)
    if generation is None:
        handler.send_json(404, {"detail": "VTT not found"})
        return
    with CHANGED, open(generation.cue_path, "rb") as handle:
        payload = handle.read()
    handler.send_response(200)
    handler.send_header("content-type", "text/vtt")
    handler.send_header("content-length", str(len(payload)))
    handler.send_header("cache-control", "no-cache, no-store, must-revalidate")
    handler.send_header("access-control-allow-origin", "*")
    handler.end_headers()
    handler.wfile.write(payload)


def status(handler, settings, stream_id):
    sequence = settings.get("status_sequence")
    if sequence:
        with CHANGED:
            at = STATUS_AT[0]
            STATUS_AT[0] = at + 1
        row = sequence[min(at, len(sequence) - 1)]
        code = int(row.get("status", 200))
        if "text" in row:
            payload = row["text"].encode("utf-8")
            handler.send_response(code)
            handler.send_header("content-type", "text/plain; charset=utf-8")
            handler.send_header("content-length", str(len(payload)))
            handler.end_headers()
            handler.wfile.write(payload)
        else:
            handler.send_json(code, row.get("json"))
        return
    generation = find(stream_id)
    if generation is None:
        handler.send_json(404, {"detail": "Stream not found"})
        return
    with CHANGED:
        answer = generation.status()
    handler.send_json(200, answer)


def write_chunk(handler, data):
    handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
    handler.wfile.flush()


def events(handler, settings, stream_id, stats):
    generation = find(stream_id)
    if generation is None:
        handler.send_json(404, {"detail": "Stream not found"})
        return
    stamped = bool(settings.get("events_stamped"))
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("cache-control", "no-cache")
    handler.send_header("access-control-allow-origin", "*")
    handler.send_header("transfer-encoding", "chunked")
    handler.end_headers()
    handler.wfile.flush()
    with CHANGED:
        at = len(generation.events)
        if generation.ended:
            at -= 1
    holding = bool(settings.get("hold_until_client_leaves"))
    try:
        while True:
            with CHANGED:
                # A held stream notices a client that left by the keep-alive
                # write failing, also while no event comes.
                if at >= len(generation.events):
                    CHANGED.wait(KEEPALIVE_SECONDS if holding else None)
                event = dict(generation.events[at]) if at < len(generation.events) else None
            if event is None:
                if holding:
                    write_chunk(handler, b": keepalive\n\n")
                continue
            at += 1
            if stamped:
                event["sent_ns"] = time.time_ns()
            write_chunk(handler, b"data: " + json.dumps(event).encode("utf-8") + b"\n\n")
            if event["type"] in ENDING_EVENTS:
                break
        if holding:
            while True:
                time.sleep(KEEPALIVE_SECONDS)
                write_chunk(handler, b": keepalive\n\n")
        time.sleep(int(settings.get("hold_open_ms", 0)) / 1000.0)
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        handler.close_connection = True
        stats()


def answer(handler, behaviour, path, preview, stats):
    """True when the request was one of the add-on's; `stats` counts a cut-off
    event stream."""
    settings = behaviour.get("whisper")
    if not isinstance(settings, dict):
        return False
    method = handler.command
    name = path.split("/")[2] if path.startswith("/whisper/") else ""
    if name in settings.get("close", []):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return True
    if method == "POST" and path == "/whisper/generate":
        generate(handler, settings, preview)
    elif method == "POST" and path == "/whisper/_advance":
        advance(handler, preview)
    elif method == "POST" and path == "/whisper/stop":
        stop(handler)
    elif method == "GET" and path.startswith("/whisper/vtt/") and path.endswith("/subtitles.vtt"):
        vtt(handler, path[len("/whisper/vtt/"):-len("/subtitles.vtt")])
    elif method == "GET" and path.startswith("/whisper/status/"):
        status(handler, settings, path[len("/whisper/status/"):])
    elif method == "GET" and path.startswith("/whisper/events/"):
        events(handler, settings, path[len("/whisper/events/"):], stats)
    else:
        return False
    return True

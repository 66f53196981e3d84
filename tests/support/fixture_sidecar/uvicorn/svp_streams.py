"""The svp add-on's stream interface as the player's routes speak it, for
fixture.json's `svp_wire` object (read again at every request, so a test
may change it while the sidecar runs):

  play_delay_ms  wait this long before a play answers (after its
                 transition was taken)
  hang           names among "play", "stop", "stream": such requests get
                 no answer at all
  close          names among "play", "stop", "stream": such requests are
                 closed without an answer
  play_extra     members laid over a play's answer ({"skipped": true,
                 "reason": ...} answers without a stream; {"nvof_fallback":
                 true, "fallback_reason": ...})
  hls_source     a video file: each play makes a real 60 fps HLS of it from
                 `start_position` with ffmpeg (-vf fps=60), served as
                 stream.m3u8 (a master playlist with FRAME-RATE=60.000)
                 naming media.m3u8 and its segment_NNN.ts files
  files          {name: {"content_type", "text", "status"}}: files every
                 stream id serves (a content type may hold any byte)

The sidecar keeps the transition epoch: a play whose `transition_id` is
below the highest one seen gets 409 {"detail": "SVP start was
superseded"}; such a stop gets 200 with `superseded` true. A stop ends
every stream (their files then answer 404). Without `hls_source` a stream
serves stream.m3u8 naming segment_000.ts, and segment_000.ts (2048 bytes
of video/mp2t). Rows of `answers` for these paths come first.
"""
import json
import os
import socket
import subprocess
import threading
import time

LOCK = threading.Lock()
STATE = {"epoch": 0, "streams": {}, "made": 0}
HANG_SECONDS = 600
STREAMS_DIR = "svp_streams"
FALLBACK_PLAYLIST = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                     "#EXTINF:2.0,\nsegment_000.ts\n#EXT-X-ENDLIST\n")
CONTENT_TYPES = {".m3u8": "application/vnd.apple.mpegurl", ".ts": "video/mp2t"}


def transition_of(body):
    value = body.get("transition_id") if isinstance(body, dict) else None
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def parse(preview):
    try:
        return json.loads(preview.decode("utf-8") or "{}")
    except ValueError:
        return None


def refuse_or_stall(handler, wire, name):
    """True when the request was left unanswered, as `hang` or `close` ask."""
    if name in wire.get("close", []):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return True
    if name in wire.get("hang", []):
        time.sleep(HANG_SECONDS)
        handler.close_connection = True
        return True
    return False


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height:format=duration", "-of", "json", path],
                         capture_output=True, check=True, timeout=60, stdin=subprocess.DEVNULL).stdout
    facts = json.loads(out)
    stream = facts.get("streams", [{}])[0]
    return float(facts.get("format", {}).get("duration", 0)), stream.get("width", 0), stream.get("height", 0)


def make_hls(source, start, folder):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", str(start),
                    "-i", source, "-vf", "fps=60", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-g", "120", "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                    "-hls_playlist_type", "vod", "-hls_segment_filename", os.path.join(folder, "segment_%03d.ts"),
                    os.path.join(folder, "media.m3u8")],
                   check=True, timeout=120, stdin=subprocess.DEVNULL, capture_output=True)


def play(handler, wire, body):
    transition = transition_of(body)
    with LOCK:
        if transition is not None and transition < STATE["epoch"]:
            handler.send_json(409, {"detail": "SVP start was superseded"})
            return
        if transition is not None:
            STATE["epoch"] = transition
        STATE["made"] += 1
        stream_id = "stream-%d" % STATE["made"]
    if refuse_or_stall(handler, wire, "play"):
        return
    time.sleep(int(wire.get("play_delay_ms", 0)) / 1000.0)
    extra = wire.get("play_extra", {})
    source = wire.get("hls_source")
    folder = None
    duration, width, height = 12.0, 64, 48
    if source and not extra.get("skipped"):
        folder = os.path.abspath(os.path.join(STREAMS_DIR, stream_id))
        start = float(body.get("start_position") or 0)
        make_hls(source, start, folder)
        # The whole source's length, as the real add-on reports it (the
        # player adds the stream's start to its clock).
        duration, width, height = probe(source)
        with open(os.path.join(folder, "stream.m3u8"), "w", encoding="utf-8") as handle:
            handle.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=%dx%d,"
                         "FRAME-RATE=60.000\nmedia.m3u8\n" % (width, height))
    answer = {"success": True, "duration": duration, "source_resolution": {"width": width, "height": height}}
    if extra.get("skipped"):
        answer["message"] = "Interpolation not needed"
    else:
        answer.update({"stream_id": stream_id, "stream_url": "/svp/stream/%s/stream.m3u8" % stream_id,
                       "message": "SVP stream started"})
        with LOCK:
            STATE["streams"][stream_id] = folder
    answer.update(extra)
    handler.send_json(200, answer)


def stop(handler, wire, body):
    transition = transition_of(body)
    with LOCK:
        if transition is not None and transition < STATE["epoch"]:
            handler.send_json(200, {"success": True, "superseded": True,
                                    "message": "A newer SVP transition already owns the streams"})
            return
        if transition is not None:
            STATE["epoch"] = transition
        STATE["streams"].clear()
    if refuse_or_stall(handler, wire, "stop"):
        return
    handler.send_json(200, {"success": True, "message": "All SVP streams stopped"})


def send_file(handler, status, content_type, payload):
    handler.send_response(status)
    handler.send_header("content-type", content_type)
    handler.send_header("content-length", str(len(payload)))
    handler.end_headers()
    handler.wfile.write(payload)


def stream_file(handler, wire, path):
    segments = path.split("/")
    if len(segments) != 5:
        handler.send_json(404, {"detail": "File not found"})
        return
    stream_id, name = segments[3], segments[4]
    if refuse_or_stall(handler, wire, "stream"):
        return
    given = wire.get("files", {}).get(name)
    if given is not None:
        send_file(handler, int(given.get("status", 200)), given.get("content_type", "application/octet-stream"),
                  given.get("text", "").encode("utf-8"))
        return
    with LOCK:
        known = stream_id in STATE["streams"]
        folder = STATE["streams"].get(stream_id)
    if not known:
        handler.send_json(404, {"detail": "Stream not found"})
        return
    if folder is None:
        if name == "stream.m3u8":
            send_file(handler, 200, CONTENT_TYPES[".m3u8"], FALLBACK_PLAYLIST.encode("utf-8"))
        elif name == "segment_000.ts":
            send_file(handler, 200, CONTENT_TYPES[".ts"], bytes(range(256)) * 8)
        else:
            handler.send_json(404, {"detail": "File not found"})
        return
    file_path = os.path.join(folder, name)
    if "/" in name or name in (".", "..") or not os.path.isfile(file_path):
        handler.send_json(404, {"detail": "File not found"})
        return
    with open(file_path, "rb") as handle:
        payload = handle.read()
    send_file(handler, 200, CONTENT_TYPES.get(os.path.splitext(name)[1], "application/octet-stream"), payload)


def answer(handler, behaviour, path, preview):
    """Answers the request when it belongs to the stream interface."""
    wire = behaviour.get("svp_wire")
    if not isinstance(wire, dict):
        return False
    if path == "/svp/play" and handler.command == "POST":
        body = parse(preview)
        if not isinstance(body, dict):
            handler.send_json(422, {"detail": "Expected a JSON object"})
        else:
            play(handler, wire, body)
        return True
    if path == "/svp/stop" and handler.command == "POST":
        body = parse(preview)
        stop(handler, wire, body if isinstance(body, dict) else {})
        return True
    if path.startswith("/svp/stream/") and handler.command == "GET":
        stream_file(handler, wire, path)
        return True
    return False

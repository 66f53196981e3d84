"""SVP processing sessions: a 60 s 1280x720 30 fps clip raised to 60 fps, against the bare pipeline.

The sidecar runs in its own uvicorn process with the vspipe stand-in (QUILLMARSH_VSPIPE) and the fake SVPflow
plugins; the graph, snapshotted into a private QUILLMARSH_SVP_SNAPSHOT_ROOT, loads the plugins and doubles the
rate as SVP Manager's graphs do (Super, Analyse, SmoothFps). A client opens the session and, polling the events,
fetches and acknowledges the init segment and every segment as it arrives, sampling the session's status on
every poll. The floor is the same three processes (the decoder, the vspipe stand-in on the same generated
script, the encoder) piped to /dev/null. Floor and session take turns, twice each; the figure is source
seconds per second, the session's mean against the floor's.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_support import SIDECARS, STANDINS, BenchFailure, Sidecar, use_test_helpers, wait_for

SECONDS = 60
SIZE = "1280x720"
FPS = 30
TARGET_FPS = 60
MAX_BUFFER_BYTES = 1024 * 1024
MAX_BUFFER_DURATION = 10.0
ROUNDS = 2
GOAL = 1.15
LIMIT = 600.0
POLL_INTERVAL = 0.02


def manager_graph(plugins: Path) -> bytes:
    """A graph as SVP Manager writes them, loading the plugins by path and doubling the frame rate."""
    return "\n".join([
        f"core.std.LoadPlugin({str(plugins / 'libsvpflow1.so')!r})",
        f"core.std.LoadPlugin({str(plugins / 'libsvpflow2.so')!r})",
        'super_clip = core.svp1.Super(video_in, "{gpu:0}")',
        'vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], video_in, "{}")',
        'smooth = core.svp2.SmoothFps(video_in, super_clip["clip"], super_clip["data"], vectors["clip"], '
        'vectors["data"], "{rate:{num:2,den:1}}")',
        "smooth.set_output()",
        "",
    ]).encode("utf-8")


def source_duration(clip: Path) -> float:
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", str(clip)],
                          check=True, stdout=subprocess.PIPE, timeout=60)
    return float(json.loads(done.stdout)["format"]["duration"])


def tool_env(work: Path) -> dict:
    """As few variables as the sidecar hands its tools."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "LANG": "C.UTF-8"}


def floor_run(clip: Path, script: Path, duration: float, work: Path) -> float:
    """The sidecar's three processes and command lines, the encoder writing to /dev/null."""
    ffmpeg = shutil.which("ffmpeg")
    decoder = [ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "0", "-i", str(clip), "-an", "-sn",
               "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
    graph = [str(STANDINS / "vapoursynth" / "vspipe.py"), "--requests", "1", "-c", "y4m", str(script), "-"]
    encoder = [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "yuv4mpegpipe", "-i", "-", "-i", str(clip),
               "-map", "0:v", "-map", "1:a?", "-t", f"{duration:.6f}", "-c:v", "libx264", "-preset", "ultrafast",
               "-tune", "zerolatency", "-profile:v", "high", "-level:v", "5.2", "-pix_fmt", "yuv420p",
               "-g", str(TARGET_FPS), "-keyint_min", str(TARGET_FPS), "-sc_threshold", "0", "-c:a", "aac",
               "-b:a", "192k", "-shortest", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
               "-f", "mp4", "-"]
    env = tool_env(work)
    with open(os.devnull, "wb") as sink, open(work / "floor-errors.txt", "w+b") as errors:
        started = time.perf_counter()
        first = subprocess.Popen(decoder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors, env=env)
        second = subprocess.Popen(graph, stdin=first.stdout, stdout=subprocess.PIPE, stderr=errors, env=env)
        first.stdout.close()
        third = subprocess.Popen(encoder, stdin=second.stdout, stdout=sink, stderr=errors, env=env)
        second.stdout.close()
        codes = [process.wait(LIMIT) for process in (third, second, first)]
        elapsed = time.perf_counter() - started
        if any(codes):
            errors.seek(0)
            tail = errors.read()[-1000:].decode(errors="replace")
            raise BenchFailure(f"the bare pipeline exited with {codes}: {tail}")
    return elapsed


class SessionClient:
    """One session followed as a player would, every file fetched and acknowledged as soon as it is ready."""

    def __init__(self, sidecar: Sidecar):
        self.client = sidecar.client
        self.sidecar = sidecar
        self.max_bytes_seen = 0
        self.samples = 0
        self.segments = 0
        self.fetched_bytes = 0
        self.over_limit = []
        self.opens = []
        self.first_segments = []

    def _ok(self, answer, what: str):
        if answer.status_code != 200:
            raise BenchFailure(f"{what} answered {answer.status_code}: {answer.text[:500]}")
        return answer

    def _sample(self, buffered: int, where: str) -> None:
        self.samples += 1
        self.max_bytes_seen = max(self.max_bytes_seen, buffered)
        if buffered > MAX_BUFFER_BYTES:
            self.over_limit.append(f"{where}: {buffered}")

    def play(self, body: dict) -> float:
        started = time.perf_counter()
        opened = self._ok(self.client.post("/svp/sessions", json=body), "POST /svp/sessions").json()
        self.opens.append(time.perf_counter() - started)
        first_segment = True
        session = opened["session_id"]
        base = f"/svp/sessions/{session}"
        ack = {"protocol_version": 1, "generation": 1}
        cursor = -1
        try:
            while True:
                if time.perf_counter() - started > LIMIT:
                    raise BenchFailure(f"the session had not ended after {LIMIT:.0f} s")
                status = self._ok(self.client.get(base), "GET the session's status").json()
                self._sample(status["buffered_bytes"], "status")
                batch = self._ok(self.client.get(f"{base}/events", params={"after": cursor, "limit": 256}),
                                 "GET the session's events").json()
                for event in batch["events"]:
                    kind = event["type"]
                    if kind == "buffer_state":
                        self._sample(event["buffered_bytes"], "buffer_state event")
                    elif kind == "init_ready":
                        init = event["init_segment"]
                        data = self._ok(self.client.get(f"{base}/segments/1/{init['filename']}"), "the init")
                        self.fetched_bytes += len(data.content)
                        self._ok(self.client.request("DELETE", f"{base}/segments/init", json=ack),
                                 "acknowledging the init")
                    elif kind == "segment_ready":
                        segment = event["segment"]
                        data = self._ok(self.client.get(f"{base}/segments/1/{segment['filename']}"), "a segment")
                        self.fetched_bytes += len(data.content)
                        self.segments += 1
                        if first_segment:
                            self.first_segments.append(time.perf_counter() - started)
                            first_segment = False
                        self._ok(self.client.request("DELETE", f"{base}/segments",
                                                     json=dict(ack, sequence=segment["sequence"])),
                                 "acknowledging a segment")
                    elif kind == "ended":
                        return time.perf_counter() - started
                    elif kind in ("terminal_error", "stopped"):
                        raise BenchFailure(f"the session ended with {event}")
                cursor = batch["next_cursor"]
                if not batch["events"]:
                    self.sidecar.check_alive()
                    time.sleep(POLL_INTERVAL)
        finally:
            self.client.delete(base, params={"expected_generation": 1})


def run(work: Path) -> list:
    use_test_helpers("svp")
    import sessions_helpers
    import vapoursynth

    sys.path.insert(0, str(SIDECARS / "svp"))
    from manager_graph import generate_manager_snapshot_stdin_script, load_manager_snapshot

    work.mkdir(parents=True, exist_ok=True)
    clip = sessions_helpers.make_clip(work / "clip.mp4", seconds=SECONDS, fps=str(FPS), size=SIZE, audio=True)
    duration = source_duration(clip)
    plugins = Path(vapoursynth.write_plugins(work / "plugins"))
    root = sessions_helpers.private_root(work)
    path, digest = sessions_helpers.write_snapshot(root, manager_graph(plugins))

    width, height = (int(value) for value in SIZE.split("x"))
    frames = max(1, math.ceil(duration * FPS))
    script = work / "floor.vpy"
    script.write_text(generate_manager_snapshot_stdin_script(
        load_manager_snapshot(str(path), digest, 1, root.resolve()), width, height, FPS, 1, frames))

    body = {"protocol_version": 1, "generation": 1, "file_path": str(clip),
            "graph": sessions_helpers.graph_body(path, digest), "max_buffer_bytes": MAX_BUFFER_BYTES,
            "max_buffer_duration": MAX_BUFFER_DURATION}
    floors, sessions = [], []
    with Sidecar("svp", work, {"QUILLMARSH_SVP_SNAPSHOT_ROOT": root, "QUILLMARSH_SVP_PLUGIN_PATH": plugins,
                               "QUILLMARSH_VSPIPE": STANDINS / "vapoursynth" / "vspipe.py"}) as sidecar:
        player = SessionClient(sidecar)
        # The start-up tool checks run once, on a thread; they are left to finish first.
        wait_for(lambda: sidecar.client.get("/health").json().get("vspipe_available"), "the vspipe check")
        for _ in range(ROUNDS):
            floors.append(floor_run(clip, script, duration, work))
            sessions.append(player.play(body))
        sidecar.check_alive()

    floor_rate = duration / statistics.mean(floors)
    session_rate = duration / statistics.mean(sessions)
    ratio = floor_rate / session_rate
    met = ratio <= GOAL and not player.over_limit
    print(f"SVP sessions: a {SECONDS} s {SIZE} {FPS} fps clip to {TARGET_FPS} fps, {player.segments // ROUNDS} "
          f"segments a session fetched and acknowledged on arrival")
    print("  %-34s %10.2f s/s  floor %10.2f s/s  %5.2fx  (goal %.2fx) %s" % (
        "source seconds per second", session_rate, floor_rate, ratio, GOAL, "ok" if ratio <= GOAL else "MISSED"))
    print("  %-34s %s against %s" % ("runs (s)", ", ".join("%.2f" % s for s in sessions),
                                     ", ".join("%.2f" % f for f in floors)))
    print("  %-34s %s s; the first segment fetched after %s s" % (
        "POST /svp/sessions answered after", ", ".join("%.2f" % t for t in player.opens),
        ", ".join("%.2f" % t for t in player.first_segments)))
    print("  %-34s %10.1f MiB of %.1f MiB at most, %d samples %s" % (
        "buffered_bytes", player.max_bytes_seen / 2 ** 20, MAX_BUFFER_BYTES / 2 ** 20, player.samples,
        "ok" if not player.over_limit else "MISSED"), flush=True)
    missed = []
    if ratio > GOAL:
        missed.append(f"SVP sessions: {session_rate:.2f} source s/s, {ratio:.2f}x slower than the floor's "
                      f"{floor_rate:.2f} (goal {GOAL}x)")
    if player.over_limit:
        missed.append(f"SVP sessions: buffered_bytes above {MAX_BUFFER_BYTES}: {player.over_limit[:5]}")
    return [] if met else missed

"""Whisper Subtitles: a 10-minute clip turned into cues, against ffmpeg decoding the same audio once.

The sidecar runs in its own uvicorn process with the faster-whisper stand-in and the "tiny" model placed by hand
in its data folder; the clip is the tests' tone clip (a sine rising every 10 s) at 10 minutes. The clock starts
as POST /whisper/generate is sent; the events are read from GET /whisper/events as they come. The floors are
ffmpeg decoding the whole audio to 16 kHz mono WAV once, and the sidecar's own extraction of its first chunk
(the same command line), each the median of three runs.

No event is kept for a late subscriber, and the stand-in model loads at once, so the events could begin before
the subscription: the stand-in is told to take LOAD_DELAY for its model, and the wait between the answer to the
POST and the "started" event (the model load) is taken out of both figures.
"""

from __future__ import annotations

import json
import shutil
import statistics
import subprocess
import time
import uuid
from pathlib import Path

from bench_support import BenchFailure, Sidecar, ratio_line, use_test_helpers

SECONDS = 600
CHUNK_SECONDS = 30
GOAL_COMPLETED = 1.5
FIRST_CUE_ALLOWANCE = 1.0
FLOOR_RUNS = 3
LIMIT = 600.0
LOAD_DELAY = 1.0


def timed_decode(command: list) -> float:
    started = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=LIMIT)
    elapsed = time.perf_counter() - started
    if done.returncode != 0 or len(done.stdout) < 100:
        raise BenchFailure(f"{' '.join(command)} failed: {done.stderr.decode(errors='replace')[-500:]}")
    return elapsed


def median_of(command: list) -> float:
    return statistics.median(timed_decode(command) for _ in range(FLOOR_RUNS))


def run(work: Path) -> list:
    use_test_helpers("whisper-subtitles")
    import whisper_support

    folder = work / "W"
    folder.mkdir(parents=True)
    clip = whisper_support.make_tone_clip(folder / "clip.mp4", seconds=SECONDS)
    data = work / "whisper-data"
    model = data / "models" / "whisper" / "tiny"
    model.mkdir(parents=True)
    (model / "model.bin").write_bytes(b"stand-in weights")

    ffmpeg = shutil.which("ffmpeg")
    whole = median_of([ffmpeg, "-y", "-i", str(clip), "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1",
                       "-f", "wav", "pipe:1"])
    # The sidecar's own command line for its first chunk.
    chunk = median_of([ffmpeg, "-y", "-ss", "0.000", "-i", str(clip), "-t", f"{CHUNK_SECONDS:.3f}", "-vn",
                       "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "wav", "pipe:1"])

    stream_id = str(uuid.uuid4())
    body = {"file_path": str(clip), "stream_id": stream_id, "language": "en", "task": "transcribe",
            "config": {"model_size": "tiny", "chunk_duration": CHUNK_SECONDS}}
    kinds, first_cue, completed, loading, progress, finished = [], None, None, None, [], {}
    with Sidecar("whisper-subtitles", work, {"QUILLMARSH_DATA_DIR": data,
                                              "QUILLMARSH_STANDIN_WHISPER_LOAD_DELAY": LOAD_DELAY}) as sidecar:
        started = time.perf_counter()
        answer = sidecar.client.post("/whisper/generate", json=body)
        answered = time.perf_counter()
        if answer.status_code != 200 or answer.json().get("completed") is not False:
            raise BenchFailure(f"POST /whisper/generate answered {answer.status_code}: {answer.text[:500]}")
        with sidecar.client.stream("GET", f"/whisper/events/{stream_id}", timeout=LIMIT) as events:
            if events.status_code != 200:
                raise BenchFailure(f"GET /whisper/events answered {events.status_code}")
            for line in events.iter_lines():
                line = line.rstrip("\r\n")
                if not line.startswith("data: "):
                    continue
                event = json.loads(line[len("data: "):])
                kinds.append(event["type"])
                if event["type"] == "started":
                    loading = time.perf_counter() - answered
                elif loading is None:
                    raise BenchFailure(f"the events were subscribed too late to be timed (first seen: {kinds})")
                elif event["type"] == "progress":
                    progress.append(time.perf_counter())
                elif event["type"] == "cue" and first_cue is None:
                    first_cue = time.perf_counter() - started - loading
                elif event["type"] == "completed":
                    completed = time.perf_counter() - started - loading
                    finished = event
                    break
                elif event["type"] in ("error", "stopped"):
                    raise BenchFailure(f"the stream ended with {event}")
        sidecar.check_alive()

    expected_chunks = -(-SECONDS // CHUNK_SECONDS)
    if first_cue is None or completed is None or finished.get("chunks_processed") != expected_chunks:
        raise BenchFailure(f"expected cues and {expected_chunks} chunks, got {finished}")
    cues = kinds.count("cue")

    print(f"Whisper Subtitles: a {SECONDS // 60}-minute tone clip, {CHUNK_SECONDS} s chunks, {cues} cues "
          f"(the stand-in's model load, {loading * 1000:.0f} ms, taken out)")
    done_line, done_met = ratio_line("to \"completed\"", completed * 1000, whole * 1000, GOAL_COMPLETED)
    first_goal = chunk + FIRST_CUE_ALLOWANCE
    first_met = first_cue <= first_goal
    print(done_line)
    print("  %-34s %10.1f ms  one chunk's extraction %.1f ms + %.0f s = %.1f ms %s" % (
        "to the first \"cue\"", first_cue * 1000, chunk * 1000, FIRST_CUE_ALLOWANCE, first_goal * 1000,
        "ok" if first_met else "MISSED"))
    between = [later - earlier for earlier, later in zip(progress, progress[1:])]
    print("  POST answered in %.1f ms; a chunk every %.1f ms (median) after the first, against %.1f ms for one "
          "chunk's extraction alone" % ((answered - started) * 1000, statistics.median(between) * 1000, chunk * 1000),
          flush=True)
    missed = []
    if not done_met:
        missed.append(f"Whisper Subtitles: completed after {completed:.2f} s, {completed / whole:.2f}x the "
                      f"{whole:.2f} s of one decode (goal {GOAL_COMPLETED}x)")
    if not first_met:
        missed.append(f"Whisper Subtitles: the first cue after {first_cue:.2f} s, beyond {first_goal:.2f} s")
    return missed

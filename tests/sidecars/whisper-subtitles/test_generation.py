"""End to end on real ffmpeg and ffprobe: chunking, cues, caching beside the video, the event stream, stop."""

from __future__ import annotations

import json
import os
import shutil
import threading
import uuid

import pytest

import faster_whisper
from whisper_support import process_gone, recording_tools, sleeping_ffmpeg, tone_at, wait_for, write_script

ACCEPTANCE_BODY = {"language": "en", "task": "transcribe", "config": {"model_size": "tiny"}}


def hold_model_load_until_subscribed(app_module, monkeypatch, stream_id):
    """The events request is opened right after the answer; the model load waits for it so no event is missed."""
    real_load = app_module.load_model

    def load(*args):
        wait_for(lambda: stream_id in app_module._active_streams
                 and app_module._active_streams[stream_id].subscribers, "the events subscriber")
        return real_load(*args)

    monkeypatch.setattr(app_module, "load_model", load)


def listing(folder):
    return sorted(os.listdir(folder))


def test_generates_caches_and_then_answers_from_the_cache(sidecar, app_module, clip, tmp_path, monkeypatch):
    tool_log = tmp_path / "tools.log"
    tool_log.touch()
    monkeypatch.setenv("PATH", str(recording_tools(tmp_path / "bin", tool_log)) + os.pathsep + os.environ["PATH"])
    monkeypatch.setattr(faster_whisper, "LOAD_DELAY", 1.0)
    stream_id = str(uuid.uuid4())
    hold_model_load_until_subscribed(app_module, monkeypatch, stream_id)

    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "stream_id": stream_id,
                                                             "image_id": 7, **ACCEPTANCE_BODY})
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert body["stream_id"] == stream_id
    assert (body["cached"], body["completed"]) == (False, False)
    assert (body["cue_format"], body["source_type"]) == ("vtt", "whisper")
    temp_vtt = body["cue_path"]
    assert os.path.basename(os.path.dirname(temp_vtt)).startswith("whisper_")

    events = sidecar.events(stream_id)
    kinds = [event["type"] for event in events]
    assert kinds[0] == "started" and kinds[-1] == "completed" and "cue" in kinds
    assert list(events[0]) == ["type", "stream_id", "duration"]
    assert events[0]["duration"] == pytest.approx(65.0, abs=0.1)

    cues = [event for event in events if event["type"] == "cue"]
    assert [cue["text"] for cue in cues] == [f"tone {tone_at(window)} Hz" for window in range(7)]
    assert [(cue["start"], cue["end"]) for cue in cues[:6]] == [(10.0 * w, 10.0 * w + 10) for w in range(6)]
    assert list(cues[0]) == ["type", "stream_id", "start", "end", "text"]

    progress = [event for event in events if event["type"] == "progress"]
    assert [event["chunk"] for event in progress] == [0, 1, 2]
    assert [event["processed_time"] for event in progress][:2] == [30.0, 60.0]
    assert progress[-1]["progress"] == 100.0 and progress[0]["progress"] == round(30 / events[0]["duration"] * 100, 1)
    assert list(progress[0]) == ["type", "stream_id", "chunk", "progress", "processed_time", "total_time"]

    cached_vtt = clip.parent / "clip.en.vtt"
    assert events[-1] == {"type": "completed", "stream_id": stream_id, "chunks_processed": 3, "cached": True,
                          "cue_path": str(cached_vtt), "cue_format": "vtt", "source_type": "whisper"}
    text = cached_vtt.read_text(encoding="utf-8")
    assert text.startswith("WEBVTT\n\n")
    assert f"00:00:30.000 --> 00:00:40.000\ntone {tone_at(3)} Hz\n\n" in text
    assert text == open(temp_vtt, encoding="utf-8").read()
    assert json.loads((clip.parent / "clip.en.vtt.quillmarsh.json").read_text()) == {
        "source_type": "whisper", "cue_format": "vtt", "language": "en", "task": "transcribe", "model_size": "tiny"}
    assert listing(clip.parent) == ["clip.en.vtt", "clip.en.vtt.quillmarsh.json", "clip.mp4"]

    loads = [call for call in faster_whisper.calls if call["call"] == "load"]
    assert loads == [{"call": "load", "model_size_or_path": os.path.join(os.environ["QUILLMARSH_DATA_DIR"], "models",
                                                                         "whisper", "tiny"),
                      "device": "cpu", "compute_type": "int8"}]
    runs = [call for call in faster_whisper.calls if call["call"] == "transcribe"]
    assert len(runs) == 3
    assert {(r["language"], r["task"], r["beam_size"], r["vad_filter"], tuple(r["suppress_tokens"])) for r in runs} \
        == {("en", "transcribe", 8, True, (-1,))}

    status = sidecar.client.get(f"/whisper/status/{stream_id}").json()
    assert status == {"stream_id": stream_id, "state": "completed", "error": None, "cue_path": str(cached_vtt),
                      "cue_format": "vtt", "source_type": "whisper", "language": "en", "progress": 100.0}
    served = sidecar.client.get(f"/whisper/vtt/{stream_id}/subtitles.vtt")
    assert served.status_code == 200 and served.text == text
    assert served.headers["content-type"].startswith("text/vtt")
    assert served.headers["cache-control"] == "no-cache, no-store, must-revalidate"
    assert served.headers["access-control-allow-origin"] == "*"
    health = sidecar.client.get("/health").json()
    assert health == {"status": "ok", "cuda_available": False, "model_loaded": True}

    tools_before = tool_log.read_text()
    assert "ffprobe" in tools_before and "ffmpeg" in tools_before
    again = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), **ACCEPTANCE_BODY})
    assert again.status_code == 200, again.text
    second = again.json()
    assert (second["cached"], second["completed"], second["cue_path"]) == (True, True, str(cached_vtt))
    assert second["stream_id"] not in ("", stream_id) and uuid.UUID(second["stream_id"])
    assert tool_log.read_text() == tools_before  # answered from the cache alone: neither tool ran
    assert sidecar.client.get(f"/whisper/status/{second['stream_id']}").json()["state"] == "completed"

    before_parent = listing(clip.parent.parent)
    refused = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "language": "../x",
                                                             "task": "transcribe"})
    assert (refused.status_code, refused.json()) == (422, {"detail": "Invalid language"})
    assert listing(clip.parent) == ["clip.en.vtt", "clip.en.vtt.quillmarsh.json", "clip.mp4"]
    assert listing(clip.parent.parent) == before_parent

    assert sidecar.client.post("/whisper/stop").json() == {"success": True, "message": "All streams stopped"}
    assert not os.path.exists(os.path.dirname(temp_vtt))
    assert cached_vtt.exists()  # stopping never removes the cache


def test_later_start_numbers_cues_from_the_file_start_and_caches_nothing(sidecar, app_module, clip, monkeypatch):
    hold_model_load_until_subscribed(app_module, monkeypatch, "late")
    answer = sidecar.client.post("/whisper/generate", json={
        "file_path": str(clip), "stream_id": "late", "start_position": 0,
        "config": {"model_size": "tiny", "language": "en", "task": "translate", "start_position": 40}})
    assert answer.status_code == 200, answer.text
    events = sidecar.events("late")
    assert sidecar.client.get("/whisper/status/late").json()["state"] == "completed"
    text = open(answer.json()["cue_path"], encoding="utf-8").read()
    assert f"00:00:40.000 --> 00:00:50.000\ntone {tone_at(4)} Hz" in text
    assert "00:00:30.000" not in text
    assert sorted(os.listdir(clip.parent)) == ["clip.mp4"]
    assert events[-1]["type"] == "completed" and events[-1]["chunks_processed"] == 1
    assert events[-1]["cue_path"] == answer.json()["cue_path"]


def test_a_file_without_audio_fails_to_start_and_stays_registered(sidecar, media):
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(media["silent"]), "stream_id": "mute",
                                                             "config": {"model_size": "tiny"}})
    assert (answer.status_code, answer.json()) == (500, {"detail": "No audio stream found in video"})
    status = sidecar.client.get("/whisper/status/mute").json()
    assert (status["state"], status["error"], status["progress"]) == ("failed", "No audio stream found in video",
                                                                      None)
    assert faster_whisper.calls == []
    sidecar.client.post("/whisper/stop")
    assert sidecar.client.get("/whisper/status/mute").status_code == 404


@pytest.mark.parametrize("case, expected", [
    ("no pin", "Whisper model not available: no pinned download for small"),
    ("missing package", "faster-whisper not installed: "),
    ("load failure", "CUDA driver version is insufficient"),
    ("no audio out", "Failed to extract audio"),
    ("zero chunk length", "Invalid chunk_duration: 0"),
])
def test_problems_end_the_stream_with_an_error_event(sidecar, app_module, clip, tmp_path, monkeypatch, case,
                                                     expected):
    config = {"model_size": "small" if case == "no pin" else "tiny"}
    if case == "missing package":
        monkeypatch.setitem(__import__("sys").modules, "faster_whisper", None)
    if case == "load failure":
        monkeypatch.setattr(faster_whisper, "LOAD_ERROR", "CUDA driver version is insufficient")
    if case == "no audio out":
        (tmp_path / "bin").mkdir()
        write_script(tmp_path / "bin" / "ffmpeg", "#!/bin/sh\nexit 1\n")
        monkeypatch.setenv("PATH", str(tmp_path / "bin") + os.pathsep + os.environ["PATH"])
    if case == "zero chunk length":
        config["chunk_duration"] = 0
    hold_model_load_until_subscribed(app_module, monkeypatch, "broken")
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "stream_id": "broken",
                                                             "language": "en", "config": config})
    assert answer.status_code == 200, answer.text
    events = sidecar.events("broken")
    assert [event["type"] for event in events] == (["started", "error"] if case in ("no audio out",
                                                                                    "zero chunk length")
                                                   else ["error"])
    events = events[-1:]
    assert events[0]["error"].startswith(expected)
    status = sidecar.client.get("/whisper/status/broken").json()
    assert (status["state"], status["error"]) == ("failed", events[0]["error"])
    assert sorted(os.listdir(clip.parent)) == ["clip.mp4"]


def test_stop_kills_the_running_ffmpeg_and_forgets_the_stream(sidecar, app_module, clip, tmp_path, monkeypatch):
    pid_file = tmp_path / "ffmpeg.pid"
    monkeypatch.setenv("PATH", str(sleeping_ffmpeg(tmp_path / "bin", pid_file)) + os.pathsep + os.environ["PATH"])
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "stream_id": "long",
                                                             "language": "en", "config": {"model_size": "tiny"}})
    assert answer.status_code == 200, answer.text
    temp_dir = os.path.dirname(answer.json()["cue_path"])

    received = []
    subscribed = threading.Event()
    reader = threading.Thread(target=lambda: received.extend(sidecar.events("long", on_open=subscribed.set)))
    reader.start()
    assert subscribed.wait(60)
    wait_for(pid_file.exists, "the chunk extraction to start")
    pid = int(pid_file.read_text())
    wait_for(lambda: app_module._active_streams["long"].subscribers, "the events subscriber")

    assert sidecar.client.post("/whisper/stop").json() == {"success": True, "message": "All streams stopped"}
    reader.join(60)
    assert not reader.is_alive()
    assert received[-1] == {"type": "stopped", "stream_id": "long"}
    assert process_gone(pid)
    assert not os.path.exists(temp_dir)
    assert sidecar.client.get("/whisper/status/long").json() == {"detail": "Stream not found"}
    assert sidecar.client.get("/whisper/events/long").status_code == 404
    assert sidecar.client.get("/whisper/vtt/long/subtitles.vtt").json() == {"detail": "VTT not found"}
    assert sorted(os.listdir(clip.parent)) == ["clip.mp4"]


def test_a_reused_stream_id_stops_the_stream_it_replaces(sidecar, app_module, clip, tmp_path, monkeypatch):
    pid_file = tmp_path / "ffmpeg.pid"
    monkeypatch.setenv("PATH", str(sleeping_ffmpeg(tmp_path / "bin", pid_file)) + os.pathsep + os.environ["PATH"])
    body = {"file_path": str(clip), "stream_id": "same", "language": "en", "config": {"model_size": "tiny"}}
    first = sidecar.client.post("/whisper/generate", json=body).json()
    old_dir = os.path.dirname(first["cue_path"])

    received = []
    subscribed = threading.Event()
    reader = threading.Thread(target=lambda: received.extend(sidecar.events("same", on_open=subscribed.set)))
    reader.start()
    assert subscribed.wait(60)
    wait_for(pid_file.exists, "the first chunk extraction")
    old_pid = int(pid_file.read_text())
    pid_file.unlink()
    wait_for(lambda: app_module._active_streams["same"].subscribers, "the events subscriber")

    second = sidecar.client.post("/whisper/generate", json=body)
    assert second.status_code == 200, second.text
    reader.join(60)
    assert received[-1] == {"type": "stopped", "stream_id": "same"}
    assert process_gone(old_pid)
    assert not os.path.exists(old_dir)
    new_dir = os.path.dirname(second.json()["cue_path"])
    assert new_dir != old_dir and os.path.isdir(new_dir)
    assert sidecar.client.get("/whisper/status/same").json()["state"] == "generating"


def test_a_late_subscriber_gets_only_keepalives(sidecar, app_module, clip, monkeypatch):
    monkeypatch.setattr(app_module, "KEEPALIVE_SECONDS", 0.05)
    cached = clip.parent / "clip.auto.vtt"
    cached.write_text("WEBVTT\n\n")
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "stream_id": "done",
                                                             "language": "", "task": "transcribe",
                                                             "config": {"language": None}})
    assert answer.json()["cached"] is True and answer.json()["cue_path"] == str(cached)
    lines = []
    with sidecar.client.stream("GET", "/whisper/events/done") as stream:
        assert stream.headers["cache-control"] == "no-cache"
        assert stream.headers["access-control-allow-origin"] == "*"
        for line in stream.iter_lines():
            lines.append(line.rstrip("\r\n"))  # older httpx keeps the line ends
            if lines.count(": keepalive") == 3:
                break
    assert [line for line in lines if line] == [": keepalive"] * 3


def duration_hiding_ffprobe(folder):
    """An ffprobe that knows no duration but answers every other question truly."""
    real = shutil.which("ffprobe")
    folder.mkdir(parents=True, exist_ok=True)
    return write_script(folder / "ffprobe", '#!/bin/sh\ncase "$*" in\n  *format=duration*) echo "N/A";;\n'
                                            f'  *) exec "{real}" "$@";;\nesac\n').parent


@pytest.mark.parametrize("case", ["caching off", "caching fails", "no duration"])
def test_completion_without_a_cache_or_a_duration(sidecar, app_module, clip, tmp_path, monkeypatch, caplog, case):
    config = {"model_size": "tiny", "cache_subtitles": case != "caching off"}
    if case == "caching fails":
        def refuse(*args, **kwargs):
            raise OSError("disk full")
        monkeypatch.setattr(app_module.shutil, "copy2", refuse)
    if case == "no duration":
        monkeypatch.setenv("PATH", str(duration_hiding_ffprobe(tmp_path / "bin")) + os.pathsep + os.environ["PATH"])
    hold_model_load_until_subscribed(app_module, monkeypatch, "plain")
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "stream_id": "plain",
                                                             "language": "en", "task": "translate",
                                                             "config": config})
    assert answer.status_code == 200, answer.text
    temp_vtt = answer.json()["cue_path"]
    events = sidecar.events("plain")
    progress = [event for event in events if event["type"] == "progress"]
    completed = events[-1]
    assert completed["type"] == "completed" and completed["chunks_processed"] == 3
    if case == "no duration":
        # Chunks go on until one yields no audio: the fourth, past the end, ends the loop.
        assert events[0]["duration"] == 0
        assert [(e["processed_time"], e["progress"], e["total_time"]) for e in progress] == [
            (30.0, 0, 0), (60.0, 0, 0), (90.0, 0, 0)]
        cached = clip.parent / "clip.en.translated.vtt"
        assert completed["cue_path"] == str(cached) and cached.exists()
        return
    assert completed["cached"] is (case != "caching off")  # repeats the setting
    assert completed["cue_path"] == temp_vtt
    assert os.listdir(clip.parent) == ["clip.mp4"]
    assert sidecar.client.get("/whisper/status/plain").json()["cue_path"] == temp_vtt
    assert "tone 900 Hz" in sidecar.client.get("/whisper/vtt/plain/subtitles.vtt").text
    if case == "caching fails":
        assert "Failed to cache VTT: disk full" in caplog.text


def test_a_subscriber_that_falls_behind_loses_events_without_holding_the_stream(app_module):
    import asyncio

    async def scenario():
        stream = app_module.WhisperSubtitleStream("s", "/v/clip.mp4", {})
        slow, fresh = asyncio.Queue(maxsize=1), asyncio.Queue(maxsize=5)
        stream.subscribers += [slow, fresh]
        for number in range(3):
            stream.send({"type": "cue", "number": number})
        return [slow.get_nowait() for _ in range(slow.qsize())], fresh.qsize()

    assert asyncio.run(scenario()) == ([{"type": "cue", "number": 0}], 3)


def test_leaving_the_interpreter_ends_ffmpeg_and_removes_the_folders(app_module, tmp_path):
    import subprocess
    import types
    sleeper = subprocess.Popen(["sleep", "600"])
    folder = tmp_path / "whisper_x"
    folder.mkdir()
    stream = app_module.WhisperSubtitleStream("s", "/v/clip.mp4", {})
    stream.temp_dir = str(folder)
    stream.process = types.SimpleNamespace(pid=sleeper.pid, returncode=None)
    app_module._active_streams["s"] = stream
    app_module._stop_streams_at_exit()
    assert sleeper.wait(60) != 0
    assert not folder.exists() and app_module._active_streams == {}


def test_a_relative_name_that_looks_like_an_option_stays_a_file(sidecar, app_module, clip, monkeypatch):
    odd = clip.parent / "-i"
    shutil.copy(clip, odd)
    monkeypatch.chdir(clip.parent)
    hold_model_load_until_subscribed(app_module, monkeypatch, "odd")
    answer = sidecar.client.post("/whisper/generate", json={"file_path": "-i", "stream_id": "odd", "language": "en",
                                                             "config": {"model_size": "tiny", "chunk_duration": 60}})
    assert answer.status_code == 200, answer.text
    events = sidecar.events("odd")
    assert events[-1]["type"] == "completed" and events[-1]["cue_path"] == str(clip.parent / "-i.en.translated.vtt")

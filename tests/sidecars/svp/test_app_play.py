"""POST /svp/play and /svp/stop, stream files, /health and the sidecar secret, with real ffmpeg and x264
around the vspipe stand-in."""

import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest
from fastapi.testclient import TestClient

import app
import vapoursynth
from sessions_helpers import ALLOW_LIST, concat_list, raw_h264, recorded_runs, recording_tool, words_before

FAKE_VSPIPE = str(Path(vapoursynth.__file__).with_name("vspipe.py"))
DEADLINE = 60.0


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clips")
    c30 = folder / "clip30.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=4",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                    "-c:a", "aac", "-shortest", str(c30)], check=True)
    c5994 = folder / "clip5994.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=60000/1001:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                    str(c5994)], check=True)
    text = folder / "notes.mp4"
    text.write_text("not a video\n")
    return {"30": str(c30), "59.94": str(c5994), "text": str(text)}


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """The real ffmpeg and ffprobe, the vspipe stand-in and fake plugins that record what they receive."""
    monkeypatch.setenv("QUILLMARSH_FFMPEG", shutil.which("ffmpeg"))
    monkeypatch.setenv("QUILLMARSH_FFPROBE", shutil.which("ffprobe"))
    monkeypatch.setenv("QUILLMARSH_VSPIPE", FAKE_VSPIPE)
    monkeypatch.delenv("QUILLMARSH_SIDECAR_TOKEN", raising=False)
    plugins = vapoursynth.write_plugins(tmp_path / "plugins", record=tmp_path / "record")
    monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", plugins)
    return tmp_path


@pytest.fixture
def client(tools):
    with TestClient(app.app) as c:
        yield c
        c.post("/svp/stop", json={})
    assert not app.streams


def recorded_calls(tmp_path, name):
    path = tmp_path / "record" / "vapoursynth.jsonl"
    lines = path.read_text().splitlines() if path.exists() else []
    return [json.loads(line) for line in lines if json.loads(line)["call"] == name]


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,r_frame_rate", "-of", "json", path], capture_output=True, check=True)
    return json.loads(done.stdout)["streams"][0]


def test_play_makes_a_60_fps_h264_stream_and_serves_its_files(client, clips, tools):
    r = client.post("/svp/play", json={"file_path": clips["30"], "target_fps": 60, "use_nvof": False})
    assert r.status_code == 200, r.text
    body = r.json()
    sid = body["stream_id"]
    assert len(sid) == 8 and int(sid, 16) >= 0
    assert list(body) == ["success", "stream_id", "stream_url", "duration", "source_resolution", "message"]
    assert body["success"] is True and body["message"] == "SVP stream started"
    assert body["stream_url"] == f"/svp/stream/{sid}/stream.m3u8"
    assert body["source_resolution"] == {"width": 160, "height": 120}
    assert body["duration"] == pytest.approx(4.0, abs=0.1)

    playlist = client.get(body["stream_url"])
    assert playlist.status_code == 200
    assert playlist.headers["content-type"].startswith("application/vnd.apple.mpegurl")
    assert playlist.headers["cache-control"] == "no-cache, no-store, must-revalidate"
    assert playlist.headers["access-control-allow-origin"] == "*"
    assert "segment_000.ts" in playlist.text and "#EXTINF" in playlist.text
    segment = client.get(f"/svp/stream/{sid}/segment_000.ts")
    assert segment.status_code == 200 and segment.headers["content-type"] == "video/mp2t"
    first = tools / "first.ts"
    first.write_bytes(segment.content)
    assert probe(str(first)) == {"codec_name": "h264", "r_frame_rate": "60/1"}
    script = client.get(f"/svp/stream/{sid}/svp_stdin.vpy")
    assert script.headers["content-type"] == "application/octet-stream"
    assert "SUPER_PARAMS = '{gpu:0," in script.text
    assert recorded_calls(tools, "svp2.SmoothFps")[0]["params"].startswith("{rate:{num:60,den:1,abs:true},")

    # nothing outside the stream's folder is served
    os.symlink("/etc/hostname", os.path.join(app.streams[sid].temp_dir, "escape.ts"))
    for name in ("%2E%2E", "escape.ts", "missing.ts"):
        r = client.get(f"/svp/stream/{sid}/{name}")
        assert (r.status_code, r.json()) == (404, {"detail": "File not found"}), name
    r = client.get("/svp/stream/0badf00d/stream.m3u8")
    assert (r.status_code, r.json()) == (404, {"detail": "Stream not found"})

    # the next play or stop removes the stream and its folder
    folder = app.streams[sid].temp_dir
    r = client.post("/svp/stop")
    assert r.json() == {"success": True, "message": "All SVP streams stopped"}
    assert not os.path.exists(folder)
    assert client.get(f"/svp/stream/{sid}/stream.m3u8").status_code == 404


def test_a_source_already_at_the_target_rate_is_not_interpolated(client, clips):
    r = client.post("/svp/play", json={"file_path": clips["59.94"], "target_fps": 60})
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["success", "skipped", "reason", "duration", "source_resolution", "message"]
    assert body["skipped"] is True and body["success"] is True
    assert body["reason"] == "Source fps (59.94) already near target (60fps)"
    assert body["message"] == "SVP stream not needed"
    assert not app.streams


def test_a_resolution_change_alone_runs_without_interpolation(client, clips, tools):
    r = client.post("/svp/play", json={"file_path": clips["59.94"], "target_fps": 60, "target_resolution": "480p"})
    assert r.status_code == 200, r.text
    sid = r.json()["stream_id"]
    script = client.get(f"/svp/stream/{sid}/svp_stdin.vpy").text
    assert "smooth = clip" in script and "LoadPlugin" not in script
    assert "WIDTH = 854" in script and "HEIGHT = 480" in script
    assert not recorded_calls(tools, "svp2.SmoothFps")


def test_nvof_failure_is_retried_once_on_the_cpu(client, clips, tools, monkeypatch):
    plugins = vapoursynth.write_plugins(tools / "gpu-broken", gpu_fails=True, record=tools / "record")
    monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", plugins)
    r = client.post("/svp/play", json={"file_path": clips["30"], "target_fps": 60})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["message"] == "SVP stream started with CPU fallback (NVOF unavailable or failed)"
    assert body["nvof_fallback"] is True
    assert body["fallback_reason"] == ("SVP NVIDIA Optical Flow/GPU renderer failed to initialize. "
                                       "vspipe error: Script evaluation failed:")
    assert list(body)[-2:] == ["nvof_fallback", "fallback_reason"]
    assert list(app.streams) == [body["stream_id"]]
    assert recorded_calls(tools, "svp2.SmoothFps_NVOF") and recorded_calls(tools, "svp2.SmoothFps")


def test_nvof_retry_failing_too_reports_both_errors(client, clips, tools, monkeypatch):
    plugins = vapoursynth.write_plugins(tools / "broken", no_nvof=True, smooth_error="frame cache exhausted")
    monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", plugins)
    r = client.post("/svp/play", json={"file_path": clips["30"], "target_fps": 60})
    assert r.status_code == 500, r.text
    detail = r.json()["detail"]
    first, _, second = detail.partition("\nCPU fallback also failed: ")
    assert first.startswith("vspipe error: ") and "NVOF unavailable: installed SVPflow has no SmoothFps_NVOF" in first
    assert second.startswith("vspipe error: ") and "frame cache exhausted" in second
    assert not app.streams


def test_a_vspipe_error_without_nvof_is_not_retried(client, clips, tools, monkeypatch):
    plugins = vapoursynth.write_plugins(tools / "broken", smooth_error="SVSmoothFps: NVOF runtime error",
                                        record=tools / "record")
    monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", plugins)
    r = client.post("/svp/play", json={"file_path": clips["30"], "use_nvof": False})
    assert r.status_code == 500
    assert "SVSmoothFps: NVOF runtime error" in r.json()["detail"]
    assert "CPU fallback" not in r.json()["detail"]
    assert len(recorded_calls(tools, "svp2.SmoothFps")) == 1


def test_a_vspipe_that_never_produces_times_out(client, clips, tools, monkeypatch):
    silent = executable(tools / "silent-vspipe", "#!/usr/bin/python3\nimport signal, sys\n"
                        "if '--version' in sys.argv:\n    print('VapourSynth')\n    sys.exit(0)\nsignal.pause()\n")
    monkeypatch.setenv("QUILLMARSH_VSPIPE", silent)
    monkeypatch.setattr(app, "READY_TIMEOUT", 1.0)
    r = client.post("/svp/play", json={"file_path": clips["30"], "use_nvof": False})
    assert (r.status_code, r.json()) == (504, {"detail": "SVP stream did not become ready"})
    assert not app.streams


@pytest.mark.parametrize("broken, message", [
    ({"vspipe", "ffmpeg", "plugins"}, "vspipe not available"),
    ({"ffmpeg", "plugins"}, "FFmpeg not available"),
    ({"plugins"}, "SVP plugins not found"),
])
def test_missing_tools_are_named_in_order(client, clips, tools, monkeypatch, broken, message):
    empty = tools / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    if "vspipe" in broken:
        monkeypatch.setenv("QUILLMARSH_VSPIPE", str(tools / "no-vspipe"))
    if "ffmpeg" in broken:
        monkeypatch.setenv("QUILLMARSH_FFMPEG", str(tools / "no-ffmpeg"))
    if "plugins" in broken:
        monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", str(tools / "no-plugins"))
        monkeypatch.setattr(app, "DEFAULT_PLUGIN_DIRS", (str(tools / "no-plugins"),))
    r = client.post("/svp/play", json={"file_path": clips["30"]})
    assert (r.status_code, r.json()) == (503, {"detail": message})


@pytest.mark.parametrize("body, status, detail", [
    ({"file_path": "/nowhere/clip.mkv"}, 404, "Video file not found"),
    (None, 500, "Failed to get video info"),
])
def test_missing_and_unreadable_sources(client, clips, body, status, detail):
    r = client.post("/svp/play", json=body or {"file_path": clips["text"]})
    assert (r.status_code, r.json()) == (status, {"detail": detail})


@pytest.mark.parametrize("content", [b"not json", b"{\"file_path\": ", b"[1, 2]"])
def test_a_play_body_that_is_not_a_json_object(client, content):
    r = client.post("/svp/play", content=content, headers={"content-type": "application/json"})
    assert (r.status_code, r.json()) == (422, {"detail": "Invalid SVP play request"})


@pytest.mark.parametrize("path", ["/svp/play", "/svp/stop"])
@pytest.mark.parametrize("value", [0, -3, "x", True, 1.5])
def test_bad_transition_ids(client, path, value):
    r = client.post(path, json={"file_path": "/nowhere.mkv", "transition_id": value})
    assert (r.status_code, r.json()) == (422, {"detail": "transition_id must be a positive integer"})


@pytest.mark.parametrize("body, field", [
    ({"file_path": "/v.mkv", "target_fps": "x"}, "target_fps"),
    ({"file_path": "/v.mkv", "use_nvof": "maybe"}, "use_nvof"),
    ({"file_path": "/v.mkv", "custom_smooth": "{algo:13}\")\nimport os"}, "custom_smooth"),
    ({"file_path": "/v.mkv", "custom_super": "{a};b"}, "custom_super"),
])
def test_invalid_fields_answer_the_validation_list(client, body, field):
    r = client.post("/svp/play", json=body)
    assert r.status_code == 422
    assert [e["loc"] for e in r.json()["detail"]] == [["body", field]]


def test_older_transitions_are_superseded(client):
    base = app._transition_epoch
    r = client.post("/svp/play", json={"file_path": "/nowhere.mkv", "transition_id": base + 5})
    assert r.status_code == 404
    r = client.post("/svp/play", json={"file_path": "/nowhere.mkv", "transition_id": base + 4})
    assert (r.status_code, r.json()) == (409, {"detail": "SVP start was superseded"})
    r = client.post("/svp/stop", json={"transition_id": base + 3})
    assert r.json() == {"success": True, "superseded": True,
                        "message": "A newer SVP transition already completed this cleanup"}
    r = client.post("/svp/stop", json={"transition_id": base + 5})  # an equal one still counts
    assert r.json() == {"success": True, "message": "All SVP streams stopped"}
    r = client.post("/svp/stop", content=b"not json")
    assert r.json() == {"success": True, "message": "All SVP streams stopped"}
    assert app._transition_epoch == base + 6


def test_a_newer_stop_supersedes_a_play_still_starting(client, clips, tools, monkeypatch):
    silent = executable(tools / "silent-vspipe", "#!/usr/bin/python3\nimport signal, sys\n"
                        "if '--version' in sys.argv:\n    print('VapourSynth')\n    sys.exit(0)\nsignal.pause()\n")
    monkeypatch.setenv("QUILLMARSH_VSPIPE", silent)
    base = app._transition_epoch
    answers = []
    play = threading.Thread(target=lambda: answers.append(client.post(
        "/svp/play", json={"file_path": clips["30"], "use_nvof": False, "transition_id": base + 5})))
    play.start()
    try:
        stream = wait_for(lambda: next((s for s in list(app.streams.values()) if s.task is not None), None),
                          "the play's pipeline")
        r = client.post("/svp/stop", json={"transition_id": base + 6})
        assert r.json() == {"success": True, "message": "All SVP streams stopped"}
    finally:
        play.join(timeout=DEADLINE)
    assert (answers[0].status_code, answers[0].json()) == (409, {"detail": "SVP start was superseded"})
    assert stream.stopped and not os.path.exists(stream.temp_dir) and not app.streams


def test_health_answers_at_once_and_reports_ready_after_its_checks(tools, monkeypatch):
    gate = tools / "open"
    gated = executable(tools / "gated-vspipe",
                       f"#!/bin/sh\nwhile [ ! -e '{gate}' ]; do sleep 0.05; done\nexec '{FAKE_VSPIPE}' \"$@\"\n")
    monkeypatch.setenv("QUILLMARSH_VSPIPE", gated)
    monkeypatch.setattr(app, "_vspipe_checks", {})
    monkeypatch.setattr(app, "_nvenc_checks", {})
    monkeypatch.setattr(app, "TOOL_CHECK_TIMEOUT", DEADLINE)
    with TestClient(app.app) as c:
        r = c.get("/health")
        assert r.status_code == 200
        assert r.json() == {"status": "degraded", "ready": False, "vapoursynth_available": True,
                            "vspipe_available": False, "svp_plugins_available": True, "nvenc_available": False}
        gate.touch()
        body = wait_for(lambda: (lambda b: b if b["ready"] else None)(c.get("/health").json()), "ready")
        assert body == {"status": "ok", "ready": True, "vapoursynth_available": True, "vspipe_available": True,
                        "svp_plugins_available": True, "nvenc_available": False}
        # the missing plugins are noticed on the next call
        monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", str(tools / "gone"))
        monkeypatch.setattr(app, "DEFAULT_PLUGIN_DIRS", ())
        body = c.get("/health").json()
        assert (body["status"], body["ready"], body["svp_plugins_available"]) == ("degraded", False, False)


@pytest.mark.parametrize("method, path, body", [
    ("POST", "/svp/stop", None),
    ("POST", "/svp/play", b"not json"),
    ("POST", "/svp/play", b'{"file_path": "/nowhere.mkv"}'),
    ("GET", "/svp/stream/0badf00d/stream.m3u8", None),
    ("GET", "/svp/sessions/abc", None),
])
def test_the_sidecar_secret(client, monkeypatch, method, path, body):
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", "s3cret")
    for headers in ({}, {"X-Quillmarsh-Sidecar-Token": "wrong"}, {"X-Quillmarsh-Sidecar-Token": "s3cret "}):
        r = client.request(method, path, content=body, headers=headers)
        assert (r.status_code, r.json()) == (403, {"detail": "Invalid sidecar token"}), headers
    assert client.get("/health").status_code == 200
    r = client.request(method, path, content=body, headers={"X-Quillmarsh-Sidecar-Token": "s3cret"})
    assert r.status_code != 403
    monkeypatch.delenv("QUILLMARSH_SIDECAR_TOKEN")
    assert client.request(method, path, content=body).status_code != 403


class RecordingService:
    def __init__(self):
        self.stops = 0

    def stop_all(self):
        self.stops += 1


def test_play_and_stop_end_every_processing_session_first(client, monkeypatch):
    service = RecordingService()
    monkeypatch.setattr(app, "processing_service", service)
    client.post("/svp/play", json={"file_path": "/nowhere.mkv"})
    assert service.stops == 1
    client.post("/svp/stop")
    assert service.stops == 2
    base = app._transition_epoch
    client.post("/svp/stop", json={"transition_id": base})  # superseded by nothing newer: still current
    assert service.stops == 3
    client.post("/svp/stop", json={"transition_id": base - 1})  # superseded: nothing is stopped
    assert service.stops == 3


def test_a_loud_source_is_attenuated_on_the_encoder(client, tools, caplog):
    loud = tools / "loud.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                    "-f", "lavfi", "-i", "aevalsrc=0.891*sin(440*2*PI*t):s=48000:d=2", "-c:v", "libx264",
                    "-preset", "ultrafast", "-c:a", "pcm_s16le", str(loud)], check=True)
    caplog.set_level("INFO", logger="svp")
    r = client.post("/svp/play", json={"file_path": str(loud), "target_fps": 50, "use_nvof": False})
    assert r.status_code == 200, r.text
    stream = app.streams[r.json()["stream_id"]]
    assert stream.audio_gain == pytest.approx(-1.0, abs=0.1)
    assert f"[SVP {stream.stream_id}] Audio peak attenuation: -1.0 dB" in caplog.text
    assert f"[SVP {stream.stream_id}] Starting pipeline" in caplog.text


# ---- which containers the tools may open the source with ----

@pytest.fixture
def recorded(tools, monkeypatch):
    """Every ffmpeg and ffprobe run of the sidecar, recorded before the real tool runs."""
    log = tools / "runs.jsonl"
    for name, variable in (("ffmpeg", "QUILLMARSH_FFMPEG"), ("ffprobe", "QUILLMARSH_FFPROBE")):
        monkeypatch.setenv(variable, recording_tool(tools / name, shutil.which(name), log))
    return log


def runs_on(log, path):
    return [run for run in recorded_runs(log) if str(path) in run]


def test_each_tool_run_on_the_source_names_the_container_its_probe_found(client, clips, recorded):
    r = client.post("/svp/play", json={"file_path": clips["30"], "target_fps": 60, "use_nvof": False})
    assert r.status_code == 200, r.text
    runs = runs_on(recorded, clips["30"])
    probes = [words_before(run, clips["30"]) for run in runs if run[0] == "ffprobe"]
    decodes = [words_before(run, clips["30"]) for run in runs if run[0] == "ffmpeg"]
    assert len(probes) == 2 and len(decodes) == 3  # video and audio probes; gain, decoder and encoder
    assert probes[0][-4:] == ALLOW_LIST
    assert all(words[-6:] == ALLOW_LIST + ["-f", "mov"] for words in probes[1:] + decodes)


@pytest.mark.parametrize("disguise", ["concat list", "bare H.264"])
def test_a_file_without_an_allowed_container_is_not_a_video(client, clips, tools, recorded, disguise):
    library = tools / "library"
    library.mkdir()
    if disguise == "concat list":
        private = library / "private"
        private.mkdir()
        shutil.copy(clips["30"], private / "secret.mp4")
        source = concat_list(library / "x.mkv", private / "secret.mp4")
    else:
        source = raw_h264(library / "x.mkv")
    r = client.post("/svp/play", json={"file_path": str(source), "target_fps": 60, "use_nvof": False})
    assert (r.status_code, r.json()) == (500, {"detail": "Not a video"})
    runs = runs_on(recorded, source)
    assert [run[0] for run in runs] == ["ffprobe"]
    assert words_before(runs[0], source)[-4:] == ALLOW_LIST
    assert not app.streams

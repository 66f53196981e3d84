"""Requests the sidecar answers at once: settings, names, refusals, the secret and health."""

from __future__ import annotations

import os
import sys
import tempfile

import pytest
from fastapi.testclient import TestClient

from whisper_support import fake_torch


@pytest.fixture
def client(app_module):
    return TestClient(app_module.app)


@pytest.mark.parametrize("seconds, text", [
    (0, "00:00:00.000"),
    (65.25, "00:01:05.250"),
    (3725.5, "01:02:05.500"),
    (59.9996, "00:01:00.000"),
    (359999.999, "99:59:59.999"),
    (360000, "100:00:00.000"),
    (-2.0, "00:00:00.000"),
])
def test_cue_times(app_module, seconds, text):
    assert app_module.format_cue_time(seconds) == text


@pytest.mark.parametrize("video, language, task, cached", [
    ("/v/clip.mp4", "en", "transcribe", "/v/clip.en.vtt"),
    ("/v/clip.mp4", "ja", "translate", "/v/clip.ja.translated.vtt"),
    ("/v/clip.mp4", None, "transcribe", "/v/clip.auto.vtt"),
    ("/v/clip.mp4", "", "translate", "/v/clip.auto.translated.vtt"),
    ("/v/clip.tar.mkv", "zh-Hant", "transcribe", "/v/clip.tar.zh-Hant.vtt"),
    ("/v/clip", "en", "transcribe", "/v/clip.en.vtt"),
    ("/v.d/clip", "en", "translate", "/v.d/clip.en.translated.vtt"),
    ("/v/.hidden", "de", "transcribe", "/v/.hidden.de.vtt"),
])
def test_cache_names(app_module, video, language, task, cached):
    assert app_module.cached_vtt_path(video, language, task) == cached


@pytest.mark.parametrize("body, expected", [
    ({}, {"language": "ja", "task": "translate", "model_size": "medium", "beam_size": 8, "device": "auto",
          "compute_type": "auto", "vad_filter": True, "suppress_nst": True, "cache_subtitles": True,
          "chunk_duration": 30, "start_position": 0.0}),
    ({"language": "en", "task": "transcribe", "start_position": 12.5,
      "config": {"language": "de", "task": "translate", "start_position": 60}},
     {"language": "en", "task": "transcribe", "start_position": 12.5}),
    ({"language": "", "start_position": 0, "config": {"language": "de", "start_position": 60}},
     {"language": "de", "start_position": 60}),
    ({"config": {"language": None, "vad_filter": False, "beam_size": 2, "model_size": "tiny", "device": "cpu",
                 "compute_type": "int8_float32", "suppress_nst": False, "cache_subtitles": False,
                 "chunk_duration": 10}},
     {"language": None, "vad_filter": False, "beam_size": 2, "model_size": "tiny", "device": "cpu",
      "compute_type": "int8_float32", "suppress_nst": False, "cache_subtitles": False, "chunk_duration": 10}),
])
def test_effective_settings(app_module, body, expected):
    settings = app_module.effective_settings(app_module.GenerateRequest(file_path="/v/clip.mp4", **body))
    assert {key: settings[key] for key in expected} == expected


@pytest.mark.parametrize("body, detail", [
    ({"language": "../x"}, "Invalid language"),
    ({"language": "en/../x"}, "Invalid language"),
    ({"config": {"language": "../x"}}, "Invalid language"),
    ({"config": {"language": "en/../x"}}, "Invalid language"),
    ({"language": "en\n"}, "Invalid language"),
    ({"language": "english"}, "Invalid language"),
    ({"config": {"language": 5}}, "Invalid language"),
    ({"task": "summarise"}, "Invalid task"),
    ({"config": {"task": "summarise"}}, "Invalid task"),
    ({"config": {"task": None}}, "Invalid task"),
])
def test_unsafe_language_or_task_is_refused_before_anything_happens(app_module, client, tmp_path, monkeypatch,
                                                                      body, detail):
    folder = tmp_path / "parent" / "W"
    folder.mkdir(parents=True)
    video = folder / "clip.mp4"
    video.write_bytes(b"not looked at")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.setenv("PATH", str(tmp_path / "no-tools"))  # any ffprobe or ffmpeg run would fail the test below

    answer = client.post("/whisper/generate", json={"file_path": str(video), "stream_id": "s", **body})
    assert (answer.status_code, answer.json()) == (422, {"detail": detail})
    assert os.listdir(folder) == ["clip.mp4"]
    assert sorted(os.listdir(folder.parent)) == ["W"]
    assert os.listdir(scratch) == []
    assert app_module._active_streams == {}


@pytest.mark.parametrize("body", [
    {},
    {"stream_id": "x"},
    {"file_path": "/v/clip.mp4", "start_position": "x"},
    {"file_path": 5},
    {"file_path": "/v/clip.mp4", "config": "tiny"},
])
def test_bodies_of_the_wrong_shape_are_refused(client, body):
    answer = client.post("/whisper/generate", json=body)
    assert answer.status_code == 422
    assert isinstance(answer.json()["detail"], list)


@pytest.mark.parametrize("method, path, detail", [
    ("POST", "/whisper/generate", "Video file not found"),
    ("GET", "/whisper/status/nope", "Stream not found"),
    ("GET", "/whisper/events/nope", "Stream not found"),
    ("GET", "/whisper/vtt/nope/subtitles.vtt", "VTT not found"),
])
def test_missing_things_answer_404(client, tmp_path, method, path, detail):
    answer = client.request(method, path, json={"file_path": str(tmp_path / "gone.mp4")})
    assert (answer.status_code, answer.json()) == (404, {"detail": detail})


def test_a_folder_is_not_a_video(client, tmp_path):
    answer = client.post("/whisper/generate", json={"file_path": str(tmp_path)})
    assert (answer.status_code, answer.json()) == (404, {"detail": "Video file not found"})


@pytest.mark.parametrize("method, path, headers, status", [
    ("GET", "/health", {}, 200),
    ("GET", "/health", {"X-Quillmarsh-Sidecar-Token": "wrong"}, 200),
    ("POST", "/whisper/stop", {}, 403),
    ("POST", "/whisper/stop", {"X-Quillmarsh-Sidecar-Token": "wrong"}, 403),
    ("POST", "/whisper/stop", {"X-Quillmarsh-Sidecar-Token": "s3cret-token"}, 200),
    ("POST", "/whisper/generate", {}, 403),
    ("POST", "/whisper/generate", {"X-Quillmarsh-Sidecar-Token": "s3cret-token"}, 422),
    ("GET", "/whisper/status/x", {}, 403),
    ("GET", "/whisper/events/x", {"X-Quillmarsh-Sidecar-Token": "s3cret-toke"}, 403),
    ("GET", "/whisper/vtt/x/subtitles.vtt", {}, 403),
    ("POST", "/health", {}, 403),
])
def test_the_sidecar_secret(client, monkeypatch, method, path, headers, status):
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", "s3cret-token")
    # The refused generate body does not even parse: the secret is checked before the body is read.
    answer = client.request(method, path, content=b"{not json",
                            headers={**headers, "Content-Type": "application/json"})
    assert answer.status_code == status
    if status == 403:
        assert answer.json() == {"detail": "Invalid sidecar token"}


def test_without_a_secret_nothing_is_checked(client):
    assert client.post("/whisper/stop").json() == {"success": True, "message": "All streams stopped"}


@pytest.mark.parametrize("torch, cuda", [(fake_torch(cuda=True), True), (fake_torch(cuda=False), False),
                                         (None, False)])
def test_health(app_module, client, monkeypatch, torch, cuda):
    monkeypatch.setitem(sys.modules, "torch", torch)
    assert client.get("/health").json() == {"status": "ok", "cuda_available": cuda, "model_loaded": False}
    app_module._model_cache.update(key=("tiny", "auto", "auto"), model=object())
    assert client.get("/health").json()["model_loaded"] is True


def test_the_application_title(app_module):
    assert app_module.app.title == "Whisper Subtitles Sidecar"

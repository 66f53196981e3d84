"""Speech models: placed by hand, fetched only from the release's pins and checked before use, cached in memory."""

from __future__ import annotations

import hashlib
import http.server
import os
import threading

import pytest

import faster_whisper
from whisper_support import fake_torch

MODEL_FILES = {"model.bin": b"weights " * 1000, "config.json": b'{"layers": 4}', "tokenizer.json": b"{}"}


class FileServer:
    """A loopback HTTP server for the pinned files; it records the paths asked for."""

    def __init__(self, files):
        self.files = files
        self.requested = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requested.append(self.path)
                name = self.path.rsplit("/", 1)[-1]
                if name not in outer.files:
                    self.send_error(404)
                    return
                body = outer.files[name]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/models/small"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def pin_for(url_base, files, **overrides):
    entries = {name: {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()} for name, body in files.items()}
    for name, entry in overrides.items():
        entries[name] = {**entries.get(name, {}), **entry}
    return {"models": {"small": {"url_base": url_base, "files": entries}}}


def with_url(value, url):
    """The pins with the place-holder address LOOPBACK replaced by the test server's."""
    if isinstance(value, dict):
        return {key: with_url(item, url) for key, item in value.items()}
    return url if value == "LOOPBACK" else value


@pytest.fixture(autouse=True)
def no_proxies(monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def files_server():
    with FileServer(dict(MODEL_FILES)) as server:
        yield server


def test_a_pinned_model_is_fetched_checked_and_put_in_place(app_module, data_dir, files_server, monkeypatch):
    monkeypatch.setattr(app_module, "BUILD_PINS", pin_for(files_server.url, MODEL_FILES))
    folder = app_module.model_folder("small")
    assert folder == str(data_dir / "models" / "whisper" / "small")
    assert sorted(os.listdir(folder)) == sorted(MODEL_FILES)
    for name, body in MODEL_FILES.items():
        assert open(os.path.join(folder, name), "rb").read() == body
    assert sorted(files_server.requested) == sorted(f"/models/small/{name}" for name in MODEL_FILES)

    model = app_module.load_model("small", "cpu", "int8")
    assert model.model_size_or_path == folder
    # Once in place the files are used as they are: nothing is fetched again.
    files_server.requested.clear()
    app_module._model_cache.update(key=None, model=None)
    app_module.load_model("small", "cpu", "int8")
    assert files_server.requested == []


@pytest.mark.parametrize("case, served, overrides, message", [
    ("wrong digest", MODEL_FILES, {"model.bin": {"sha256": "0" * 64}}, "does not match its pinned SHA-256"),
    ("short file", MODEL_FILES, {"config.json": {"size": len(MODEL_FILES["config.json"]) + 5}}, "has 13 bytes"),
    ("long file", MODEL_FILES, {"model.bin": {"size": 10}}, "larger than pinned"),
    ("missing file", {"model.bin": MODEL_FILES["model.bin"]}, {}, "failed: HTTP Error 404"),
])
def test_a_bad_download_leaves_nothing_behind(app_module, data_dir, monkeypatch, case, served, overrides, message):
    with FileServer(dict(served)) as server:
        monkeypatch.setattr(app_module, "BUILD_PINS", pin_for(server.url, MODEL_FILES, **overrides))
        with pytest.raises(app_module.ModelUnavailable, match=message):
            app_module.model_folder("small")
    whisper = data_dir / "models" / "whisper"
    assert sorted(os.listdir(whisper)) == ["tiny"]


def test_a_failed_download_keeps_a_folder_that_was_already_there(app_module, data_dir, monkeypatch):
    folder = data_dir / "models" / "whisper" / "small"
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")
    with FileServer(dict(MODEL_FILES)) as server:
        monkeypatch.setattr(app_module, "BUILD_PINS", pin_for(server.url, MODEL_FILES,
                                                              **{"model.bin": {"sha256": "f" * 64}}))
        with pytest.raises(app_module.ModelUnavailable):
            app_module.model_folder("small")
    assert os.listdir(folder) == ["notes.txt"]


@pytest.mark.parametrize("pins", [
    {},
    {"models": {"tiny": {}}},
    {"models": {"small": {"url_base": "ftp://example.invalid", "files": {"model.bin": {"size": 1,
                                                                                      "sha256": "a" * 64}}}}},
    {"models": {"small": {"url_base": "LOOPBACK", "files": {"config.json": {"size": 1, "sha256": "a" * 64}}}}},
    {"models": {"small": {"url_base": "LOOPBACK", "files": {"model.bin": {"size": 1, "sha256": "xyz"}}}}},
    {"models": {"small": {"url_base": "LOOPBACK", "files": {"model.bin": {"size": "1", "sha256": "a" * 64}}}}},
    {"models": {"small": {"url_base": "LOOPBACK", "files": {"model.bin": {"size": 1, "sha256": "a" * 64},
                                                            "../escape": {"size": 1, "sha256": "a" * 64}}}}},
])
def test_without_a_whole_pin_nothing_is_requested(app_module, data_dir, files_server, monkeypatch, pins):
    monkeypatch.setattr(app_module, "BUILD_PINS", with_url(pins, files_server.url))
    with pytest.raises(app_module.ModelUnavailable) as refused:
        app_module.model_folder("small")
    assert str(refused.value) == "Whisper model not available: no pinned download for small"
    assert files_server.requested == []
    assert sorted(os.listdir(data_dir / "models" / "whisper")) == ["tiny"]


@pytest.mark.parametrize("size", ["../tiny", "..", "tiny/../tiny", "", None, 3])
def test_a_model_size_cannot_name_another_folder(app_module, data_dir, size):
    with pytest.raises(app_module.ModelUnavailable, match="invalid model size"):
        app_module.model_folder(size)


def test_without_a_data_directory_there_is_no_model(app_module, monkeypatch):
    monkeypatch.delenv("QUILLMARSH_DATA_DIR", raising=False)
    with pytest.raises(app_module.ModelUnavailable, match="QUILLMARSH_DATA_DIR"):
        app_module.model_folder("tiny")


@pytest.mark.parametrize("cuda, device, compute, loaded_device, loaded_compute", [
    (False, "auto", "auto", "cpu", "int8"),
    (True, "auto", "auto", "cuda", "float16"),
    (True, "cpu", "auto", "cpu", "int8"),
    (False, "cuda", "auto", "cuda", "float16"),
    (True, "auto", "int8_float16", "cuda", "int8_float16"),
])
def test_auto_device_and_compute_type(app_module, data_dir, monkeypatch, cuda, device, compute, loaded_device,
                                      loaded_compute):
    monkeypatch.setitem(__import__("sys").modules, "torch", fake_torch(cuda))
    model = app_module.load_model("tiny", device, compute)
    assert (model.device, model.compute_type) == (loaded_device, loaded_compute)
    assert app_module._model_cache["key"] == ("tiny", device, compute)


def test_the_model_cache_holds_one_model(app_module, data_dir):
    (data_dir / "models" / "whisper" / "base").mkdir()
    (data_dir / "models" / "whisper" / "base" / "model.bin").write_bytes(b"w")
    first = app_module.load_model("tiny", "auto", "auto")
    assert app_module.load_model("tiny", "auto", "auto") is first
    second = app_module.load_model("base", "auto", "auto")
    assert second is not first and app_module._model_cache["model"] is second
    third = app_module.load_model("tiny", "auto", "auto")
    assert third is not first
    assert [os.path.basename(call["model_size_or_path"]) for call in faster_whisper.calls
            if call["call"] == "load"] == ["tiny", "base", "tiny"]


def test_the_standin_refuses_audio_that_is_not_16k_mono_pcm(tmp_path, monkeypatch):
    import json
    import subprocess
    monkeypatch.setenv("QUILLMARSH_STANDIN_RECORD", str(tmp_path / "record"))
    model_dir = tmp_path / "m"
    model_dir.mkdir()
    (model_dir / "model.bin").write_bytes(b"w")
    model = faster_whisper.WhisperModel(str(model_dir), device="cpu", compute_type="int8")
    for rate, channels in (("44100", "1"), ("16000", "2")):
        wav = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ar", rate, "-ac",
                              channels, "-acodec", "pcm_s16le", "-f", "wav", "pipe:1"],
                             capture_output=True, check=True).stdout
        with pytest.raises(ValueError):
            model.transcribe(wav)
    wav = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=12", "-ar", "16000", "-ac",
                          "1", "-acodec", "pcm_s16le", "-f", "wav", "pipe:1"], capture_output=True, check=True).stdout
    segments, info = model.transcribe(wav, language=None, task="transcribe")
    assert [(s.start, s.end, s.text) for s in segments] == [(0.0, 10.0, " tone 440 Hz"), (10.0, 12.0, " tone 440 Hz")]
    assert info.duration == pytest.approx(12.0)
    records = [json.loads(line) for line in (tmp_path / "record" / "faster_whisper.jsonl").read_text().splitlines()]
    assert [record["call"] for record in records] == ["load", "transcribe"]
    assert records[0]["device"] == "cpu" and records[1]["duration"] == pytest.approx(12.0)

"""Fixtures shared by the Whisper Subtitles sidecar's tests."""

from __future__ import annotations

import shutil
import sys

import pytest

import faster_whisper
import whisper_support


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    folder = tmp_path_factory.mktemp("media")
    return {
        "tone": whisper_support.make_tone_clip(folder / "clip.mp4"),
        "silent": whisper_support.make_silent_clip(folder / "silent.mp4"),
    }


@pytest.fixture
def clip(media, tmp_path):
    """The tone clip alone in a fresh folder W, so cached subtitles from other tests cannot be found."""
    folder = tmp_path / "parent" / "W"
    folder.mkdir(parents=True)
    return shutil.copy(media["tone"], folder / "clip.mp4")


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """A data directory with the "tiny" model placed by hand."""
    data = tmp_path / "data"
    model = data / "models" / "whisper" / "tiny"
    model.mkdir(parents=True)
    (model / "model.bin").write_bytes(b"stand-in weights")
    monkeypatch.setenv("QUILLMARSH_DATA_DIR", str(data))
    return data


@pytest.fixture
def app_module(monkeypatch):
    """The sidecar module with a clean registry and model cache, no CUDA and a quick stand-in."""
    import app
    monkeypatch.setitem(sys.modules, "torch", whisper_support.fake_torch(cuda=False))
    monkeypatch.delenv("QUILLMARSH_SIDECAR_TOKEN", raising=False)
    monkeypatch.delenv("QUILLMARSH_STANDIN_WHISPER_LOAD_DELAY", raising=False)
    monkeypatch.delenv("QUILLMARSH_STANDIN_WHISPER_LOAD_ERROR", raising=False)
    monkeypatch.setattr(app, "BUILD_PINS", {})
    monkeypatch.setattr(faster_whisper, "LOAD_DELAY", None)
    monkeypatch.setattr(faster_whisper, "LOAD_ERROR", None)
    app._active_streams.clear()
    app._model_cache.update(key=None, model=None)
    faster_whisper.calls.clear()
    yield app
    app._active_streams.clear()
    app._model_cache.update(key=None, model=None)


@pytest.fixture
def sidecar(app_module, data_dir):
    with whisper_support.SidecarServer(app_module.app) as server:
        yield server

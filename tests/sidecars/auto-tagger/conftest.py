import importlib
import logging
import os
import tempfile

import pytest

import tagger_support

TAGGER_VARIABLES = ("TAGGER_REQUESTED_DEVICE", "TAGGER_THRESHOLD", "TAGGER_CHARACTER_THRESHOLD", "TAGGER_MODEL_DIR",
                    "QUILLMARSH_DATA_DIR", "TAGGER_MODEL", "TAGGER_ORT_DEBUG", "TAGGER_DEPLOYMENT_DESIRED",
                    "TAGGER_DEPLOYMENT_INSTALLED", "TAGGER_DEPLOYMENT_RUNTIME", "TAGGER_DEPLOYMENT_WARNING",
                    "QUILLMARSH_SIDECAR_TOKEN")
ORT_SETTINGS = ("AVAILABLE_PROVIDERS", "UNREGISTERED_PROVIDERS", "FAIL_CREATE", "FAIL_RUN", "PROFILE_PROVIDERS",
                "PRELOAD_ERROR", "VERSION")


@pytest.fixture
def ort(monkeypatch):
    """The ONNX Runtime stand-in, reset for one test."""
    import onnxruntime

    for name in ORT_SETTINGS:
        monkeypatch.setattr(onnxruntime, name, None)
    for key in list(os.environ):
        if key.startswith("QUILLMARSH_STANDIN_"):
            monkeypatch.delenv(key)
    onnxruntime.CALLS.clear()
    return onnxruntime


@pytest.fixture
def hub(monkeypatch):
    import huggingface_hub

    monkeypatch.setattr(huggingface_hub, "SOURCE", None)
    huggingface_hub.CALLS.clear()
    return huggingface_hub


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """Where the sidecar's profiles go during the test."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def load_app(monkeypatch, tmp_path, ort, temp_dir):
    """Imports the sidecar afresh with the given environment (it reads its settings at import)."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))

    def load(**env):
        for name in TAGGER_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        for name, value in env.items():
            monkeypatch.setenv(name, str(value))
        import app

        module = importlib.reload(app)
        return module

    yield load


@pytest.fixture
def client_for(load_app):
    from fastapi.testclient import TestClient

    def make(**env):
        module = load_app(**env)
        return module, TestClient(module.app)

    return make


@pytest.fixture
def model_dir(tmp_path):
    return tagger_support.write_model(tmp_path / "data" / "models" / "tagger" / "vit-v3")


@pytest.fixture
def red_image(tmp_path):
    return tagger_support.write_image(tmp_path / "images" / "red.png")


@pytest.fixture(autouse=True)
def _tagger_logs(caplog):
    caplog.set_level(logging.INFO, logger="auto_tagger")
    yield

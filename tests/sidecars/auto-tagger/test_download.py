"""The model download takes only pinned files, checks their size and digest, and never leaves a bad file."""

import json
import sys

import pytest

import tagger_support

REVISION = "0123456789abcdef0123456789abcdef01234567"


@pytest.fixture
def published(tmp_path, hub):
    """The files a hub would serve, and pins that match them."""
    source = tmp_path / "hub"
    tagger_support.write_model(source / "owner" / "tagger-v3")
    hub.SOURCE = str(source)

    def pins(**overrides):
        files = {}
        for name in ("model.onnx", "selected_tags.csv"):
            path = source / "owner" / "tagger-v3" / name
            files[name] = {"revision": REVISION, "size": path.stat().st_size,
                           "sha256": tagger_support.sha256_of(path)}
            files[name].update(overrides.get(name, {}))
        return {"hub_url": "https://hub.invalid", "models": {"vit-v3": {"repo_id": "owner/tagger-v3",
                                                                       "files": files}}}

    return source / "owner" / "tagger-v3", pins


def _leftovers(folder):
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def test_pinned_download_puts_real_files_in_place(load_app, published, hub, tmp_path, caplog, red_image):
    source, pins = published
    module = load_app(QUILLMARSH_DATA_DIR=tmp_path / "data", TAGGER_REQUESTED_DEVICE="cpu")
    module.BUILD_PINS = pins()
    target = tmp_path / "data" / "models" / "tagger" / "vit-v3"
    assert module.find_model_dir() == target
    assert _leftovers(target) == ["model.onnx", "selected_tags.csv"]
    for name in ("model.onnx", "selected_tags.csv"):
        assert not (target / name).is_symlink()
        assert (target / name).read_bytes() == (source / name).read_bytes()
    assert [(call["repo_id"], call["filename"], call["revision"], call["endpoint"]) for call in hub.CALLS] == [
        ("owner/tagger-v3", "model.onnx", REVISION, "https://hub.invalid"),
        ("owner/tagger-v3", "selected_tags.csv", REVISION, "https://hub.invalid")]
    assert all(call["local_dir"].startswith(str(target)) for call in hub.CALLS)
    assert "owner/tagger-v3" in caplog.text
    assert "Downloaded model.onnx" in caplog.text and "Downloaded selected_tags.csv" in caplog.text


def test_prediction_downloads_the_model(client_for, published, tmp_path, red_image):
    source, pins = published
    module, client = client_for(QUILLMARSH_DATA_DIR=tmp_path / "data", TAGGER_REQUESTED_DEVICE="cpu")
    module.BUILD_PINS = pins()
    module.BUILD_PINS["hub_url"] = ""
    answer = client.post("/predict", json={"file_path": str(red_image)})
    assert answer.status_code == 200
    assert client.get("/health").json()["model_identity"]["name"] == "vit-v3"


@pytest.mark.parametrize("damage", ["truncated", "altered", "longer"])
def test_bad_download_leaves_no_file(load_app, published, tmp_path, caplog, damage):
    source, pins = published
    good = pins()
    model = source / "model.onnx"
    data = model.read_bytes()
    model.write_bytes({"truncated": data[:-10], "altered": data[:-1] + bytes([data[-1] ^ 1]),
                       "longer": data + b"\0" * 7}[damage])
    module = load_app(QUILLMARSH_DATA_DIR=tmp_path / "data")
    module.BUILD_PINS = good
    assert module.find_model_dir() is None
    target = tmp_path / "data" / "models" / "tagger" / "vit-v3"
    assert _leftovers(target) == []
    assert "Failed to download model: model.onnx" in caplog.text


@pytest.mark.parametrize("change, missing", [
    ({"models": {}}, "model.onnx"),
    ({"model.onnx": {"revision": "main"}}, "model.onnx"),
    ({"model.onnx": {"revision": REVISION[:39]}}, "model.onnx"),
    ({"model.onnx": {"sha256": "ab" * 31}}, "model.onnx"),
    ({"model.onnx": {"size": None}}, "model.onnx"),
    ({"model.onnx": {"size": "12"}}, "model.onnx"),
    ({"selected_tags.csv": {"sha256": None}}, "selected_tags.csv"),
    ({"repo_id": ""}, "model.onnx"),
])
def test_incomplete_pins_fetch_nothing(load_app, published, hub, tmp_path, caplog, change, missing):
    source, pins = published
    pinned = pins(**{key: value for key, value in change.items() if key.endswith((".onnx", ".csv"))})
    if "models" in change:
        pinned["models"] = change["models"]
    if "repo_id" in change:
        pinned["models"]["vit-v3"]["repo_id"] = change["repo_id"]
    module = load_app(QUILLMARSH_DATA_DIR=tmp_path / "data")
    module.BUILD_PINS = pinned
    assert module.find_model_dir() is None
    assert f"Failed to download model: No pinned download for {missing} in this build" in caplog.text
    assert hub.CALLS == []
    assert not (tmp_path / "data" / "models" / "tagger" / "vit-v3" / "model.onnx").exists()


def test_build_without_pins(load_app, tmp_path, hub, caplog):
    module = load_app()
    assert module.BUILD_PINS == {}
    assert module.find_model_dir() is None
    assert "Failed to download model: No pinned download for model.onnx in this build" in caplog.text
    assert hub.CALLS == []
    # without a data directory the download would go to ~/.quillmarsh
    assert not (tmp_path / "home" / ".quillmarsh" / "models" / "tagger" / "vit-v3" / "model.onnx").exists()


def test_unknown_model_name(load_app, tmp_path, hub, caplog):
    module = load_app(QUILLMARSH_DATA_DIR=tmp_path / "data", TAGGER_MODEL="vit-v9")
    assert module.find_model_dir() is None
    assert "Unknown tagger model: vit-v9" in caplog.text
    assert hub.CALLS == []


def test_without_the_hub_client(load_app, tmp_path, monkeypatch, caplog):
    module = load_app(QUILLMARSH_DATA_DIR=tmp_path / "data")
    monkeypatch.setitem(__import__("sys").modules, "huggingface_hub", None)
    assert module.find_model_dir() is None
    assert "huggingface-hub not installed, cannot auto-download model" in caplog.text


def test_release_pins_written_into_the_source_are_read(load_app, published, tmp_path, monkeypatch):
    import importlib.util

    source, pins = published
    module = load_app()
    text = open(module.__file__, encoding="utf-8").read()
    marker = '_BUILD_PINS_JSON = "{}"  # quillmarsh:build-pins'
    assert "\n" + marker + "\n" in text
    # the release build puts the object in as a string literal, quotes and backslashes escaped
    wanted = pins()
    wanted["hub_url"] = 'https://hub.invalid/a"b\\c'
    literal = json.dumps(wanted, indent=2).replace("\n", "").replace("\\", "\\\\").replace('"', '\\"')
    pinned = tmp_path / "pinned" / "app.py"
    pinned.parent.mkdir()
    pinned.write_text(text.replace(marker, f'_BUILD_PINS_JSON = "{literal}"  # quillmarsh:build-pins'))
    monkeypatch.setattr(sys, "path", list(sys.path))  # whatever the copy does to the path stays in this test
    spec = importlib.util.spec_from_file_location("pinned_tagger_app", pinned)
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    assert loaded.BUILD_PINS == wanted


@pytest.mark.parametrize("layout, expected", [
    # (folder relative to tmp_path, which files it holds)
    ([("configured", "both"), ("data/models/tagger/vit-v3", "both")], "configured"),
    ([("configured", "model"), ("data/models/tagger/eva02-large-v3", "both")], "data/models/tagger/eva02-large-v3"),
    ([("data/models/tagger/swinv2-v3", "both"), ("data/models/tagger/eva02-large-v3", "both")],
     "data/models/tagger/eva02-large-v3"),
    ([("data/models/tagger/vit-v3", "model"), ("home/.quillmarsh/models/tagger/eva02-large-v3", "model")],
     "home/.quillmarsh/models/tagger/eva02-large-v3"),
    ([("data/models/tagger/other", "both"), ("home/.quillmarsh/models/tagger/vit-v3", "both")],
     "home/.quillmarsh/models/tagger/vit-v3"),
])
def test_model_lookup_order(load_app, tmp_path, hub, layout, expected):
    for folder, holds in layout:
        path = tmp_path / folder
        tagger_support.write_model(path)
        if holds == "model":
            (path / "selected_tags.csv").unlink()
    module = load_app(TAGGER_MODEL_DIR=tmp_path / "configured", QUILLMARSH_DATA_DIR=tmp_path / "data")
    assert module.find_model_dir() == tmp_path / expected
    assert hub.CALLS == []

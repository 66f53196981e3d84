"""Downloaded weights and code run only when this build pinned them; hand-placed models are used as they are."""

from __future__ import annotations

import hashlib
import http.server
import os
import threading

import pytest

import app as sidecar
import insightface
import transformers
import ultralytics
from conftest import MIVOLO_PIN

WEIGHTS = b"pinned yolov8n weights " * 100
PACK = {"det_10g.onnx": b"detector bytes " * 50, "genderage.onnx": b"gender age bytes " * 40}


@pytest.fixture
def files():
    """A loopback server of fixed files; `served` may be edited by a test, `seen` lists requested paths."""
    served = {"/yolov8n.pt": WEIGHTS, **{f"/pack/{n}": b for n, b in PACK.items()}}
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.path)
            body = served.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    httpd.base = f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.served, httpd.seen = served, seen
    yield httpd
    httpd.shutdown()
    httpd.server_close()


def yolo_pin(base, body=WEIGHTS):
    return {"url": f"{base}/yolov8n.pt", "size": len(body), "sha256": hashlib.sha256(body).hexdigest()}


def pack_pin(base):
    return {"url_base": f"{base}/pack", "files": {n: {"size": len(b), "sha256": hashlib.sha256(b).hexdigest()}
                                                  for n, b in PACK.items()}}


# ---- yolov8n.pt ----

def test_pinned_weights_are_fetched_checked_and_loaded(rig, files):
    rig.pins["yolo"] = yolo_pin(files.base)
    sidecar.load_models()
    assert (rig.addon_dir / "yolov8n.pt").read_bytes() == WEIGHTS
    assert os.listdir(rig.addon_dir) == ["yolov8n.pt"]
    assert [c["model"] for c in rig.calls(ultralytics, "YOLO")] == [str(rig.addon_dir / "yolov8n.pt")]
    assert sidecar.models.person_detector is not None


def test_weights_in_place_with_the_pinned_digest_are_not_fetched(rig, files):
    (rig.addon_dir / "yolov8n.pt").write_bytes(WEIGHTS)
    rig.pins["yolo"] = yolo_pin(files.base)
    sidecar.load_models()
    assert files.seen == []
    assert sidecar.models.person_detector is not None


@pytest.mark.parametrize("served, reason", [
    (WEIGHTS[:-1], "downloaded"),                          # truncated
    (WEIGHTS + b"x", "larger than its pinned size"),       # too long
    (b"Q" + WEIGHTS[1:], "SHA-256 does not match"),        # same size, other bytes
    (None, "HTTP Error 404"),
], ids=["truncated", "too long", "other bytes", "missing"])
def test_a_bad_download_leaves_no_file_and_no_person_detector(rig, files, caplog, served, reason):
    rig.pins["yolo"] = yolo_pin(files.base)
    if served is None:
        del files.served["/yolov8n.pt"]
    else:
        files.served["/yolov8n.pt"] = served
    sidecar.load_models()
    assert os.listdir(rig.addon_dir) == []
    assert sidecar.models.person_detector is None
    assert any(m.startswith("YOLO not available: ") and reason in m for m in caplog.messages), caplog.messages
    assert rig.calls(ultralytics, "YOLO") == []


def test_weights_in_place_with_another_digest_are_replaced_from_the_pin(rig, files, caplog):
    (rig.addon_dir / "yolov8n.pt").write_bytes(b"some other pickle")
    rig.pins["yolo"] = yolo_pin(files.base)
    sidecar.load_models()
    assert (rig.addon_dir / "yolov8n.pt").read_bytes() == WEIGHTS
    assert files.seen == ["/yolov8n.pt"]


@pytest.mark.parametrize("pin", [
    None,
    {"url": "https://x/yolov8n.pt", "size": 3},
    {"url": "https://x/yolov8n.pt", "size": 3, "sha256": "ab" * 31},
    {"url": "file:///tmp/yolov8n.pt", "size": 3, "sha256": "ab" * 32},
    {"url": "https://x/yolov8n.pt", "size": "3", "sha256": "ab" * 32},
])
def test_without_a_complete_pin_no_weights_are_loaded_even_when_present(rig, caplog, pin):
    (rig.addon_dir / "yolov8n.pt").write_bytes(WEIGHTS)
    if pin is not None:
        rig.pins["yolo"] = pin
    sidecar.load_models()
    assert "YOLO not available: no pinned weights" in caplog.messages
    assert rig.calls(ultralytics, "YOLO") == []


# ---- InsightFace's pack ----

def test_a_pinned_pack_is_fetched_into_the_model_folder(rig, files, caplog):
    rig.pins["insightface"] = pack_pin(files.base)
    sidecar.load_models()
    assert sorted(os.listdir(rig.pack_dir)) == sorted(PACK)
    assert all((rig.pack_dir / n).read_bytes() == b for n, b in PACK.items())
    assert sidecar.models.face_kind == "insightface"
    assert "InsightFace face detector loaded (CPU)" in caplog.messages


def test_a_pack_with_one_bad_file_renames_none_and_opencv_serves(rig, files, caplog):
    rig.pins["insightface"] = pack_pin(files.base)
    files.served["/pack/genderage.onnx"] = PACK["genderage.onnx"][:-3]
    sidecar.load_models()
    assert os.listdir(rig.pack_dir) == []
    assert sidecar.models.face_kind == "opencv"
    assert rig.calls(insightface, "FaceAnalysis") == []


def test_a_hand_placed_pack_is_used_as_it_is(rig, files):
    rig.place_pack()
    rig.pins["insightface"] = pack_pin(files.base)
    sidecar.load_models()
    assert files.seen == []
    assert (rig.pack_dir / "det_10g.onnx").read_bytes() == b"stand-in detector"
    assert sidecar.models.face_kind == "insightface"


def test_a_pinned_pack_only_fetches_its_missing_files(rig, files):
    rig.pack_dir.mkdir(parents=True)
    (rig.pack_dir / "det_10g.onnx").write_bytes(b"placed by hand")
    rig.pins["insightface"] = pack_pin(files.base)
    sidecar.load_models()
    assert files.seen == ["/pack/genderage.onnx"]
    assert (rig.pack_dir / "det_10g.onnx").read_bytes() == b"placed by hand"


@pytest.mark.parametrize("pin", [None, {"url_base": "https://x"}, {"url_base": "https://x", "files": {}},
                                 {"url_base": "https://x", "files": {"../evil.onnx": {"size": 1, "sha256": "a" * 64}}},
                                 {"url_base": "ftp://x", "files": {"a.onnx": {"size": 1, "sha256": "a" * 64}}}])
def test_without_a_pack_pin_or_a_placed_pack_nothing_is_requested(rig, caplog, pin):
    if pin is not None:
        rig.pins["insightface"] = pin
    sidecar.load_models()
    assert "InsightFace not available: no pinned model pack" in caplog.messages
    assert rig.calls(insightface, "FaceAnalysis") == []
    assert not rig.pack_dir.exists()
    assert sidecar.models.face_kind == "opencv"


def test_without_a_data_folder_the_addon_folder_holds_the_pack(rig, monkeypatch):
    monkeypatch.delenv("QUILLMARSH_DATA_DIR")
    pack = rig.addon_dir / "models" / "insightface" / "buffalo_l"
    pack.mkdir(parents=True)
    (pack / "det_10g.onnx").write_bytes(b"x")
    sidecar.load_models()
    assert rig.calls(insightface, "FaceAnalysis")[0]["model_dir"] == str(pack)


# ---- MiVOLO ----

@pytest.mark.parametrize("pin", [
    None,
    {"repo_id": "example/mivolo-v2"},
    {"repo_id": "example/mivolo-v2", "revision": "main"},
    {"repo_id": "example/mivolo-v2", "revision": "0123456789abcdef0123456789abcdef0123456"},
    {"repo_id": "example/mivolo-v2", "revision": "0123456789abcdef0123456789abcdef012345678"},
    {"repo_id": "example/mivolo-v2", "revision": "g123456789abcdef0123456789abcdef01234567"},
    {"repo_id": "", "revision": MIVOLO_PIN["revision"]},
])
def test_mivolo_loads_only_at_a_pinned_full_revision(rig, caplog, pin):
    if pin is not None:
        rig.pins["mivolo"] = pin
    sidecar.load_models()
    assert "MiVOLO not available: no pinned model revision" in caplog.messages
    assert transformers.CALLS == []
    assert sidecar.models.mivolo_model is None


def test_mivolo_is_loaded_at_its_revision_with_remote_code_trusted(rig, caplog, tmp_path, monkeypatch):
    rig.pin_mivolo()
    monkeypatch.setenv("QUILLMARSH_PACKAGES_DIR", str(tmp_path / "packages"))
    sidecar.load_models()
    loads = [c for c in transformers.CALLS if c["call"].endswith("from_pretrained")]
    assert [c["call"] for c in loads] == ["AutoModelForImageClassification.from_pretrained",
                                          "AutoImageProcessor.from_pretrained"]
    cache = str(tmp_path / "packages" / "huggingface")
    for call in loads:
        assert (call["repo"], call["revision"], call["trust_remote_code"]) == (
            MIVOLO_PIN["repo_id"], MIVOLO_PIN["revision"], True)
        assert call["cache_dir"] == cache and call["hf_home"] == cache
    assert os.environ["TRANSFORMERS_CACHE"] == cache
    assert sidecar.sys.path[0] == cache
    assert sidecar.models.mivolo_model.training is False
    assert "Loading MiVOLO v2 on cpu..." in caplog.messages


def test_a_failing_mivolo_load_is_logged_and_not_retried(rig, caplog, monkeypatch):
    rig.pin_mivolo()
    monkeypatch.setattr(transformers, "FAIL_LOAD", True)
    sidecar.load_models()
    sidecar.load_models()
    assert caplog.messages.count("MiVOLO not available: stand-in: cannot load example/mivolo-v2") == 1
    assert sidecar.models.loaded and sidecar.models.mivolo_model is None

"""Shared fixtures: a fresh sidecar state per test, marker images and pins for the stand-in models."""

from __future__ import annotations

import hashlib
import os
import sys

import cv2
import numpy as np
import pytest

import app as sidecar
import insightface
import torch
import transformers
import ultralytics

BACKGROUND = (90, 90, 90)
PERSON = (255, 0, 0)
CAR = (0, 0, 255)
MIVOLO_PIN = {"repo_id": "example/mivolo-v2", "revision": "0123456789abcdef0123456789abcdef01234567"}


def face_colour(age: int, male: bool = False):
    """The insightface stand-in's face marker (B, 255 - age, 255)."""
    return (255 if male else 0, 255 - age, 255)


def draw_image(path, width=800, height=600, faces=(), persons=(), cars=()):
    """faces: (x, y, w, h, age[, male]); persons and cars: (x, y, w, h). Persons are drawn first."""
    image = np.full((height, width, 3), BACKGROUND, dtype=np.uint8)
    for colour, boxes in ((PERSON, persons), (CAR, cars)):
        for x, y, w, h in boxes:
            image[y:y + h, x:x + w] = colour
    for face in faces:
        x, y, w, h, age = face[:5]
        image[y:y + h, x:x + w] = face_colour(age, bool(face[5]) if len(face) > 5 else False)
    assert cv2.imwrite(str(path), image)
    return str(path)


class Rig:
    def __init__(self, tmp_path, monkeypatch):
        self.tmp = tmp_path
        self.monkeypatch = monkeypatch
        self.addon_dir = tmp_path / "addon"
        self.data_dir = tmp_path / "data"
        self.addon_dir.mkdir()
        self.data_dir.mkdir()
        self.pins = {}
        monkeypatch.setattr(sidecar, "ADDON_DIR", str(self.addon_dir))
        monkeypatch.setattr(sidecar, "BUILD_PINS", self.pins)
        monkeypatch.setattr(sidecar, "models", sidecar.ModelState())
        monkeypatch.setenv("QUILLMARSH_DATA_DIR", str(self.data_dir))
        for name in ("AGE_SCAN_SECRET", "QUILLMARSH_SIDECAR_TOKEN", "QUILLMARSH_PACKAGES_DIR", "HF_HOME",
                     "TRANSFORMERS_CACHE", "QUILLMARSH_STANDIN_RECORD", "QUILLMARSH_STANDIN_CUDA"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setattr(sys, "path", list(sys.path))
        for module in (insightface, transformers, ultralytics):
            monkeypatch.setattr(module, "CALLS", [])
        monkeypatch.setattr(torch.cuda, "STANDIN_AVAILABLE", False)

    @property
    def pack_dir(self):
        return self.data_dir / "models" / "insightface" / "buffalo_l"

    def place_pack(self):
        self.pack_dir.mkdir(parents=True, exist_ok=True)
        (self.pack_dir / "det_10g.onnx").write_bytes(b"stand-in detector")
        (self.pack_dir / "genderage.onnx").write_bytes(b"stand-in gender and age")

    def pin_mivolo(self):
        self.pins["mivolo"] = dict(MIVOLO_PIN)

    def place_yolo(self):
        body = b"stand-in yolov8n weights"
        (self.addon_dir / "yolov8n.pt").write_bytes(body)
        self.pins["yolo"] = {"url": "https://weights.invalid/yolov8n.pt", "size": len(body),
                             "sha256": hashlib.sha256(body).hexdigest()}

    def image(self, name="img.png", **kwargs):
        return draw_image(self.tmp / name, **kwargs)

    def calls(self, module, name):
        return [c for c in module.CALLS if c["call"] == name]


@pytest.fixture
def rig(tmp_path, monkeypatch):
    return Rig(tmp_path, monkeypatch)


@pytest.fixture
def client(rig):
    from fastapi.testclient import TestClient

    with TestClient(sidecar.app) as test_client:
        yield test_client

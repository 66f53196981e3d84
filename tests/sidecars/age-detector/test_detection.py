"""The detection cascade: brackets, padding, person matching, the three models and their fallbacks."""

from __future__ import annotations

import os

import cv2
import numpy as np
import pytest

import app as sidecar
import insightface
import torch
import transformers
import ultralytics
from conftest import MIVOLO_PIN


@pytest.mark.parametrize("age, bracket", [
    (0, "child"), (12, "child"), (13, "teen"), (17, "teen"), (18, "20s"), (29, "20s"), (30, "30s"),
    (39, "30s"), (40, "40s"), (50, "50s"), (60, "60s"), (69, "60s"), (70, "elderly"), (104, "elderly"),
])
def test_age_brackets(age, bracket):
    assert sidecar.age_bracket(age) == bracket


@pytest.mark.parametrize("box, size, padded", [
    ((100, 100, 200, 300), (800, 600), (90, 80, 210, 320)),
    ((0, 0, 50, 50), (800, 600), (0, 0, 55, 55)),            # top-left border: clipped to 0
    ((760, 560, 800, 600), (800, 600), (756, 556, 800, 600)),  # bottom-right border: clipped to the size
    ((10, 10, 29, 29), (800, 600), (9, 9, 30, 30)),           # pads are truncated: 1.9 -> 1
    ((5, 5, 14, 14), (800, 600), (5, 5, 14, 14)),             # a pad below one pixel is none
])
def test_padding_is_a_tenth_per_side_clipped_to_the_image(box, size, padded):
    assert sidecar.pad_box(box, *size) == padded


FACE = (100, 100, 140, 140)  # centre (120, 120), area 1600


@pytest.mark.parametrize("persons, expected", [
    ([], None),
    ([(80, 100, 160, 300)], (80, 100, 160, 300)),          # ratio 10, centre in the upper 40 %
    ([(80, 40, 160, 240)], (80, 40, 160, 240)),           # centre exactly at y1 + 0.4 h
    ([(80, 60, 160, 150)], None),                          # centre below the upper 40 %
    ([(121, 100, 200, 400)], None),                        # centre left of the box
    ([(100, 100, 160, 180)], None),                        # ratio 3: not strictly above
    ([(0, 0, 400, 400)], None),                            # ratio 100: not strictly below
    ([(80, 100, 160, 300), (20, 90, 300, 500)], (20, 90, 300, 500)),     # the higher ratio wins
    ([(0, 100, 400, 300), (10, 100, 410, 300)], (0, 100, 400, 300)),      # both capped at 50: the first
])
def test_person_matching(persons, expected):
    assert sidecar.match_person(FACE, persons) == expected


def test_person_matching_with_an_empty_face_matches_nothing():
    assert sidecar.match_person((10, 10, 10, 40), [(0, 0, 100, 100)]) is None


def test_two_faces_largest_first_with_brackets_and_clipped_boxes(rig, client):
    rig.place_pack()
    rig.pin_mivolo()
    rig.place_yolo()
    path = rig.image(faces=[(700, 10, 80, 80, 8), (0, 390, 200, 200, 34, True)])
    answer = client.post("/detect", json={"file_path": path})
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert (body["num_faces"], body["detected_ages"], body["min_age"], body["max_age"]) == (2, "34,8", 8, 34)
    old, young = body["faces"]
    assert old == {"age": 34, "gender": "M", "confidence": 0.877, "bbox": [0, 370, 220, 600],
                   "age_bracket": "30s"}
    assert young == {"age": 8, "gender": "F", "confidence": 0.877, "bbox": [692, 2, 788, 98],
                     "age_bracket": "child"}
    # MiVOLO answered (not InsightFace's own estimate), on the CPU in 32-bit numbers.
    runs = rig.calls(transformers, "model")
    assert len(runs) == 2 and all(r["faces_dtype"] == "torch.float32" and r["device"] == "cpu" for r in runs)
    assert client.get("/health").json() == {
        "status": "ok", "backends": {"insightface": True, "mivolo": True, "opencv": False}}
    faces = rig.calls(insightface, "FaceAnalysis")
    assert faces[0]["providers"] == ["CPUExecutionProvider"]
    assert faces[0]["model_dir"] == str(rig.pack_dir)
    assert rig.calls(insightface, "prepare") == [{"call": "prepare", "ctx_id": -1, "det_size": [640, 640]}]


def test_an_image_without_faces_answers_the_empty_result(rig, client):
    rig.place_pack()
    answer = client.post("/detect", json={"file_path": rig.image(persons=[(10, 10, 100, 300)])})
    assert answer.status_code == 200
    assert answer.json() == {"num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}


def test_mivolo_gets_the_matching_persons_body_or_zeros(rig, client):
    rig.place_pack()
    rig.pin_mivolo()
    rig.place_yolo()
    path = rig.image(persons=[(100, 100, 200, 400)], cars=[(500, 100, 200, 400)],
                     faces=[(130, 120, 40, 40, 25), (580, 130, 40, 40, 41), (400, 500, 40, 40, 60)])
    body = client.post("/detect", json={"file_path": path}).json()
    assert body["detected_ages"] == "25,41,60"
    runs = rig.calls(transformers, "model")
    assert [r["body_zero"] for r in runs] == [False, True, True]  # the car is no person
    assert runs[0]["body_centre"] == [0, 0, 255]  # RGB of the blue person marker
    assert runs[1]["body_shape"] == runs[1]["faces_shape"]
    assert rig.calls(ultralytics, "predict")[0]["verbose"] is False


def test_without_pinned_yolo_weights_the_body_input_is_zeros(rig, client, caplog):
    rig.place_pack()
    rig.pin_mivolo()
    path = rig.image(persons=[(100, 100, 200, 400)], faces=[(130, 120, 40, 40, 25)])
    assert client.post("/detect", json={"file_path": path}).json()["detected_ages"] == "25"
    assert [r["body_zero"] for r in rig.calls(transformers, "model")] == [True]
    assert "YOLO not available: no pinned weights" in caplog.messages
    assert rig.calls(ultralytics, "YOLO") == []


def test_a_failing_person_detector_leaves_no_persons(rig, client, caplog, monkeypatch):
    rig.place_pack()
    rig.pin_mivolo()
    rig.place_yolo()
    monkeypatch.setattr(ultralytics, "FAIL_INFERENCE", True)
    path = rig.image(persons=[(100, 100, 200, 400)], faces=[(130, 120, 40, 40, 25)])
    assert client.post("/detect", json={"file_path": path}).json()["detected_ages"] == "25"
    assert "YOLO detection failed: stand-in YOLO failure" in caplog.messages
    assert [r["body_zero"] for r in rig.calls(transformers, "model")] == [True]


@pytest.mark.parametrize("offset, ages", [(0.5, "34,8"), (1.5, "36,10"), (0.4, "34,8"), (0.6, "35,9")])
def test_mivolo_ages_round_half_to_even(rig, client, monkeypatch, offset, ages):
    rig.place_pack()
    rig.pin_mivolo()
    monkeypatch.setattr(transformers, "AGE_OFFSET", offset)
    path = rig.image(faces=[(100, 100, 200, 200, 34), (500, 100, 80, 80, 8)])
    assert client.post("/detect", json={"file_path": path}).json()["detected_ages"] == ages


def test_without_mivolo_insightface_estimates_and_a_failing_mivolo_falls_back(rig, client, caplog, monkeypatch):
    rig.place_pack()
    path = rig.image(faces=[(100, 100, 200, 200, 34, True), (500, 100, 80, 80, 8)])
    monkeypatch.setattr(transformers, "AGE_OFFSET", 3)  # would show if MiVOLO answered
    body = client.post("/detect", json={"file_path": path}).json()
    assert [(f["age"], f["gender"]) for f in body["faces"]] == [(34, "M"), (8, "F")]
    assert "MiVOLO not available: no pinned model revision" in caplog.messages
    assert client.get("/health").json()["backends"] == {"insightface": True, "mivolo": False, "opencv": False}

    monkeypatch.setattr(sidecar, "models", sidecar.ModelState())
    rig.pin_mivolo()
    monkeypatch.setattr(transformers, "FAIL_INFERENCE", True)
    caplog.clear()
    body = client.post("/detect", json={"file_path": path}).json()
    assert body["detected_ages"] == "34,8"
    assert caplog.messages.count("MiVOLO failed: stand-in MiVOLO failure") == 2


def test_mivolo_on_cuda_uses_16_bit_numbers(rig, client, monkeypatch, caplog):
    rig.place_pack()
    rig.pin_mivolo()
    monkeypatch.setattr(torch.cuda, "STANDIN_AVAILABLE", True)
    path = rig.image(faces=[(100, 100, 200, 200, 34)])
    assert client.post("/detect", json={"file_path": path}).json()["detected_ages"] == "34"
    load = rig.calls(transformers, "AutoModelForImageClassification.from_pretrained")[0]
    assert load["torch_dtype"] == "torch.float16"
    run = rig.calls(transformers, "model")[0]
    assert (run["faces_dtype"], run["device"]) == ("torch.float16", "cuda")
    assert "Loading MiVOLO v2 on cuda..." in caplog.messages
    assert "MiVOLO v2 loaded successfully" in caplog.messages


class FakeCascade:
    """Finds the face markers the way a cascade reports faces: (x, y, width, height)."""

    made = []

    def __init__(self, path):
        self.path = path
        self.calls = []
        FakeCascade.made.append(self)

    def empty(self):
        return False

    def detectMultiScale(self, gray, scaleFactor, minNeighbors, minSize):
        self.calls.append((gray.ndim, scaleFactor, minNeighbors, minSize))
        return self.boxes


def test_opencv_serves_when_the_pack_is_missing(rig, client, monkeypatch, caplog):
    rig.pin_mivolo()
    FakeCascade.made = []
    FakeCascade.boxes = np.array([[500, 100, 80, 80], [0, 390, 200, 200]])
    monkeypatch.setattr(cv2, "CascadeClassifier", FakeCascade)
    path = rig.image(width=900, height=600, faces=[(0, 390, 200, 200, 34), (500, 100, 80, 80, 8)])
    body = client.post("/detect", json={"file_path": path}).json()
    assert body["detected_ages"] == "34,8"
    assert [f["confidence"] for f in body["faces"]] == [0.9, 0.9]
    assert [f["bbox"] for f in body["faces"]] == [[0, 370, 220, 600], [492, 92, 588, 188]]
    cascade, = FakeCascade.made
    assert os.path.basename(cascade.path) == "haarcascade_frontalface_default.xml"
    assert cascade.calls == [(2, 1.1, 8, (50, 50))]
    assert "InsightFace not available: no pinned model pack" in caplog.messages
    assert "OpenCV Haar Cascade face detector loaded" in caplog.messages
    assert client.get("/health").json()["backends"] == {"insightface": False, "mivolo": True, "opencv": True}


def test_opencv_minimum_face_side_follows_the_smaller_image_side(rig, client, monkeypatch):
    rig.pin_mivolo()
    FakeCascade.made = []
    FakeCascade.boxes = ()
    monkeypatch.setattr(cv2, "CascadeClassifier", FakeCascade)
    body = client.post("/detect", json={"file_path": rig.image(width=1600, height=1200)}).json()
    assert body["num_faces"] == 0
    assert FakeCascade.made[0].calls[0][3] == (80, 80)


def test_the_real_cascade_loads_and_opencv_alone_needs_mivolo(rig, client, caplog):
    answer = client.post("/detect", json={"file_path": rig.image()})
    assert answer.status_code == 503
    assert answer.json() == {"detail": "MiVOLO required for age estimation with OpenCV detector"}
    assert "OpenCV Haar Cascade face detector loaded" in caplog.messages
    assert client.get("/health").json()["backends"] == {"insightface": False, "mivolo": False, "opencv": True}


def test_no_face_detector_answers_503_and_loading_is_not_retried(rig, client, monkeypatch, caplog):
    class Broken(FakeCascade):
        def empty(self):
            return True

    monkeypatch.setattr(cv2, "CascadeClassifier", Broken)
    path = rig.image()
    for _ in range(2):
        answer = client.post("/detect", json={"file_path": path})
        assert (answer.status_code, answer.json()) == (503, {"detail": "No face detector available"})
    assert sum(m.startswith("No face detector available: ") for m in caplog.messages) == 1
    assert len(rig.calls(insightface, "FaceAnalysis")) == 0


def test_a_failing_insightface_falls_back_to_opencv(rig, client, monkeypatch, caplog):
    rig.place_pack()
    monkeypatch.setattr(insightface, "FAIL_LOAD", True)
    client.post("/detect", json={"file_path": rig.image()})
    assert "InsightFace not available (stand-in: InsightFace failed to load), trying OpenCV" in caplog.messages
    assert client.get("/health").json()["backends"]["opencv"] is True


def test_health_right_after_start_reports_nothing_loaded(rig, client):
    rig.place_pack()
    rig.pin_mivolo()
    assert client.get("/health").json() == {
        "status": "ok", "backends": {"insightface": False, "mivolo": False, "opencv": False}}
    assert insightface.CALLS == [] and transformers.CALLS == []


def test_an_unexpected_failure_answers_500_with_its_text(rig, client, monkeypatch, caplog):
    rig.place_pack()
    path = rig.image(faces=[(100, 100, 80, 80, 8)])
    client.get("/health")
    sidecar.load_models()
    monkeypatch.setattr(sidecar.models.face_detector, "get", lambda img: 1 / 0)
    answer = client.post("/detect", json={"file_path": path})
    assert (answer.status_code, answer.json()) == (500, {"detail": "division by zero"})
    assert f"Detection failed for {path}: division by zero" in caplog.messages

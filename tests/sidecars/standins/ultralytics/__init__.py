"""Stand-in for Ultralytics: `YOLO(weights)` finding marker rectangles instead of objects.

A person marker is a solid rectangle of pure blue, BGR (255, 0, 0): class 0 ("person"). A car marker, pure
red BGR (0, 0, 255), is class 2 ("car"), so callers can be seen keeping persons only. Each outer outline
of a marker colour gives one box (its bounding rectangle), so a face marker drawn inside a person marker does
not split the person. Calling the model answers one result whose `boxes` carry `xyxy`
(float32, N x 4), `cls` and `conf` as torch tensors.

`YOLO(path)` needs an existing file (the real library would download a bare name); the file's bytes are not
read further.

Configuration (module attribute for pytest, else the environment variable):
- `FAIL_INFERENCE` / QUILLMARSH_STANDIN_YOLO_FAIL="1": calling the model raises RuntimeError.
- QUILLMARSH_STANDIN_RECORD: a folder; each call appends a JSON line to <folder>/ultralytics.jsonl.
`CALLS` lists the calls in-process.
"""

from __future__ import annotations

import json
import os
import types

import cv2
import numpy as np

import torch

__version__ = "0.0.0+standin"

FAIL_INFERENCE = None
CALLS: list = []
_CLASSES = ((0, (255, 0, 0)), (2, (0, 0, 255)))


def _record(call: str, **fields) -> None:
    entry = {"call": call, **fields}
    CALLS.append(entry)
    folder = os.environ.get("QUILLMARSH_STANDIN_RECORD")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "ultralytics.jsonl"), "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry, default=str) + "\n")


class YOLO:
    def __init__(self, model="yolov8n.pt", task=None, verbose=False):
        _record("YOLO", model=str(model))
        if not os.path.isfile(str(model)):
            raise FileNotFoundError(f"stand-in: weights not found at {model} (the library would download them)")
        self.model_path = str(model)

    def __call__(self, source, verbose=True, **kwargs):
        fail = FAIL_INFERENCE if FAIL_INFERENCE is not None else os.environ.get("QUILLMARSH_STANDIN_YOLO_FAIL")
        _record("predict", verbose=verbose, shape=list(np.asarray(source).shape))
        if str(fail) in ("1", "True"):
            raise RuntimeError("stand-in YOLO failure")
        img = np.asarray(source)
        corners, classes = [], []
        for cls, colour in _CLASSES:
            mask = np.all(img == np.array(colour, dtype=img.dtype), axis=2).astype(np.uint8)
            contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            for contour in sorted(contours, key=lambda c: tuple(cv2.boundingRect(c)[:2][::-1])):
                x, y, w, h = cv2.boundingRect(contour)
                corners.append([x, y, x + w, y + h])
                classes.append(cls)
        boxes = types.SimpleNamespace(
            xyxy=torch.tensor(np.array(corners, dtype=np.float32).reshape(-1, 4)),
            cls=torch.tensor(np.array(classes, dtype=np.float32)),
            conf=torch.tensor(np.full(len(classes), 0.8, dtype=np.float32)))
        return [types.SimpleNamespace(boxes=boxes, orig_shape=img.shape[:2])]

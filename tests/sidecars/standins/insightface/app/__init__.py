"""`FaceAnalysis` of the InsightFace stand-in; see the package's docstring for markers and settings."""

from __future__ import annotations

import os

import cv2
import numpy as np

import insightface as _pkg

__all__ = ["FaceAnalysis", "Face"]


class Face(dict):
    """Like the real Face: a dict whose keys read as attributes."""

    def __getattr__(self, name):
        return self.get(name)


def face_mask(img: np.ndarray) -> np.ndarray:
    blue, green, red = img[:, :, 0], img[:, :, 1], img[:, :, 2]
    return (red == 255) & ((blue == 0) | (blue == 255)) & (green >= 135) & (green <= 254)


class FaceAnalysis:
    def __init__(self, name="buffalo_l", root="~/.insightface", allowed_modules=None, **kwargs):
        model_dir = os.path.join(os.path.expanduser(root), "models", name)
        _pkg._record("FaceAnalysis", name=name, root=root, model_dir=model_dir,
                     providers=kwargs.get("providers"))
        if str(_pkg._setting("FAIL_LOAD", "QUILLMARSH_STANDIN_INSIGHTFACE_FAIL_LOAD")) in ("1", "True"):
            raise RuntimeError("stand-in: InsightFace failed to load")
        if not os.path.isdir(model_dir) or not any(f.endswith(".onnx") for f in os.listdir(model_dir)):
            raise RuntimeError(f"stand-in: model pack missing at {model_dir} (the library would download it)")
        self.model_dir = model_dir
        self.prepared = None

    def prepare(self, ctx_id, det_thresh=0.5, det_size=(640, 640)):
        _pkg._record("prepare", ctx_id=ctx_id, det_size=list(det_size))
        self.prepared = (ctx_id, tuple(det_size))

    def get(self, img, max_num=0):
        if self.prepared is None:
            raise RuntimeError("stand-in: prepare() was not called")
        mask = face_mask(np.asarray(img)).astype(np.uint8)
        count, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=4)
        score = float(_pkg._setting("DET_SCORE", "QUILLMARSH_STANDIN_INSIGHTFACE_DET_SCORE") or 0.87654)
        faces = []
        for label in range(1, count):
            x, y, w, h = (int(v) for v in stats[label][:4])
            blue, green, _ = (int(v) for v in img[y + h // 2, x + w // 2])
            faces.append(Face(bbox=np.array([x, y, x + w, y + h], dtype=np.float32),
                              det_score=np.float32(score), age=255 - green, gender=1 if blue == 255 else 0,
                              sex="M" if blue == 255 else "F"))
        _pkg._record("get", shape=list(np.asarray(img).shape), faces=len(faces))
        return faces

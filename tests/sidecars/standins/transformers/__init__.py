"""Stand-in for transformers: the MiVOLO v2 age and gender model as the age detector loads and calls it.

`AutoModelForImageClassification.from_pretrained(repo, revision=..., trust_remote_code=..., ...)` and
`AutoImageProcessor.from_pretrained(...)` record their arguments (module list `CALLS`) and never touch the
network. The processor turns each RGB image into pixel values (N, 3, 64, 64) in [0, 1] by nearest-neighbour
resizing. The model reads the face input's centre pixel, which on a face marker of the insightface stand-in is
RGB (255, 255 - age, B):
- age_output = 255 - green + AGE_OFFSET (a float);
- gender_class_idx = 1 (male) when blue is above one half, else 0;
and records whether the body input was all zeros and, if not, its centre colour (0-255 RGB).

Configuration (module attribute for pytest, else the environment variable):
- `AGE_OFFSET` / QUILLMARSH_STANDIN_MIVOLO_AGE_OFFSET: added to every age (default 0).
- `FAIL_INFERENCE` / QUILLMARSH_STANDIN_MIVOLO_FAIL="1": the model call raises RuntimeError("stand-in MiVOLO
  failure").
- `FAIL_LOAD` / QUILLMARSH_STANDIN_MIVOLO_FAIL_LOAD="1": `from_pretrained` raises OSError.
- QUILLMARSH_STANDIN_RECORD: a folder; each call appends a JSON line to <folder>/transformers.jsonl.
"""

from __future__ import annotations

import json
import os
import types

import numpy as np

import torch

__version__ = "0.0.0+standin"

AGE_OFFSET = None
FAIL_INFERENCE = None
FAIL_LOAD = None
CALLS: list = []


def _setting(name: str, env: str):
    value = globals()[name]
    return value if value is not None else os.environ.get(env)


def _record(call: str, **fields) -> None:
    entry = {"call": call, **fields}
    CALLS.append(entry)
    folder = os.environ.get("QUILLMARSH_STANDIN_RECORD")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "transformers.jsonl"), "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry, default=str) + "\n")


def _load_args(kind: str, repo: str, kwargs: dict) -> None:
    _record(f"{kind}.from_pretrained", repo=repo, revision=kwargs.get("revision"),
            trust_remote_code=kwargs.get("trust_remote_code"), torch_dtype=repr(kwargs.get("torch_dtype")),
            cache_dir=kwargs.get("cache_dir"), hf_home=os.environ.get("HF_HOME"))
    if str(_setting("FAIL_LOAD", "QUILLMARSH_STANDIN_MIVOLO_FAIL_LOAD")) in ("1", "True"):
        raise OSError(f"stand-in: cannot load {repo}")


class _Processor:
    size = 64

    def __call__(self, images, **kwargs):
        batch = []
        for image in images:
            array = np.asarray(image)
            rows = (np.arange(self.size) * array.shape[0] // self.size).clip(0, array.shape[0] - 1)
            cols = (np.arange(self.size) * array.shape[1] // self.size).clip(0, array.shape[1] - 1)
            batch.append(array[rows][:, cols].astype(np.float32).transpose(2, 0, 1) / 255.0)
        return {"pixel_values": torch.tensor(np.stack(batch))}


class _Model:
    def __init__(self, dtype):
        self.dtype = dtype or torch.float32
        self.device = torch.device("cpu")
        self.training = True

    def to(self, device=None, dtype=None):
        if device is not None:
            self.device = torch.device(device)
        if dtype is not None:
            self.dtype = dtype
        _record("model.to", device=str(self.device))
        return self

    def eval(self):
        self.training = False
        return self

    def __call__(self, faces_input, body_input):
        faces = faces_input.array.astype(np.float64)
        body = body_input.array.astype(np.float64)
        centre = faces[:, :, faces.shape[2] // 2, faces.shape[3] // 2] * 255.0
        body_zero = not body.any()
        body_centre = None if body_zero else \
            [round(v) for v in (body[0, :, body.shape[2] // 2, body.shape[3] // 2] * 255.0).tolist()]
        _record("model", faces_shape=list(faces.shape), faces_dtype=repr(faces_input.dtype),
                device=str(faces_input.device), body_shape=list(body.shape), body_zero=body_zero,
                body_centre=body_centre)
        if str(_setting("FAIL_INFERENCE", "QUILLMARSH_STANDIN_MIVOLO_FAIL")) in ("1", "True"):
            raise RuntimeError("stand-in MiVOLO failure")
        offset = float(_setting("AGE_OFFSET", "QUILLMARSH_STANDIN_MIVOLO_AGE_OFFSET") or 0)
        ages = 255.0 - np.round(centre[:, 1]) + offset
        genders = (centre[:, 2] > 127.5).astype(np.int64)
        return types.SimpleNamespace(age_output=torch.tensor(ages), gender_class_idx=torch.tensor(genders))


class AutoModelForImageClassification:
    @staticmethod
    def from_pretrained(repo, **kwargs):
        _load_args("AutoModelForImageClassification", repo, kwargs)
        return _Model(kwargs.get("torch_dtype"))


class AutoImageProcessor:
    @staticmethod
    def from_pretrained(repo, **kwargs):
        _load_args("AutoImageProcessor", repo, kwargs)
        return _Processor()

"""Stand-in for InsightFace: `insightface.app.FaceAnalysis` finding face markers instead of faces.

A face marker is a solid rectangle of BGR colour (B, 255 - age, 255) with age 1 to 120 and B either 0 (a
female face, gender 0) or 255 (a male face, gender 1). Each connected marker region is one face: its bbox is
the region's [x1, y1, x2, y2] (x2, y2 exclusive) as float32, its age and gender come from the colour, its
det_score is DET_SCORE. Faces are listed in the order their regions are first met scanning rows from the top.

The pack is looked up like the real library: <root>/models/<name> must exist and hold at least one .onnx file,
else (where the real library would download) the constructor raises RuntimeError.

Configuration (module attribute for pytest, else the environment variable):
- `DET_SCORE` / QUILLMARSH_STANDIN_INSIGHTFACE_DET_SCORE: the detection score of every face (default 0.87654).
- `FAIL_LOAD` / QUILLMARSH_STANDIN_INSIGHTFACE_FAIL_LOAD="1": the constructor raises RuntimeError.
- QUILLMARSH_STANDIN_RECORD: a folder; each call appends a JSON line to <folder>/insightface.jsonl.
`CALLS` lists the calls in-process.
"""

from __future__ import annotations

import json
import os

__version__ = "0.0.0+standin"

DET_SCORE = None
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
        with open(os.path.join(folder, "insightface.jsonl"), "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry, default=str) + "\n")

"""Test fixtures for the Auto Tagger: a tiny real ONNX model, its tag file and images."""

from __future__ import annotations

import csv
import hashlib
import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SIDECAR = Path(os.environ.get("QUILLMARSH_SIDECAR_SOURCE") or HERE.parents[2] / "src/addons/sidecars/auto-tagger")
STANDINS = HERE.parent / "standins"
FAKE_GPU = HERE / "fake_gpu"

# (name, category, weights on the mean B, G, R channels, bias): tag i gets sigmoid(w . mean BGR + b).
DEFAULT_TAGS = [
    ("general", "9", (0.0, 0.0, 0.0), 2.0),
    ("sensitive", "9", (0.0, 0.0, 0.0), -2.0),
    ("questionable", "9", (0.0, 0.0, 0.0), -3.0),
    ("explicit", "9", (0.0, 0.0, 0.0), -4.0),
    ("red_thing", "0", (0.0, 0.0, 0.05), -5.0),
    ("blue_thing", "0", (0.05, 0.0, 0.0), -5.0),
    ("hero", "4", (0.0, 0.05, 0.0), -5.0),
]


def write_model(folder: Path, tags=DEFAULT_TAGS, extra_rows=None) -> Path:
    """model.onnx: ReduceMean over H and W, MatMul, Add, Sigmoid; and selected_tags.csv for its outputs."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    folder.mkdir(parents=True, exist_ok=True)
    weights = np.array([tag[2] for tag in tags], dtype=np.float32).T.copy()
    bias = np.array([tag[3] for tag in tags], dtype=np.float32)
    count = len(tags)
    graph = helper.make_graph(
        [
            helper.make_node("ReduceMean", ["input"], ["mean"], name="mean", axes=[1, 2], keepdims=0),
            helper.make_node("MatMul", ["mean", "weights"], ["logits_raw"], name="project"),
            helper.make_node("Add", ["logits_raw", "bias"], ["logits"], name="shift"),
            helper.make_node("Sigmoid", ["logits"], ["output"], name="squash"),
        ],
        "tiny_tagger",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 448, 448, 3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", count])],
        initializer=[numpy_helper.from_array(weights, "weights"), numpy_helper.from_array(bias, "bias")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, str(folder / "model.onnx"))
    with open(folder / "selected_tags.csv", "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["tag_id", "name", "category", "count"])
        for index, (name, category, _, _) in enumerate(tags):
            writer.writerow([index, name, category, 100])
        for row in extra_rows or []:
            writer.writerow(row)
    return folder


def write_image(path: Path, colour=(255, 0, 0), size=(640, 480)) -> Path:
    from PIL import Image

    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", size, colour).save(path)
    return path


def sha256_of(path: Path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def probe_environment(tmp_path: Path, path_dirs=(), extra_pythonpath=(), **variables) -> dict:
    """The environment for running the probe script by itself."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("QUILLMARSH_STANDIN_") and key != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_pythonpath), str(SIDECAR), str(STANDINS)])
    env["PATH"] = os.pathsep.join([*map(str, path_dirs), os.path.dirname(sys.executable)])
    temp = tmp_path / "probe-tmp"
    temp.mkdir(exist_ok=True)
    env["TMPDIR"] = str(temp)
    env.update({key: str(value) for key, value in variables.items()})
    return env


def profile_leftovers(folder: Path) -> list:
    return sorted(p.name for p in Path(folder).glob("quillmarsh-*"))

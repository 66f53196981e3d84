"""Auto Tagger: POST /predict over different full-HD JPEGs against the same work in a bare Python loop.

The sidecar runs in its own uvicorn process on the ONNX Runtime stand-in with the tiny model its tests write;
the floor, in this process, opens the same files, converts to RGB, resizes with Lanczos to 448, makes float32
BGR and runs a stand-in session of the same model. Requests and floor runs alternate image by image (which one
goes first alternates too), so both see the same page cache and the same machine load. The first request (model
load and the profiled first inference) and one floor run are left out of the figures.
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

from bench_support import PYTHON, STANDINS, BenchFailure, Sidecar, percentile, ratio_line, use_test_helpers

IMAGES = 100
WIDTH, HEIGHT = 1920, 1080
SIDE = 448
GOAL_P50 = 1.2


def make_images(folder: Path, count: int) -> list:
    """Different pictures: a colour gradient of its own per image with seeded grain, saved as JPEG."""
    import numpy as np
    from PIL import Image

    folder.mkdir(parents=True, exist_ok=True)
    rows = np.linspace(0.0, 1.0, HEIGHT, dtype=np.float32)[:, None]
    columns = np.linspace(0.0, 1.0, WIDTH, dtype=np.float32)[None, :]
    paths = []
    for index in range(count):
        generator = np.random.default_rng(index)
        start, end = generator.uniform(0, 255, 3), generator.uniform(0, 255, 3)
        mix = (rows * 0.5 + columns * 0.5)[:, :, None]
        pixels = start * (1.0 - mix) + end * mix
        pixels += generator.normal(0.0, 12.0, (HEIGHT, WIDTH, 1))
        image = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGB")
        path = folder / f"picture-{index:03d}.jpg"
        image.save(path, "JPEG", quality=90)
        paths.append(path)
    return paths


class Floor:
    """The bare loop in a fresh Python process of its own (tagger_floor.py), as fresh as the sidecar's: the
    allocator's history of this process (which made the fixtures) would otherwise make the floor up to 3x
    faster than any new process runs the same code. Driven one path a line; each answer is its seconds."""

    def __init__(self, model_path: Path, primed: bool = False):
        command = [PYTHON, "-B", str(Path(__file__).with_name("tagger_floor.py")), str(model_path)]
        if primed:
            command.append("--primed")
        env = {key: value for key, value in os.environ.items() if not key.startswith("QUILLMARSH_")}
        env["PYTHONPATH"] = str(STANDINS)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                        text=True, bufsize=1)

    def run(self, path: Path) -> float:
        self.process.stdin.write(f"{path}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise BenchFailure(f"the floor process exited with {self.process.wait()}")
        return float(answer)

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)


def run(work: Path) -> list:
    use_test_helpers("auto-tagger")
    import tagger_support

    model_dir = tagger_support.write_model(work / "tagger-model" / "vit-v3")
    paths = make_images(work / "tagger-images", IMAGES + 1)
    warm, measured = paths[0], paths[1:]

    requests, bare, primed, inside = [], [], [], []
    floor, primed_floor = Floor(model_dir / "model.onnx"), Floor(model_dir / "model.onnx", primed=True)
    try:
        with Sidecar("auto-tagger", work, {"TAGGER_MODEL_DIR": model_dir, "TAGGER_REQUESTED_DEVICE": "cpu",
                                            "QUILLMARSH_DATA_DIR": work / "tagger-data"}) as sidecar:
            def predict(path: Path) -> float:
                started = time.perf_counter()
                answer = sidecar.client.post("/predict", json={"file_path": str(path)})
                elapsed = time.perf_counter() - started
                if answer.status_code != 200 or not isinstance(answer.json().get("tags"), list):
                    raise BenchFailure(f"POST /predict {path.name} answered {answer.status_code}: "
                                       f"{answer.text[:500]}")
                inside.append(answer.json().get("timings_ms") or {})
                return elapsed

            predict(warm)
            inside.clear()
            floor.run(warm)
            primed_floor.run(warm)
            health = sidecar.client.get("/health").json()
            if health.get("execution_state") != "cpu" or not health.get("model_loaded"):
                raise BenchFailure(f"the tagger did not load its model on the CPU: {health}")
            # The three sides take turns per image, each first in turn.
            sides = [(requests, predict), (bare, floor.run), (primed, primed_floor.run)]
            for index, path in enumerate(measured):
                shift = index % len(sides)
                for figures, measure in sides[shift:] + sides[:shift]:
                    figures.append(measure(path))
            sidecar.check_alive()
    finally:
        floor.close()
        primed_floor.close()

    def ms(values, fraction):
        return percentile(values, fraction) * 1000

    p50, p99 = ms(requests, 0.50), ms(requests, 0.99)
    line50, met = ratio_line("POST /predict p50", p50, ms(bare, 0.50), GOAL_P50)
    print(f"Auto Tagger: {IMAGES} different {WIDTH}x{HEIGHT} JPEGs, one request at a time", flush=True)
    print(line50)
    print("  %-34s %10.1f ms  floor %10.1f ms  %5.2fx" % ("POST /predict p99", p99, ms(bare, 0.99),
                                                         p99 / ms(bare, 0.99)))
    print("  %-34s %10.1f ms  (p99 %.1f ms; the loop after one large block freed: not a goal)"
          % ("bare loop, primed allocator, p50", ms(primed, 0.50), ms(primed, 0.99)), flush=True)
    stages = ", ".join("%s %.1f ms" % (stage, percentile([t.get(stage, 0.0) for t in inside], 0.50))
                       for stage in ("preprocess", "inference", "postprocess"))
    print(f"  the sidecar's own timings, p50: {stages}", flush=True)
    if met:
        return []
    return [f"Auto Tagger: p50 {p50:.1f} ms is {p50 / ms(bare, 0.50):.2f}x the floor's {ms(bare, 0.50):.1f} ms "
            f"(goal {GOAL_P50}x)"]

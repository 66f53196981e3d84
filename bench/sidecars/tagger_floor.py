"""The Auto Tagger's work without the sidecar, in a bare loop: open, RGB, Lanczos to 448, float32, BGR, one run
of a stand-in ONNX Runtime session of the same model. Reads one image path a line on standard input and writes
the seconds that image took. With --primed, a 16 MiB buffer is allocated and freed first, which moves glibc's
threshold for serving large blocks by mmap so that the decoded pictures reuse already mapped pages."""

import sys
import time

import numpy as np
from PIL import Image

import onnxruntime

SIDE = 448


def main() -> None:
    model_path = sys.argv[1]
    if "--primed" in sys.argv[2:]:
        np.ones(16 * 1024 * 1024, dtype=np.uint8).sum()
    session = onnxruntime.InferenceSession(model_path, providers=["CPUExecutionProvider"])
    model_input = session.get_inputs()[0].name
    model_output = session.get_outputs()[0].name
    lanczos = getattr(Image, "Resampling", Image).LANCZOS
    for line in sys.stdin:
        started = time.perf_counter()
        with Image.open(line.rstrip("\n")) as image:
            rgb = image.convert("RGB").resize((SIDE, SIDE), lanczos)
        batch = np.ascontiguousarray(np.expand_dims(np.asarray(rgb, dtype=np.float32)[:, :, ::-1], 0))
        session.run([model_output], {model_input: batch})
        print(time.perf_counter() - started, flush=True)


if __name__ == "__main__":
    main()

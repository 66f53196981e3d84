"""The bundled add-ons' sidecars against floors measured in the same run.

- Auto Tagger: POST /predict over 100 different 1920x1080 JPEGs (p50, p99) against the same preprocessing and
  stand-in session in a bare Python loop. Goal: p50 within 1.2x.
- Whisper Subtitles: a 10-minute tone clip, the time to the first "cue" event and to "completed", against one
  ffmpeg decode of its audio to 16 kHz mono WAV. Goals: within 1.5x; the first cue within one chunk's extraction
  plus 1 s.
- SVP processing sessions: a 60 s 1280x720 30 fps clip raised to 60 fps, every segment fetched and acknowledged
  as it arrives (source seconds per second), against the same decoder, vspipe stand-in and encoder piped to
  /dev/null. Goals: within 1.15x; buffered_bytes never above max_buffer_bytes.

The sidecars run on Debian's Python with the stand-ins of the libraries it lacks, each in its own uvicorn
process. Fixtures are made afresh in a temporary folder and removed afterwards. Name figures on the command line
(tagger, whisper, svp) to run only those. Exits 1 on any error and when a goal is missed.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import BenchFailure  # noqa: E402

FIGURES = ("tagger", "whisper", "svp")


def main(argv) -> int:
    chosen = argv or list(FIGURES)
    unknown = [name for name in chosen if name not in FIGURES]
    if unknown:
        print(f"sidecars: unknown figure {', '.join(unknown)} (choose from {', '.join(FIGURES)})", file=sys.stderr)
        return 2
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            print(f"sidecars: {tool} is needed", file=sys.stderr)
            return 1
    missed = []
    work = Path(tempfile.mkdtemp(prefix="quillmarsh-bench-sidecars-"))
    try:
        for name in chosen:
            module = __import__(f"bench_{name}")
            started = time.monotonic()
            try:
                missed += module.run(work / name)
            except BenchFailure as exc:
                missed.append(f"{name}: {exc}")
            except Exception:  # noqa: BLE001 - any error fails the benchmark, loudly
                traceback.print_exc()
                missed.append(f"{name}: failed with an error (above)")
            print(f"  ({name} took {time.monotonic() - started:.0f} s in all)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if missed:
        print("sidecars: FAILED", file=sys.stderr)
        for line in missed:
            print("  " + line, file=sys.stderr)
        return 1
    print("sidecars: every goal met")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""SVP Manager's graph snapshots: the trusted directory, loading a named snapshot, the script that runs it on
frames from standard input, and the probe of the graph's output.

A snapshot is VapourSynth code, run as it is. It is run only when the file is the very one the program named:
a regular file directly inside a private directory of this user, whose SHA-256 matches the named digest.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import os
import re
import stat
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional, Tuple

SNAPSHOT_ROOT_ENV = "QUILLMARSH_SVP_SNAPSHOT_ROOT"
MAX_MANAGER_GRAPH_BYTES = 8 * 1024 * 1024
GRAPH_PROBE_TIMEOUT = 30.0


class ManagerGraphUnavailable(Exception):
    """The named snapshot cannot be run; the text says why."""


@dataclass(frozen=True)
class CapturedManagerGraph:
    revision: int
    path: Path
    sha256: str
    contents: bytes


@dataclass(frozen=True)
class GraphOutputInfo:
    width: int
    height: int
    fps_num: int
    fps_den: int


def _effective_uid() -> int:
    return os.geteuid()


def trusted_snapshot_root(environ: Optional[Dict[str, str]] = None) -> Path:
    environ = os.environ if environ is None else environ
    configured = environ.get(SNAPSHOT_ROOT_ENV, "")
    if not configured:
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not configured")
    root = Path(configured)
    if not root.is_absolute() or root.is_symlink():
        raise ManagerGraphUnavailable("SVP Manager snapshot root is invalid")
    try:
        resolved = root.resolve(strict=True)
    except (OSError, RuntimeError):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is unavailable") from None
    try:
        info = os.stat(resolved)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot root is unavailable") from None
    if not stat.S_ISDIR(info.st_mode):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not a directory")
    if os.name != "nt" and (info.st_uid != _effective_uid() or info.st_mode & 0o077):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not private")
    return resolved


def load_manager_snapshot(
    snapshot_path: str, expected_sha256: str, revision: int, root: Optional[Path] = None
) -> CapturedManagerGraph:
    root = trusted_snapshot_root() if root is None else Path(root)
    path = Path(snapshot_path)
    try:
        parent = path.parent.resolve(strict=True)
    except (OSError, RuntimeError):
        raise ManagerGraphUnavailable("SVP Manager snapshot is unavailable") from None
    if not path.is_absolute() or parent != root:
        raise ManagerGraphUnavailable("SVP Manager snapshot is outside the trusted root")
    path = parent / path.name
    try:
        info = os.lstat(path)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot is unavailable") from None
    if not stat.S_ISREG(info.st_mode):
        raise ManagerGraphUnavailable("SVP Manager snapshot is not a regular file")
    # Non-blocking so that a FIFO swapped in after the check cannot hold the open for ever.
    flags = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot could not be opened") from None
    with os.fdopen(fd, "rb") as handle:
        opened = os.fstat(handle.fileno())
        if not stat.S_ISREG(opened.st_mode):
            raise ManagerGraphUnavailable("SVP Manager snapshot is not a regular file")
        contents = handle.read(MAX_MANAGER_GRAPH_BYTES + 1)
    if len(contents) > MAX_MANAGER_GRAPH_BYTES:
        raise ManagerGraphUnavailable("SVP Manager snapshot is too large")
    digest = hashlib.sha256(contents).hexdigest()
    # The digest proves which file this is; it is no secret, the constant-time compare is just habit.
    if not hmac.compare_digest(digest, str(expected_sha256)):
        raise ManagerGraphUnavailable("SVP Manager snapshot hash does not match")
    return CapturedManagerGraph(revision=int(revision), path=path, sha256=digest, contents=contents)


# The frames reach the graph on standard input as raw YUV420P8; the clip `video_in` hands them out in order.
_STDIN_SOURCE = '''
import base64 as _base64
import ctypes as _ctypes
import hashlib as _hashlib
import sys as _sys

import vapoursynth as vs

core = vs.core

WIDTH = {width}
HEIGHT = {height}
FPS_NUM = {fps_num}
FPS_DEN = {fps_den}
NUM_FRAMES = {num_frames}
FRAME_SIZE = WIDTH * HEIGHT * 3 // 2
CHROMA_WIDTH = WIDTH // 2
CHROMA_HEIGHT = HEIGHT // 2
_PLANES = ((0, WIDTH, HEIGHT), (WIDTH * HEIGHT, CHROMA_WIDTH, CHROMA_HEIGHT),
           (WIDTH * HEIGHT + CHROMA_WIDTH * CHROMA_HEIGHT, CHROMA_WIDTH, CHROMA_HEIGHT))

_stdin = _sys.stdin.buffer
_reader = {{"next": 0, "last": None}}


def _read_frame():
    data = bytearray()
    while len(data) < FRAME_SIZE:
        chunk = _stdin.read(FRAME_SIZE - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _frame_bytes(n):
    state = _reader
    if n < state["next"] and state["last"] is not None:
        return state["last"]
    while state["next"] <= n:
        data = _read_frame()
        state["next"] += 1
        if len(data) < FRAME_SIZE:
            # The decoder ended early: repeat the last frame, or pad the very first one.
            if state["last"] is None:
                state["last"] = data + bytes(FRAME_SIZE - len(data))
            state["next"] = n + 1
            break
        state["last"] = data
    return state["last"]


def _fill(n, f):
    data = _frame_bytes(n)
    out = f.copy()
    for plane, (offset, width, height) in enumerate(_PLANES):
        stride = out.get_stride(plane)
        pointer = out.get_write_ptr(plane)
        if stride == width:
            _ctypes.memmove(pointer, data[offset:offset + width * height], width * height)
        else:
            for row in range(height):
                start = offset + row * width
                _ctypes.memmove(pointer + row * stride, data[start:start + width], width)
    return out


video_in = core.std.BlankClip(format=vs.YUV420P8, width=WIDTH, height=HEIGHT, fpsnum=FPS_NUM,
                              fpsden=FPS_DEN, length=max(NUM_FRAMES, 1))
video_in = core.std.ModifyFrame(clip=video_in, clips=video_in, selector=_fill)
'''

_GRAPH_RUN = '''
video_in_dw = {width}
video_in_dh = {height}
container_fps = {fps_num} / {fps_den}
display_fps = 0.0
display_res = [{width}, {height}]
user_data = ""
__file__ = {snapshot_path}

_graph_source = _base64.b64decode({encoded})
if _hashlib.sha256(_graph_source).hexdigest() != {sha256}:
    raise RuntimeError("SVP Manager snapshot hash does not match")
exec(compile(_graph_source, __file__, "exec"), globals())
'''


def generate_manager_snapshot_stdin_script(
    graph: CapturedManagerGraph, width: int, height: int, fps_num: int, fps_den: int, num_frames: int
) -> str:
    # Every value enters the script as a Python literal; only the verified snapshot runs as code.
    values = {
        "width": repr(int(width)),
        "height": repr(int(height)),
        "fps_num": repr(int(fps_num)),
        "fps_den": repr(int(fps_den)),
        "num_frames": repr(int(num_frames)),
    }
    source = _STDIN_SOURCE.format(**values)
    run = _GRAPH_RUN.format(
        snapshot_path=repr(str(graph.path)),
        encoded=repr(base64.b64encode(graph.contents).decode("ascii")),
        sha256=repr(graph.sha256),
        **values,
    )
    return source + run


_LABEL = re.compile(r"^\s*(width|height|fps|format name|format)\s*:\s*(.*)$", re.IGNORECASE)
_FRACTION = re.compile(r"^(\d+)\s*/\s*(\d+)")


def parse_graph_info(text: str) -> GraphOutputInfo:
    found: Dict[str, str] = {}
    for line in text.splitlines():
        match = _LABEL.match(line)
        if match:
            label = match.group(1).lower()
            if label == "format name":
                label = "format"
            found.setdefault(label, match.group(2).strip())
    sizes = {}
    for label in ("width", "height"):
        value = re.match(r"^-?\d+", found.get(label, ""))
        if value is None:
            raise ManagerGraphUnavailable(f"Manager graph did not report {label}")
        sizes[label] = int(value.group(0))
    rate = _FRACTION.match(found.get("fps", ""))
    if rate is None or int(rate.group(2)) <= 0:
        raise ManagerGraphUnavailable("Manager graph did not report a constant frame rate")
    if "yuv420p8" not in found.get("format", "").lower():
        raise ManagerGraphUnavailable("Manager graph output must be constant YUV420P8")
    fps_num, fps_den = int(rate.group(1)), int(rate.group(2))
    if not (1 <= sizes["width"] <= 16384 and 1 <= sizes["height"] <= 16384 and 0 < fps_num / fps_den <= 1000):
        raise ManagerGraphUnavailable("Manager graph output metadata is invalid")
    return GraphOutputInfo(sizes["width"], sizes["height"], fps_num, fps_den)


def probe_manager_graph(
    vspipe: str,
    graph: CapturedManagerGraph,
    width: int,
    height: int,
    fps_num: int,
    fps_den: int,
    num_frames: int,
    env: Optional[Dict[str, str]] = None,
) -> GraphOutputInfo:
    """Runs the graph on the source's geometry with `vspipe --info` and reads what it would put out."""
    script = generate_manager_snapshot_stdin_script(graph, width, height, fps_num, fps_den, num_frames)
    with tempfile.TemporaryDirectory(prefix="quillmarsh-svp-probe-") as folder:
        script_path = Path(folder) / "manager-probe.vpy"
        script_path.write_text(script, encoding="utf-8")
        try:
            result = subprocess.run(
                [vspipe, "--info", str(script_path), "-"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=env,
                timeout=GRAPH_PROBE_TIMEOUT,
            )
        except (OSError, subprocess.SubprocessError) as exc:
            raise ManagerGraphUnavailable(f"Manager graph evaluation failed: {exc}") from None
    if result.returncode != 0:
        errors = result.stderr.decode("utf-8", "replace")[-1000:]
        raise ManagerGraphUnavailable(errors or "vspipe graph evaluation failed")
    return parse_graph_info(result.stdout.decode("utf-8", "replace"))


def fraction_of(value: float, max_denominator: int = 100000) -> Tuple[int, int]:
    from fractions import Fraction

    rate = Fraction(value).limit_denominator(max_denominator)
    return rate.numerator, rate.denominator


__all__ = [
    "CapturedManagerGraph",
    "GraphOutputInfo",
    "MAX_MANAGER_GRAPH_BYTES",
    "ManagerGraphUnavailable",
    "fraction_of",
    "generate_manager_snapshot_stdin_script",
    "load_manager_snapshot",
    "parse_graph_info",
    "probe_manager_graph",
    "trusted_snapshot_root",
]

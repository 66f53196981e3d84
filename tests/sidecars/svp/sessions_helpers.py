"""Shared helpers of the processing-session tests: clips, fragmented MP4, snapshot roots and waiting."""

from __future__ import annotations

import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

STANDINS = Path(__file__).resolve().parent.parent / "standins"
FAKE_VSPIPE = STANDINS / "vapoursynth" / "vspipe.py"

# The demuxers the program itself lets ffmpeg open a library file with, and the words naming them.
ALLOWED_DEMUXERS = ("mov,matroska,avi,mpegts,mpeg,mpegvideo,flv,asf,ogg,nut,dv,rm,wtv,ivf,wav,w64,aiff,caf,au,mp3,"
                    "flac,aac,ac3,eac3,dts,ape,wv,tta,mpc8")
ALLOW_LIST = ["-protocol_whitelist", "file", "-format_whitelist", ALLOWED_DEMUXERS]

# A graph as SVP Manager would hand it over: it sees the source clip and sets the output itself.
PASS_THROUGH_GRAPH = b"video_in.set_output()\n"


def wait_for(condition, timeout=60.0, interval=0.02, what="condition"):
    """Polls until `condition()` is truthy and returns its value; fails after the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def make_clip(path: Path, seconds: float = 4.0, fps: str = "30", size: str = "160x120", audio: bool = True) -> Path:
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
               "-i", f"testsrc=size={size}:rate={fps}:duration={seconds}"]
    if audio:
        command += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:a", "aac", "-shortest"]
    command += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(path)]
    subprocess.run(command, check=True, timeout=120)
    return path


def fragmented_mp4(seconds: float = 3.0, fps: int = 30, audio: bool = False) -> bytes:
    """Real fragmented MP4 from ffmpeg and libx264, one fragment a second, as the session encoder writes."""
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
               "-i", f"testsrc=size=128x96:rate={fps}:duration={seconds}"]
    if audio:
        command += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:a", "aac"]
    command += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high",
                "-pix_fmt", "yuv420p", "-g", str(fps), "-keyint_min", str(fps), "-sc_threshold", "0",
                "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-"]
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, timeout=120).stdout


def box(kind: bytes, payload: bytes = b"") -> bytes:
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def stream(data: bytes) -> io.BytesIO:
    return io.BytesIO(data)


def private_root(tmp_path: Path) -> Path:
    root = tmp_path / "snapshots"
    root.mkdir(mode=0o700)
    os.chmod(root, 0o700)
    return root


def write_snapshot(root: Path, contents: bytes = PASS_THROUGH_GRAPH, name: str = "manager_snapshot-1.vpy"):
    path = root / name
    path.write_bytes(contents)
    os.chmod(path, 0o600)
    return path, hashlib.sha256(contents).hexdigest()


def graph_body(path: Path, digest: str, revision: int = 1) -> dict:
    return {"kind": "manager_snapshot", "revision": revision, "snapshot_path": str(path),
            "snapshot_sha256": digest}


def tool_environment() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(STANDINS), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


PYTHON = sys.executable


def concat_list(path: Path, named: Path) -> Path:
    """A concat list under a video's name: ffmpeg left to choose would read the file it names instead (one
    below the list's folder: the concat demuxer reads no name with a part beginning with a dot)."""
    path.write_text(f"ffconcat version 1.0\nfile '{os.path.relpath(named, path.parent)}'\n")
    return path


def raw_h264(path: Path) -> Path:
    """A bare H.264 stream, no container, under a video's name."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-f", "h264",
                    str(path)], check=True, timeout=120)
    return path


def recording_tool(path: Path, real: str, log: Path) -> str:
    """A tool that writes its name and arguments (one JSON list a line) to `log` and then becomes `real`."""
    path.write_text(f"#!{PYTHON}\nimport json, os, sys\n"
                    f"with open({str(log)!r}, 'a') as log:\n"
                    f"    log.write(json.dumps([{path.name!r}] + sys.argv[1:]) + '\\n')\n"
                    f"os.execv({real!r}, [{real!r}] + sys.argv[1:])\n")
    path.chmod(0o755)
    return str(path)


def recorded_runs(log: Path) -> list:
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def words_before(run: list, path: str) -> list:
    """The words of a run that come before the "-i" of `path` (or before `path` itself for ffprobe)."""
    at = run.index(str(path))
    return run[:at - 1] if at > 0 and run[at - 1] == "-i" else run[:at]

"""Helpers for the Whisper Subtitles sidecar's tests: media fixtures, a uvicorn on port 0, event reading."""

from __future__ import annotations

import json
import shutil
import stat
import subprocess
import threading
import time
import types
from pathlib import Path

import httpx
import uvicorn

DEADLINE_SECONDS = 60.0
# The tone of each 10 s window of the tone clip: 300 Hz, 400 Hz, ... 900 Hz for the last 5 s.
TONE_BASE_HZ = 300
TONE_STEP_HZ = 100


def tone_at(window: int) -> int:
    return TONE_BASE_HZ + TONE_STEP_HZ * window


def make_tone_clip(path: Path, seconds: int = 65) -> Path:
    """A small video whose audio is a sine that rises by 100 Hz every 10 seconds."""
    subprocess.run([
        "ffmpeg", "-v", "error", "-y",
        "-f", "lavfi", "-i", f"color=c=black:s=32x32:r=2:d={seconds}",
        "-f", "lavfi", "-i",
        f"aevalsrc=0.5*sin(2*PI*({TONE_BASE_HZ}+{TONE_STEP_HZ}*floor(t/10))*t):s=44100:d={seconds}",
        "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "64k", "-shortest", str(path),
    ], check=True, timeout=120)
    return path


def make_silent_clip(path: Path) -> Path:
    """A video without any audio stream."""
    subprocess.run([
        "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=32x32:r=2:d=2",
        "-c:v", "libx264", "-preset", "ultrafast", "-an", str(path),
    ], check=True, timeout=120)
    return path


def write_script(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def recording_tools(folder: Path, log: Path) -> Path:
    """ffmpeg and ffprobe wrappers that log each run and then hand over to the real tools."""
    folder.mkdir(parents=True, exist_ok=True)
    for tool in ("ffmpeg", "ffprobe"):
        real = shutil.which(tool)
        assert real, f"{tool} is needed"
        write_script(folder / tool, f'#!/bin/sh\necho "{tool} $*" >> "{log}"\nexec "{real}" "$@"\n')
    return folder


def sleeping_ffmpeg(folder: Path, pid_file: Path) -> Path:
    """An ffmpeg that records its pid and then sleeps, as a chunk extraction that never ends."""
    folder.mkdir(parents=True, exist_ok=True)
    write_script(folder / "ffmpeg", f'#!/bin/sh\necho $$ > "{pid_file}.tmp"\nmv "{pid_file}.tmp" "{pid_file}"\n'
                                    f'exec sleep 600\n')
    return folder


def fake_torch(cuda: bool) -> types.ModuleType:
    torch = types.ModuleType("torch")
    torch.cuda = types.SimpleNamespace(is_available=lambda: cuda)
    return torch


def wait_for(condition, what: str, deadline: float = DEADLINE_SECONDS):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def process_gone(pid: int) -> bool:
    """True once the process has exited (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as status:
            return status.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class _QuietServer(uvicorn.Server):
    def install_signal_handlers(self) -> None:  # the test runner owns the signals
        pass


class SidecarServer:
    """The sidecar app served by uvicorn on a free loopback port, in a thread of the test process."""

    def __init__(self, app):
        config = uvicorn.Config(app, host="127.0.0.1", port=0, log_level="warning", lifespan="on")
        self.server = _QuietServer(config)
        self.thread = threading.Thread(target=self.server.run, daemon=True)

    def __enter__(self) -> "SidecarServer":
        self.thread.start()
        wait_for(lambda: self.server.started or not self.thread.is_alive(), "the sidecar to listen")
        assert self.server.started, "uvicorn did not start"
        port = self.server.servers[0].sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{port}"
        self.client = httpx.Client(base_url=self.url, timeout=DEADLINE_SECONDS)
        return self

    def __exit__(self, *exc) -> None:
        try:
            self.client.post("/whisper/stop")
        finally:
            self.client.close()
            self.server.should_exit = True
            self.thread.join(DEADLINE_SECONDS)

    def events(self, stream_id: str, until=("completed", "error", "stopped"), on_open=None) -> list:
        """The stream's events, read until a terminal one (the server ends the stream there)."""
        received = []
        with httpx.Client(base_url=self.url, timeout=DEADLINE_SECONDS) as client:
            with client.stream("GET", f"/whisper/events/{stream_id}") as answer:
                assert answer.status_code == 200, answer.read()
                assert answer.headers["content-type"].startswith("text/event-stream")
                if on_open:
                    on_open()
                for line in answer.iter_lines():
                    line = line.rstrip("\r\n")  # older httpx keeps the line ends
                    if line.startswith("data: "):
                        event = json.loads(line[len("data: "):])
                        received.append(event)
                        if event["type"] in until:
                            break
        return received


"""Which containers ffprobe and ffmpeg may open a video with: those of the program's own list, named on every
run, so a concat list or a bare stream under a video's name is refused instead of read."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import faster_whisper
from whisper_support import recording_tools, wait_for

# The demuxers the program itself lets ffmpeg open a library file with.
ALLOWED_DEMUXERS = ("mov,matroska,avi,mpegts,mpeg,mpegvideo,flv,asf,ogg,nut,dv,rm,wtv,ivf,wav,w64,aiff,caf,au,mp3,"
                    "flac,aac,ac3,eac3,dts,ape,wv,tta,mpc8")
ALLOW_LIST = f"-protocol_whitelist file -format_whitelist {ALLOWED_DEMUXERS}"


def program_containers():
    """The container names of the program's own list, read from its source."""
    source = (Path(__file__).resolve().parents[3] / "src" / "services" / "media_formats.cpp").read_text()
    listed = re.search(r"ALLOWED = \{(.*?)\};", source, re.S)
    return tuple(re.findall(r'"([^"]+)"', listed.group(1)))


def test_the_sidecar_allows_the_containers_the_program_allows(app_module):
    assert app_module.ALLOWED_CONTAINERS == program_containers()
    assert ",".join(name.split(",")[0] for name in program_containers()) == ALLOWED_DEMUXERS


@pytest.fixture
def tool_log(tmp_path, monkeypatch):
    log = tmp_path / "tools.log"
    log.touch()
    monkeypatch.setenv("PATH", str(recording_tools(tmp_path / "bin", log)) + os.pathsep + os.environ["PATH"])
    return log


def runs_on(log, path):
    return [line for line in log.read_text().splitlines() if line.endswith(f" {path}") or f" -i {path} " in line]


def test_each_run_on_a_video_names_the_container_its_probe_found(sidecar, clip, tool_log):
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(clip), "stream_id": "real",
                                                             "language": "en",
                                                             "config": {"model_size": "tiny", "chunk_duration": 60}})
    assert answer.status_code == 200, answer.text
    wait_for(lambda: sidecar.client.get("/whisper/status/real").json()["state"] == "completed", "the subtitles")
    assert "tone 900 Hz" in sidecar.client.get("/whisper/vtt/real/subtitles.vtt").text
    runs = runs_on(tool_log, clip)
    probes = [line for line in runs if line.startswith("ffprobe ")]
    chunks = [line for line in runs if line.startswith("ffmpeg ")]
    assert len(probes) == 3 and len(chunks) == 2  # container, audio and duration; two chunks
    assert probes[0].endswith(f" {ALLOW_LIST} {clip}")
    assert all(line.endswith(f" {ALLOW_LIST} -f mov {clip}") for line in probes[1:])
    assert all(f" {ALLOW_LIST} -f mov -i {clip} " in line for line in chunks)


def concat_list(path, named):
    """A concat list under a video's name, naming a file below its folder (the concat demuxer reads no name with a
    part beginning with a dot)."""
    path.write_text(f"ffconcat version 1.0\nfile '{os.path.relpath(named, path.parent)}'\n")
    return path


def raw_h264(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=32x32:r=2:d=1",
                    "-c:v", "libx264", "-preset", "ultrafast", "-f", "h264", str(path)], check=True, timeout=120)
    return path


@pytest.mark.parametrize("disguise", ["concat list", "bare H.264"])
def test_a_file_without_an_allowed_container_is_not_a_video(sidecar, clip, tmp_path, tool_log, disguise):
    library = tmp_path / "library"
    library.mkdir()
    if disguise == "concat list":
        private = library / "private"
        private.mkdir()
        # The clip has speech: read through the list, it would be transcribed.
        source = concat_list(library / "x.mkv", shutil.copy(clip, private / "secret.mp4"))
    else:
        source = raw_h264(library / "x.mkv")
    tool_log.write_text("")  # only the sidecar's runs
    answer = sidecar.client.post("/whisper/generate", json={"file_path": str(source), "stream_id": "odd",
                                                             "language": "en", "config": {"model_size": "tiny"}})
    assert (answer.status_code, answer.json()) == (500, {"detail": "Not a video"})
    status = sidecar.client.get("/whisper/status/odd").json()
    assert (status["state"], status["error"]) == ("failed", "Not a video")
    runs = runs_on(tool_log, source)
    assert len(runs) == 1 and runs[0].startswith("ffprobe ") and runs[0].endswith(f" {ALLOW_LIST} {source}")
    assert faster_whisper.calls == []
    assert not (library / "x.en.vtt").exists()

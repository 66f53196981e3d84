"""SVP Sidecar: raises a local video's frame rate with SVPflow under VapourSynth and serves the result.

Two ways to play: an HLS stream (decoder -> vspipe -> encoder, MPEG-TS segments on disk) served here, and
the bounded fragmented-MP4 processing sessions whose router lives in session_api. A play or stop of the HLS
API first stops every stream and every processing session.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import uuid
from collections import OrderedDict
from typing import Any, Dict, List, Optional, Tuple

import pydantic
from fastapi import FastAPI, HTTPException, Request
from fastapi.responses import FileResponse, JSONResponse
from pydantic import BaseModel

PYDANTIC_2 = pydantic.VERSION.startswith("2")

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("svp")
logger.setLevel(logging.INFO)

SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN"
SIDECAR_TOKEN_HEADER = b"x-quillmarsh-sidecar-token"

# How long a play waits for the first playable segment, and how often it looks. Tests shorten the wait.
READY_TIMEOUT = 45.0
READY_POLL_INTERVAL = 0.3
PIPELINE_POLL_INTERVAL = 0.5
TOOL_CHECK_TIMEOUT = 5.0
STDERR_KEEP = 12000

# ---------------------------------------------------------------------------------------------------------
# Tools

PASSED_ENV = ("QUILLMARSH_FFMPEG", "QUILLMARSH_FFPROBE", "QUILLMARSH_VSPIPE", "QUILLMARSH_SVP_PLUGIN_PATH",
              "QUILLMARSH_VS_PYTHON", "QUILLMARSH_VS_PLUGIN_PATH", "QUILLMARSH_SVP_SNAPSHOT_ROOT")
PLUGIN_FILE_NAMES = ("libsvpflow1.so", "libsvpflow2.so")
DEFAULT_PLUGIN_DIRS = ("/opt/svp/plugins", "/usr/lib/svp/plugins")
FALLBACK_PLUGIN_DIR = "/opt/svp/plugins"


def _env_file(name: str) -> Optional[str]:
    value = os.environ.get(name)
    if value and os.path.isfile(value):
        return value
    return None


def find_ffmpeg() -> Optional[str]:
    return _env_file("QUILLMARSH_FFMPEG") or shutil.which("ffmpeg")


def find_ffprobe() -> Optional[str]:
    found = _env_file("QUILLMARSH_FFPROBE") or shutil.which("ffprobe")
    if found:
        return found
    ffmpeg = find_ffmpeg()
    if ffmpeg:
        beside = os.path.join(os.path.dirname(ffmpeg), "ffprobe")
        if os.path.isfile(beside):
            return beside
    return None


def find_vspipe() -> Optional[str]:
    return _env_file("QUILLMARSH_VSPIPE") or shutil.which("vspipe")


def find_svp_plugin_dir() -> Optional[str]:
    value = os.environ.get("QUILLMARSH_SVP_PLUGIN_PATH")
    if value and os.path.isdir(value):
        return value
    for candidate in DEFAULT_PLUGIN_DIRS:
        if os.path.isdir(candidate):
            return candidate
    return None


def svp_plugin_paths() -> Tuple[str, str]:
    """The two SVPflow libraries a script loads; the usual folder when none was found."""
    folder = find_svp_plugin_dir() or FALLBACK_PLUGIN_DIR
    return tuple(os.path.join(folder, name) for name in PLUGIN_FILE_NAMES)  # type: ignore[return-value]


def svp_plugins_present() -> bool:
    folder = find_svp_plugin_dir()
    return bool(folder) and all(os.path.isfile(os.path.join(folder, n)) for n in PLUGIN_FILE_NAMES)


def clean_tool_env() -> Dict[str, str]:
    """The environment of the tool processes: the sidecar's virtual environment must not leak into the
    Python that vspipe embeds, so only a known set of variables passes."""
    inherited = os.environ
    path: List[str] = []
    for entry in ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"] + \
            inherited.get("PATH", "").split(os.pathsep):
        if entry and entry not in path:
            path.append(entry)
    env = {
        "PATH": ":".join(path),
        "HOME": inherited.get("HOME") or "/tmp",
        "USER": inherited.get("USER") or "user",
        "LANG": inherited.get("LANG") or "en_US.UTF-8",
        "DISPLAY": inherited.get("DISPLAY") or ":0",
        "XDG_RUNTIME_DIR": inherited.get("XDG_RUNTIME_DIR") or f"/run/user/{os.getuid()}",
    }
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PKG_CONFIG_PATH") + PASSED_ENV:
        if inherited.get(name):
            env[name] = inherited[name]
    return env


def _run_quiet(args: List[str], timeout: float) -> bool:
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=clean_tool_env(), timeout=timeout)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


def vapoursynth_importable() -> bool:
    try:
        import vapoursynth  # noqa: F401
    except Exception:  # noqa: BLE001 - a broken install counts as missing
        return False
    return True


# The slow checks (vspipe --version, one NVENC frame) are cached: vspipe's per resolved path and
# modification time, NVENC's per ffmpeg path for the life of the process.
_check_lock = threading.Lock()
_vspipe_checks: Dict[Tuple[str, float], bool] = {}
_nvenc_checks: Dict[str, bool] = {}
_checks_running = False

NVENC_TEST_ARGS = ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=size=256x144:rate=1",
                   "-frames:v", "1", "-an", "-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll", "-f", "null", "-"]


def _vspipe_key(path: str) -> Optional[Tuple[str, float]]:
    try:
        real = os.path.realpath(path)
        return real, os.stat(real).st_mtime
    except OSError:
        return None


def check_vspipe(path: Optional[str]) -> bool:
    """Runs vspipe --version now and remembers the answer."""
    if not path:
        return False
    ok = _run_quiet([path, "--version"], TOOL_CHECK_TIMEOUT)
    key = _vspipe_key(path)
    if key:
        with _check_lock:
            _vspipe_checks[key] = ok
    return ok


def cached_vspipe(path: Optional[str]) -> Optional[bool]:
    key = _vspipe_key(path) if path else None
    if key is None:
        return False if not path else None
    with _check_lock:
        return _vspipe_checks.get(key)


def nvenc_available(ffmpeg: Optional[str]) -> bool:
    """Whether ffmpeg really encodes a frame with NVENC; a build that merely lists the encoder does not
    count. Runs once per ffmpeg path."""
    if not ffmpeg:
        return False
    with _check_lock:
        if ffmpeg in _nvenc_checks:
            return _nvenc_checks[ffmpeg]
    ok = _run_quiet([ffmpeg] + NVENC_TEST_ARGS, TOOL_CHECK_TIMEOUT)
    with _check_lock:
        _nvenc_checks[ffmpeg] = ok
    return ok


def cached_nvenc(ffmpeg: Optional[str]) -> Optional[bool]:
    if not ffmpeg:
        return False
    with _check_lock:
        return _nvenc_checks.get(ffmpeg)


def _run_health_checks() -> None:
    global _checks_running
    try:
        vspipe = find_vspipe()
        if vspipe and cached_vspipe(vspipe) is None:
            check_vspipe(vspipe)
        ffmpeg = find_ffmpeg()
        if ffmpeg:
            nvenc_available(ffmpeg)
    except Exception:  # noqa: BLE001 - a failed check leaves its flag false
        logger.exception("[SVP] tool checks failed")
    finally:
        with _check_lock:
            _checks_running = False


def start_health_checks() -> None:
    """Starts the slow checks on a worker thread unless they run already."""
    global _checks_running
    with _check_lock:
        if _checks_running:
            return
        _checks_running = True
    threading.Thread(target=_run_health_checks, name="svp-tool-checks", daemon=True).start()


# ---------------------------------------------------------------------------------------------------------
# Presets, requests and the script generator

SVP_PRESETS: Dict[str, Dict[str, str]] = {
    "fast": {
        "super": "{gpu:1,pel:1,scale:{up:0,down:4}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:0},main:{search:{coarse:{type:2,distance:-6,"
                   "bad:{sad:2000,range:24}},type:2,distance:6}},refine:[{thsad:200}]}",
    },
    "balanced": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-8,"
                   "bad:{sad:2000,range:24}},type:2,distance:8}},refine:[{thsad:200}]}",
    },
    "quality": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:2},main:{search:{coarse:{type:2,distance:-10,"
                   "bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
    },
    "max": {
        "super": "{gpu:1,pel:4,scale:{up:2,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:3},main:{search:{coarse:{type:4,distance:-12,"
                   "bad:{sad:1000,range:24}},type:4,distance:12}},refine:[{thsad:200},{thsad:100},{thsad:50}]}",
    },
    "animation": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:2},main:{search:{coarse:{type:2,distance:-8,"
                   "bad:{sad:1500,range:24}},type:2,distance:8}},refine:[{thsad:150}]}",
    },
    "film": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-10,"
                   "bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
    },
}

TARGET_RESOLUTIONS = {
    "480p": (854, 480), "720p": (1280, 720), "1080p": (1920, 1080), "1080p_enhanced": (1920, 1080),
    "1440p": (2560, 1440), "4k": (3840, 2160), "2160p": (3840, 2160),
}

# A custom parameter string ends up inside a Python script that vspipe runs; it is written there as a
# string literal, and on top of that only SVP's own parameter syntax is accepted.
SVP_PARAM_PATTERN = re.compile(r"[A-Za-z0-9_{}\[\]:,. \-]*")
SVP_PARAM_MAX_LENGTH = 4096
CUSTOM_PARAM_FIELDS = ("custom_super", "custom_analyse", "custom_smooth")


def check_svp_param_text(value: Optional[str]) -> Optional[str]:
    if value is None:
        return value
    if len(value) > SVP_PARAM_MAX_LENGTH:
        raise ValueError(f"at most {SVP_PARAM_MAX_LENGTH} characters of SVP parameter syntax")
    if not SVP_PARAM_PATTERN.fullmatch(value):
        raise ValueError("only SVP parameter syntax is allowed: letters, digits, _ { } [ ] : , . - and spaces")
    return value


class PlayRequest(BaseModel):
    file_path: str
    target_fps: int = 60
    preset: str = "balanced"
    start_position: float = 0.0
    use_nvof: bool = True
    shader: int = 23
    artifact_masking: int = 100
    frame_interpolation: int = 2
    custom_super: Optional[str] = None
    custom_analyse: Optional[str] = None
    custom_smooth: Optional[str] = None
    target_bitrate: Optional[str] = None
    target_resolution: Optional[str] = None

    if PYDANTIC_2:
        @pydantic.field_validator(*CUSTOM_PARAM_FIELDS)
        @classmethod
        def _svp_syntax(cls, value):
            return check_svp_param_text(value)
    else:
        @pydantic.validator(*CUSTOM_PARAM_FIELDS)
        def _svp_syntax(cls, value):  # noqa: N805
            return check_svp_param_text(value)


def validate_play_request(body: Dict[str, Any]) -> Tuple[Optional[PlayRequest], Optional[list]]:
    """The request, or FastAPI's list of validation errors (each located in the body)."""
    fields = {k: v for k, v in body.items() if k != "transition_id"}
    try:
        if PYDANTIC_2:
            return PlayRequest.model_validate(fields), None
        return PlayRequest.parse_obj(fields), None
    except pydantic.ValidationError as exc:
        errors = exc.errors(include_url=False) if PYDANTIC_2 else exc.errors()
        listed = []
        for error in errors:
            error = dict(error)
            error["loc"] = ["body"] + list(error.get("loc", ()))
            listed.append(error)
        return None, json.loads(json.dumps(listed, default=str))


def _request_values(req: PlayRequest) -> Dict[str, Any]:
    return req.model_dump() if PYDANTIC_2 else req.dict()


def build_svp_params(values: Dict[str, Any]) -> Tuple[str, str, str]:
    """The super, analyse and smoothing strings of a play, after the NVOF, GPU and rate rewrites."""
    preset = SVP_PRESETS.get(values.get("preset") or "", SVP_PRESETS["balanced"])
    use_nvof = bool(values.get("use_nvof", True))
    custom_super = values.get("custom_super")
    custom_analyse = values.get("custom_analyse")
    custom_smooth = values.get("custom_smooth")
    super_params = custom_super if custom_super else preset["super"]
    analyse_params = custom_analyse if custom_analyse else preset["analyse"]
    if not custom_analyse:
        if use_nvof:
            if "nvof:" not in analyse_params:
                analyse_params = analyse_params.replace("{gpu:1,", "{gpu:1,nvof:1,")
        else:
            analyse_params = analyse_params.replace(",nvof:1", "").replace("nvof:1,", "")
    if custom_smooth:
        smooth_params = custom_smooth
    else:
        smooth_params = ("{gpuid:0,algo:" + str(values.get("shader", 23)) + ",mask:{area:"
                         + str(values.get("artifact_masking", 100)) + "},scene:{}}")
    if "rate:" not in smooth_params:
        smooth_params = smooth_params.replace(
            "{", "{rate:{num:" + str(values.get("target_fps", 60)) + ",den:1,abs:true},", 1)
    if not use_nvof:
        super_params = super_params.replace("gpu:1", "gpu:0")
        analyse_params = analyse_params.replace("gpu:1", "gpu:0")
        analyse_params = analyse_params.replace(",nvof:1", "").replace("nvof:1,", "").replace("nvof:1", "")
        if not custom_smooth:
            smooth_params = smooth_params.replace("gpuid:0,", "")
    return super_params, analyse_params, smooth_params


def uses_nvof_form(values: Dict[str, Any]) -> bool:
    return bool(values.get("use_nvof", True)) and not any(values.get(f) for f in CUSTOM_PARAM_FIELDS)


def preset_block_width(values: Dict[str, Any]) -> int:
    preset = SVP_PRESETS.get(values.get("preset") or "", SVP_PRESETS["balanced"])
    match = re.search(r"block:\{w:(\d+)", preset["analyse"])
    return int(match.group(1)) if match else 16


def nvof_vector_geometry(width: int, height: int, block: int) -> Tuple[int, int, int, int]:
    """The NVOF vector source: (out width, out height, window width, window height)."""
    def one(size):
        if size < block:
            return size, size
        return size // block * 4, size // block * block
    out_w, win_w = one(width)
    out_h, win_h = one(height)
    return out_w, out_h, win_w, win_h


_STDIN_READER = '''
_stdin = sys.stdin.buffer
_reader = {"next": 0, "last": None}


def _read_exact(size):
    parts = []
    remaining = size
    while remaining > 0:
        chunk = _stdin.read(remaining)
        if not chunk:
            break
        parts.append(chunk)
        remaining -= len(chunk)
    return b"".join(parts)


def _copy_plane(frame, plane, data, offset, width, height):
    stride = frame.get_stride(plane)
    pointer = frame.get_write_ptr(plane)
    if stride == width:
        ctypes.memmove(pointer, data[offset:offset + width * height], width * height)
        return
    for row in range(height):
        start = offset + row * width
        ctypes.memmove(pointer + row * stride, data[start:start + width], width)


def _fill_frame(n, f):
    if n < _reader["next"] and _reader["last"] is not None:
        return _reader["last"]
    while _reader["next"] < n:
        if len(_read_exact(FRAME_SIZE)) < FRAME_SIZE:
            break
        _reader["next"] += 1
    data = _read_exact(FRAME_SIZE)
    if len(data) < FRAME_SIZE:
        if _reader["last"] is not None:
            return _reader["last"]
        data = data + bytes(FRAME_SIZE - len(data))
    _reader["next"] = n + 1
    out = f.copy()
    luma = WIDTH * HEIGHT
    chroma = CHROMA_WIDTH * CHROMA_HEIGHT
    _copy_plane(out, 0, data, 0, WIDTH, HEIGHT)
    _copy_plane(out, 1, data, luma, CHROMA_WIDTH, CHROMA_HEIGHT)
    _copy_plane(out, 2, data, luma + chroma, CHROMA_WIDTH, CHROMA_HEIGHT)
    _reader["last"] = out
    return out


clip = core.std.BlankClip(width=WIDTH, height=HEIGHT, format=vs.YUV420P8, length=max(NUM_FRAMES, 1),
                          fpsnum=FPS_NUM, fpsden=FPS_DEN)
clip = core.std.ModifyFrame(clip, clip, _fill_frame)
'''


def generate_vspipe_stdin_script(width: int, height: int, fps_num: int, fps_den: int, num_frames: int,
                                 values: Dict[str, Any], graph_script: Optional[str] = None) -> str:
    """A VapourSynth script that reads raw YUV420P8 frames of the given size from standard input and sets
    the interpolated clip `smooth` as its output. Every value is written as a Python literal."""
    width, height = int(width), int(height)
    fps_num, fps_den, num_frames = int(fps_num), int(fps_den), int(num_frames)
    lines = [
        "import ctypes",
        "import sys",
        "",
        "import vapoursynth as vs",
        "",
        "core = vs.core",
        "",
        f"WIDTH = {width!r}",
        f"HEIGHT = {height!r}",
        f"FPS_NUM = {fps_num!r}",
        f"FPS_DEN = {fps_den!r}",
        f"NUM_FRAMES = {num_frames!r}",
        f"FRAME_SIZE = {width * height * 3 // 2!r}",
        f"CHROMA_WIDTH = {width // 2!r}",
        f"CHROMA_HEIGHT = {height // 2!r}",
        _STDIN_READER,
    ]
    if graph_script is not None:
        lines.append(graph_script)
    else:
        super_params, analyse_params, smooth_params = build_svp_params(values)
        plugin1, plugin2 = svp_plugin_paths()
        source_fps = fps_num / fps_den if fps_den else 30.0
        lines += [
            f"core.std.LoadPlugin(path={plugin1!r})",
            f"core.std.LoadPlugin(path={plugin2!r})",
            f"SUPER_PARAMS = {super_params!r}",
            f"ANALYSE_PARAMS = {analyse_params!r}",
            f"SMOOTH_PARAMS = {smooth_params!r}",
            f"SOURCE_FPS = {source_fps!r}",
            "",
        ]
        if uses_nvof_form(values):
            out_w, out_h, win_w, win_h = nvof_vector_geometry(width, height, preset_block_width(values))
            lines += [
                "_smooth_nvof = getattr(core.svp2, 'SmoothFps_NVOF', None)",
                "if _smooth_nvof is None:",
                "    raise vs.Error('NVOF unavailable: installed SVPflow has no SmoothFps_NVOF')",
                "try:",
                f"    vec_src = core.resize.Bicubic(clip, width={out_w!r}, height={out_h!r}, src_left=0, "
                f"src_top=0, src_width={win_w!r}, src_height={win_h!r})",
                "    smooth = _smooth_nvof(clip, SMOOTH_PARAMS, vec_src=vec_src, src=clip, fps=SOURCE_FPS)",
                "except Exception as exc:",
                "    raise vs.Error('NVOF unavailable: ' + str(exc))",
            ]
        else:
            lines += [
                "super_clip = core.svp1.Super(clip, SUPER_PARAMS)",
                "vectors = core.svp1.Analyse(super_clip['clip'], super_clip['data'], clip, ANALYSE_PARAMS)",
                "smooth = core.svp2.SmoothFps(clip, super_clip['clip'], super_clip['data'], vectors['clip'],",
                "                             vectors['data'], SMOOTH_PARAMS, src=clip, fps=SOURCE_FPS)",
            ]
    lines += ["", "smooth.set_output()", ""]
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------------------
# Which containers ffmpeg and ffprobe may open a library file with

# This mirrors the program's own list of media containers (its media formats service), kept here because the
# sidecar ships as plain Python beside the program. ffmpeg chooses a demuxer from a file's content, whatever
# the file is called, and several demuxers read other files (concat lists, HLS playlists, image sequences): a
# "trip.mkv" holding a concat list would have the decoder read any video on the machine. So every probe names
# these demuxers and the file protocol alone, and each later run names with -f the demuxer the probe agreed on.
ALLOWED_CONTAINERS = (
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts", "mpeg", "mpegvideo", "flv", "asf", "ogg",
    "nut", "dv", "rm", "wtv", "ivf", "wav", "w64", "aiff", "caf", "au", "mp3", "flac", "aac", "ac3",
    "eac3", "dts", "ape", "wv", "tta", "mpc8")
NOT_A_VIDEO = "Not a video"
_FORMAT_REFUSAL = "] Format not on whitelist"


class NotAVideo(Exception):
    def __init__(self) -> None:
        super().__init__(NOT_A_VIDEO)


def demuxer_for(format_name: Optional[str]) -> Optional[str]:
    """The demuxer to name with -f for the container ffprobe reported (its whole "format_name"), or None
    when that container is not on the list."""
    if format_name in ALLOWED_CONTAINERS:
        return format_name.split(",", 1)[0]
    return None


def probe_input_words() -> List[str]:
    return ["-protocol_whitelist", "file", "-format_whitelist",
            ",".join(name.split(",", 1)[0] for name in ALLOWED_CONTAINERS)]


def input_words(demuxer: str) -> List[str]:
    """The options before the "-i" of a library file whose probe agreed on `demuxer`."""
    return probe_input_words() + ["-f", demuxer]


# ---------------------------------------------------------------------------------------------------------
# Source probe and audio gain

def _parse_rate(text: Optional[str]) -> Tuple[Tuple[int, int], float]:
    text = (text or "30/1").strip()
    if "/" in text:
        num_text, _, den_text = text.partition("/")
        num, den = int(num_text), int(den_text)
        return (num, den), (num / den if den else 30.0)
    rate = float(text) if text else 30.0
    return (int(rate * 1000), 1000), rate


def get_video_info(file_path: str) -> Optional[Dict[str, Any]]:
    """Width, height, frame rate (pair and value), duration, frame count, whether there is audio and the
    demuxer of its container; None when ffprobe cannot tell. Raises NotAVideo for a file whose container is
    not on the list."""
    ffprobe = find_ffprobe() or "ffprobe"
    try:
        done = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,duration,r_frame_rate,avg_frame_rate,nb_frames", "-show_entries",
             "format=duration,format_name", "-of", "json"] + probe_input_words() + [file_path],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env=clean_tool_env())
        if done.returncode != 0:
            if _FORMAT_REFUSAL in done.stderr.decode("utf-8", "replace"):
                raise NotAVideo()
            return None
        data = json.loads(done.stdout.decode("utf-8", "replace"))
        demuxer = demuxer_for((data.get("format") or {}).get("format_name"))
        if demuxer is None:
            raise NotAVideo()
        stream = (data.get("streams") or [{}])[0]
        width = int(stream.get("width") or 0)
        height = int(stream.get("height") or 0)
        fps_pair, fps = _parse_rate(stream.get("avg_frame_rate"))
        duration = 0.0
        for value in (stream.get("duration"), (data.get("format") or {}).get("duration")):
            if value not in (None, "", "N/A"):
                duration = float(value)
                break
        nb_frames = stream.get("nb_frames")
        if nb_frames not in (None, "", "N/A"):
            frames = int(nb_frames)
        elif duration > 0 and fps > 0:
            frames = int(duration * fps)
        else:
            frames = 0
        audio = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type", "-of",
             "csv=p=0"] + input_words(demuxer) + [file_path],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=10, env=clean_tool_env())
        has_audio = bool(audio.stdout.strip())
    except NotAVideo:
        raise
    except Exception:  # noqa: BLE001 - any other failure means no information
        return None
    return {"width": width, "height": height, "fps_num": fps_pair[0], "fps_den": fps_pair[1], "fps": fps,
            "duration": duration, "frames": frames, "has_audio": has_audio, "demuxer": demuxer}


_MAX_VOLUME = re.compile(r"max_volume:\s*([-+]?[0-9.]+|-?inf)\s*dB")


def audio_gain_for_peak(peak_db: float) -> float:
    """Loud sources come down to a -2 dB peak; quiet ones are never raised."""
    return max(-12.0, min(0.0, -2.0 - peak_db))


def detect_audio_gain(file_path: str, demuxer: str) -> float:
    ffmpeg = find_ffmpeg() or "ffmpeg"
    try:
        done = subprocess.run([ffmpeg] + input_words(demuxer) + ["-i", file_path, "-vn", "-af", "volumedetect",
                                                                "-t", "15", "-f", "null", "-"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env=clean_tool_env())
    except (OSError, subprocess.SubprocessError):
        return 0.0
    match = _MAX_VOLUME.search(done.stderr.decode("utf-8", "replace"))
    if not match:
        return 0.0
    try:
        peak = float(match.group(1))
    except ValueError:
        return 0.0
    return audio_gain_for_peak(peak)


# ---------------------------------------------------------------------------------------------------------
# HLS streams

GPU_RENDERER_MARKERS = ("unable to init GPU-based renderer", "NVOF unavailable:", "SVSmoothFps: unable to init NVOF",
                        "SVSmoothFps: NVOF runtime error")


def is_gpu_renderer_error(text: Optional[str]) -> bool:
    return bool(text) and any(marker in text for marker in GPU_RENDERER_MARKERS)


def vspipe_error_text(code: int, stderr_tail: str) -> str:
    if not stderr_tail.strip():
        return f"vspipe exited with code {code} but produced no stderr"
    if "unable to init GPU-based renderer" in stderr_tail:
        return "SVP NVIDIA Optical Flow/GPU renderer failed to initialize. vspipe error: " + stderr_tail
    return "vspipe error: " + stderr_tail


class StreamStartError(Exception):
    pass


def _kill_process(proc: Optional[subprocess.Popen]) -> None:
    if proc is None:
        return
    try:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
    except (OSError, subprocess.SubprocessError):
        pass
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        try:
            if pipe is not None:
                pipe.close()
        except OSError:
            pass


class SVPStream:
    def __init__(self, values: Dict[str, Any], use_nvof: bool):
        self.stream_id = uuid.uuid4().hex[:8]
        self.values = dict(values)
        if self.values.get("preset") not in SVP_PRESETS:
            self.values["preset"] = "balanced"
        self.values["use_nvof"] = use_nvof
        self.use_nvof = use_nvof
        self.ffmpeg = find_ffmpeg() or "ffmpeg"
        self.vspipe = find_vspipe() or "vspipe"
        self.use_nvenc = False
        self.demuxer: Optional[str] = None  # the container's demuxer, once the source was probed
        self.decoder: Optional[subprocess.Popen] = None
        self.vspipe_proc: Optional[subprocess.Popen] = None
        self.encoder: Optional[subprocess.Popen] = None
        self.stderr: Dict[str, bytearray] = {"decoder": bytearray(), "vspipe": bytearray(), "encoder": bytearray()}
        self.temp_dir: Optional[str] = None
        self.error: Optional[str] = None
        self.audio_gain = 0.0
        self.width = 0
        self.height = 0
        self.fps = 0.0
        self.duration = 0.0
        self.stopped = False
        self.finished = False
        self.task: Optional[asyncio.Task] = None

    # -- preparation --

    def probe_encoder(self) -> None:
        self.use_nvenc = nvenc_available(find_ffmpeg())

    def _prepare(self) -> None:
        try:
            info = get_video_info(self.values["file_path"])
        except NotAVideo as exc:
            raise StreamStartError(str(exc)) from None
        if info is None:
            raise StreamStartError("Failed to get video info")
        self.demuxer = info["demuxer"]
        self.width, self.height = info["width"], info["height"]
        self.fps, self.duration = info["fps"], info["duration"]
        target_fps = int(self.values["target_fps"])
        ratio = target_fps / info["fps"] if info["fps"] else 2.0
        interpolate = not (0.95 <= ratio <= 1.05)
        resolution = TARGET_RESOLUTIONS.get(self.values.get("target_resolution") or "")
        if not interpolate and resolution is None:
            raise StreamStartError(f"Source fps ({info['fps']:.2f}) already near target ({target_fps}fps)")
        out_w, out_h = resolution or (info["width"], info["height"])
        self.temp_dir = tempfile.mkdtemp(prefix="svp_stream_")
        script = generate_vspipe_stdin_script(out_w, out_h, info["fps_num"], info["fps_den"], info["frames"],
                                              self.values, None if interpolate else "smooth = clip")
        with open(os.path.join(self.temp_dir, "svp_stdin.vpy"), "w", encoding="utf-8") as out:
            out.write(script)
        if info["has_audio"]:
            self.audio_gain = detect_audio_gain(self.values["file_path"], self.demuxer)
            if self.audio_gain < -0.5:
                logger.info("[SVP %s] Audio peak attenuation: %+.1f dB", self.stream_id, self.audio_gain)

    async def start(self) -> None:
        try:
            await asyncio.get_running_loop().run_in_executor(None, self._prepare)
        except StreamStartError:
            raise
        except Exception as exc:  # noqa: BLE001
            raise StreamStartError(str(exc) or "Failed to start SVP stream") from None
        if self.stopped:
            self._remove_dir()
            raise StreamStartError("SVP stream was stopped while starting")
        self.task = asyncio.create_task(self._pipeline())

    # -- commands --

    def decoder_command(self) -> List[str]:
        start = float(self.values.get("start_position") or 0.0)
        cmd = [self.ffmpeg, "-hwaccel", "auto", "-threads", "0"]
        if start > 0:
            cmd += ["-ss", str(start)]
        cmd += input_words(self.demuxer) + ["-i", self.values["file_path"]]
        resolution = TARGET_RESOLUTIONS.get(self.values.get("target_resolution") or "")
        if resolution:
            cmd += ["-vf", f"scale={resolution[0]}:{resolution[1]}:flags=lanczos"]
        return cmd + ["-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]

    def vspipe_command(self) -> List[str]:
        return [self.vspipe, "--requests", "1", "-c", "y4m", os.path.join(self.temp_dir, "svp_stdin.vpy"), "-"]

    def encoder_command(self) -> List[str]:
        start = float(self.values.get("start_position") or 0.0)
        target_fps = int(self.values["target_fps"])
        bitrate = self.values.get("target_bitrate")
        cmd = [self.ffmpeg, "-y", "-probesize", "1000000", "-analyzeduration", "1000000", "-fflags",
               "+nobuffer+flush_packets", "-f", "yuv4mpegpipe", "-i", "-"]
        if start > 0:
            cmd += ["-ss", str(start)]
        cmd += ["-probesize", "5000000"] + input_words(self.demuxer) + [
            "-i", self.values["file_path"], "-map", "0:v", "-map", "1:a?", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"]
        if self.use_nvenc:
            cmd += ["-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll"]
            cmd += ["-rc", "cbr", "-b:v", bitrate] if bitrate else ["-rc", "vbr", "-cq", "23", "-b:v", "0"]
        else:
            cmd += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"]
            cmd += ["-b:v", bitrate] if bitrate else ["-crf", "23"]
        cmd += ["-c:a", "aac", "-b:a", "192k"]
        if self.audio_gain < -0.5:
            cmd += ["-af", f"volume={self.audio_gain}dB"]
        cmd += ["-g", str(2 * target_fps), "-keyint_min", str(target_fps), "-f", "hls", "-hls_time", "4",
                "-hls_list_size", "0", "-hls_flags", "append_list+split_by_time", "-hls_segment_filename",
                os.path.join(self.temp_dir, "segment_%03d.ts"), os.path.join(self.temp_dir, "stream.m3u8")]
        return cmd

    # -- the pipeline --

    def _spawn(self) -> None:
        env = clean_tool_env()
        self.decoder = subprocess.Popen(self.decoder_command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.vspipe_proc = subprocess.Popen(self.vspipe_command(), stdin=self.decoder.stdout,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.decoder.stdout.close()
        self.encoder = subprocess.Popen(self.encoder_command(), stdin=self.vspipe_proc.stdout,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.vspipe_proc.stdout.close()
        for proc in (self.decoder, self.vspipe_proc, self.encoder):
            os.set_blocking(proc.stderr.fileno(), False)

    def _drain(self) -> None:
        """Reads only what is ready: a blocking read here would stall every request of the sidecar."""
        for name, proc in (("decoder", self.decoder), ("vspipe", self.vspipe_proc), ("encoder", self.encoder)):
            if proc is None or proc.stderr is None or proc.stderr.closed:
                continue
            buf = self.stderr[name]
            for _ in range(32):
                try:
                    chunk = os.read(proc.stderr.fileno(), 4096)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    break
                if not chunk:
                    break
                buf.extend(chunk)
            if len(buf) > STDERR_KEEP:
                del buf[:-STDERR_KEEP]

    def _tail(self, name: str, chars: int) -> str:
        return self.stderr[name].decode("utf-8", "replace")[-chars:]

    def _vspipe_failure(self) -> str:
        text = vspipe_error_text(self.vspipe_proc.returncode, self._tail("vspipe", 2000))
        decode = self._tail("decoder", 1000)
        if decode:
            text += "\nDecode stderr: " + decode
        return text

    async def _pipeline(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            logger.info("[SVP %s] Starting pipeline", self.stream_id)
            self._spawn()
            while not self.stopped:
                await asyncio.sleep(PIPELINE_POLL_INTERVAL)
                self._drain()
                if self.vspipe_proc.poll() not in (None, 0):
                    self.error = self._vspipe_failure()
                    logger.info("[SVP %s] %s", self.stream_id, self.error)
                    break
                code = self.encoder.poll()
                if code is not None:
                    if code != 0:
                        try:
                            await loop.run_in_executor(None, lambda: self.vspipe_proc.wait(timeout=1))
                        except subprocess.TimeoutExpired:
                            pass
                        self._drain()
                        if self.vspipe_proc.poll() not in (None, 0):
                            self.error = self._vspipe_failure()
                        else:
                            self.error = "FFmpeg encode error: " + self._tail("encoder", 1000)
                        logger.info("[SVP %s] %s", self.stream_id, self.error)
                    else:
                        logger.info("[SVP %s] Pipeline finished", self.stream_id)
                    break
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # noqa: BLE001
            self.error = str(exc) or "SVP pipeline failed"
            logger.info("[SVP %s] %s", self.stream_id, self.error)
        finally:
            self.finished = True
            await loop.run_in_executor(None, self._stop_processes)

    def _stop_processes(self) -> None:
        for proc in (self.encoder, self.vspipe_proc, self.decoder):
            _kill_process(proc)

    def _remove_dir(self) -> None:
        if self.temp_dir:
            shutil.rmtree(self.temp_dir, ignore_errors=True)

    def is_ready(self) -> bool:
        if not self.temp_dir:
            return False
        try:
            with open(os.path.join(self.temp_dir, "stream.m3u8"), "r", encoding="utf-8", errors="replace") as src:
                text = src.read()
        except OSError:
            return False
        return "segment_" in text and "#EXTINF" in text

    async def stop(self) -> None:
        self.stopped = True
        task = self.task
        if task is not None and not task.done():
            task.cancel()
            try:
                await asyncio.wait_for(asyncio.shield(task), timeout=3)
            except (asyncio.CancelledError, asyncio.TimeoutError, Exception):  # noqa: BLE001
                pass
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, self._stop_processes)
        await loop.run_in_executor(None, self._remove_dir)
        streams.pop(self.stream_id, None)


streams: Dict[str, SVPStream] = {}

# The newest transition the program asked for; play and stop claim numbers against it.
_transition_epoch = 0


def claim_transition(transition_id: Optional[int]) -> int:
    global _transition_epoch
    if transition_id is None:
        _transition_epoch += 1
        return _transition_epoch
    if transition_id > _transition_epoch:
        _transition_epoch = transition_id
    return transition_id


def transition_current(claim: int) -> bool:
    return claim == _transition_epoch


def _transition_id_of(body: Dict[str, Any]) -> Tuple[bool, Optional[int]]:
    value = body.get("transition_id")
    if value is None:
        return True, None
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        return False, None
    return True, value


async def stop_all_streams() -> None:
    for stream in list(streams.values()):
        await stream.stop()


def _stop_processing_sessions() -> None:
    service = processing_service
    if service is not None:
        service.stop_all()


async def stop_everything() -> None:
    await asyncio.get_running_loop().run_in_executor(None, _stop_processing_sessions)
    await stop_all_streams()


def _error(status: int, detail: Any) -> JSONResponse:
    return JSONResponse({"detail": detail}, status_code=status)


SUPERSEDED = "SVP start was superseded"


def _started_answer(stream: SVPStream, message: str) -> Dict[str, Any]:
    return {"success": True, "stream_id": stream.stream_id,
            "stream_url": f"/svp/stream/{stream.stream_id}/stream.m3u8", "duration": stream.duration,
            "source_resolution": {"width": stream.width, "height": stream.height}, "message": message}


async def _wait_ready(stream: SVPStream) -> bool:
    deadline = time.monotonic() + READY_TIMEOUT
    while True:
        if stream.is_ready():
            return True
        if stream.error or stream.stopped or stream.finished:
            return stream.is_ready()
        if time.monotonic() >= deadline:
            return False
        await asyncio.sleep(READY_POLL_INTERVAL)


async def _make_stream(values: Dict[str, Any], use_nvof: bool) -> SVPStream:
    stream = SVPStream(values, use_nvof)
    await asyncio.get_running_loop().run_in_executor(None, stream.probe_encoder)
    streams[stream.stream_id] = stream
    return stream


def _tools_problem() -> Optional[str]:
    if not check_vspipe(find_vspipe()):
        return "vspipe not available"
    ffmpeg = find_ffmpeg()
    if not ffmpeg or not _run_quiet([ffmpeg, "-version"], TOOL_CHECK_TIMEOUT):
        return "FFmpeg not available"
    if not svp_plugins_present():
        return "SVP plugins not found"
    return None


# ---------------------------------------------------------------------------------------------------------
# The sidecar secret

class SidecarTokenMiddleware:
    """When the platform set a sidecar secret, every request but GET /health must carry it; the check
    comes before anything reads the body."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        token = os.environ.get(SIDECAR_TOKEN_ENV)
        if token and scope["type"] in ("http", "websocket") and not (
                scope["type"] == "http" and scope.get("method") == "GET" and scope.get("path") == "/health"):
            given = b""
            for name, value in scope.get("headers") or []:
                if name.lower() == SIDECAR_TOKEN_HEADER:
                    given = value
                    break
            if not hmac.compare_digest(given, token.encode("utf-8")):
                if scope["type"] == "http":
                    await JSONResponse({"detail": "Invalid sidecar token"}, status_code=403)(scope, receive, send)
                else:
                    await send({"type": "websocket.close", "code": 1008})
                return
        await self.app(scope, receive, send)


# The processing sessions' service and router, set up in the block below.
processing_service = None
session_router = None

# --- processing sessions: metadata probe and processor start ---

from fmp4_processor import Fmp4SessionProcessor  # noqa: E402
from manager_graph import (  # noqa: E402
    CapturedManagerGraph,
    ManagerGraphUnavailable,
    fraction_of,
    generate_manager_snapshot_stdin_script,
    load_manager_snapshot,
    probe_manager_graph,
    trusted_snapshot_root,
)
from processing_session import ProcessingSession, ProcessingSessionRegistry, ProcessorUnavailable  # noqa: E402
from session_api import ProcessingSessionService, create_session_router  # noqa: E402
from session_protocol import OpenSessionRequest, SessionGraph, SessionMetadata  # noqa: E402


def _load_named_snapshot(graph: SessionGraph) -> CapturedManagerGraph:
    try:
        root = trusted_snapshot_root()
        return load_manager_snapshot(graph.snapshot_path, graph.snapshot_sha256, graph.revision, root)
    except ManagerGraphUnavailable as exc:
        raise ProcessorUnavailable(str(exc)) from None


# An open probes the source and its producer starts right after: a file that has not changed since (same size and
# modification time) is not probed twice, which saves two ffprobe runs before the first frame.
_SOURCE_INFO_CACHE: "OrderedDict[Tuple[str, int, int], Dict[str, Any]]" = OrderedDict()
_SOURCE_INFO_CACHE_SIZE = 16
_SOURCE_INFO_LOCK = threading.Lock()


def _session_source(file_path: str) -> Dict[str, Any]:
    try:
        stat = os.stat(file_path)
        key: Optional[Tuple[str, int, int]] = (os.path.abspath(file_path), stat.st_mtime_ns, stat.st_size)
    except OSError:
        key = None
    if key is not None:
        with _SOURCE_INFO_LOCK:
            cached = _SOURCE_INFO_CACHE.get(key)
            if cached is not None:
                _SOURCE_INFO_CACHE.move_to_end(key)
                return dict(cached)
    try:
        info = get_video_info(file_path)
    except NotAVideo as exc:
        raise ProcessorUnavailable(str(exc)) from None
    if not info or not (info["width"] > 0 and info["height"] > 0 and info["duration"] > 0 and info["fps"] > 0):
        raise ProcessorUnavailable("Source metadata is unavailable for SVP processing")
    if key is not None:
        with _SOURCE_INFO_LOCK:
            _SOURCE_INFO_CACHE[key] = dict(info)
            while len(_SOURCE_INFO_CACHE) > _SOURCE_INFO_CACHE_SIZE:
                _SOURCE_INFO_CACHE.popitem(last=False)
    return info


def processing_session_metadata(request: OpenSessionRequest) -> SessionMetadata:
    """Checks the named graph, the source and the tools, and asks the graph what it puts out."""
    snapshot = _load_named_snapshot(request.graph)
    info = _session_source(request.file_path)
    vspipe, ffmpeg, ffprobe = find_vspipe(), find_ffmpeg(), find_ffprobe()
    if not (vspipe and ffmpeg and ffprobe):
        raise ProcessorUnavailable("FFmpeg, ffprobe, and vspipe are required")
    fps_num, fps_den = fraction_of(info["fps"])
    try:
        output = probe_manager_graph(vspipe, snapshot, info["width"], info["height"], fps_num, fps_den,
                                     max(int(info["frames"]), 1), env=clean_tool_env())
    except ManagerGraphUnavailable as exc:
        raise ProcessorUnavailable(str(exc)) from None
    except Exception as exc:  # noqa: BLE001 - whatever keeps the graph from answering closes the open
        raise ProcessorUnavailable(f"Manager graph evaluation failed: {exc}") from None
    codecs = "avc1.640034, mp4a.40.2" if info["has_audio"] else "avc1.640034"
    return SessionMetadata(
        source_duration=info["duration"],
        width=output.width,
        height=output.height,
        source_fps=info["fps"],
        output_fps=output.fps_num / output.fps_den,
        mime_type=f'video/mp4; codecs="{codecs}"',
        initial_source_position=request.start_position,
        max_av_drift_ms=50.0,
    )


def start_processing_session(session: ProcessingSession) -> Fmp4SessionProcessor:
    """Starts the producer of the session's current generation; the snapshot must still be the named one."""
    snapshot = _load_named_snapshot(session.graph)
    info = _session_source(session.file_path)
    ffmpeg, vspipe = find_ffmpeg(), find_vspipe()
    if not (ffmpeg and vspipe):
        raise ProcessorUnavailable("FFmpeg and vspipe are required")
    width, height = info["width"], info["height"]

    def build_script(fps_num: int, fps_den: int, frames: int) -> str:
        return generate_manager_snapshot_stdin_script(snapshot, width, height, fps_num, fps_den, frames)

    processor = Fmp4SessionProcessor(session, ffmpeg=ffmpeg, vspipe=vspipe, script_builder=build_script,
                                     source_input=input_words(info["demuxer"]), env=clean_tool_env())
    return processor.start()


processing_service = ProcessingSessionService(
    ProcessingSessionRegistry(), processing_session_metadata, start_processing_session)
# The routes look the service up on each request, so it can be replaced as a whole.
session_router = create_session_router(lambda: processing_service)

# --- end processing sessions ---


app = FastAPI(title="SVP Sidecar")
app.add_middleware(SidecarTokenMiddleware)
if session_router is not None:
    app.include_router(session_router)


@app.on_event("startup")
async def _start_tool_checks() -> None:
    start_health_checks()


@app.get("/health")
async def health() -> Dict[str, Any]:
    vspipe = find_vspipe()
    ffmpeg = find_ffmpeg()
    vspipe_ok = cached_vspipe(vspipe)
    nvenc_ok = cached_nvenc(ffmpeg)
    if (vspipe_ok is None) or (nvenc_ok is None):
        start_health_checks()
    vapoursynth_ok = vapoursynth_importable()
    plugins_ok = svp_plugins_present()
    ready = bool(vapoursynth_ok and vspipe_ok and plugins_ok)
    return {"status": "ok" if ready else "degraded", "ready": ready, "vapoursynth_available": vapoursynth_ok,
            "vspipe_available": bool(vspipe_ok), "svp_plugins_available": plugins_ok,
            "nvenc_available": bool(nvenc_ok)}


@app.post("/svp/play")
async def svp_play(request: Request):
    try:
        body = json.loads(await request.body())
    except (ValueError, UnicodeDecodeError):
        return _error(422, "Invalid SVP play request")
    if not isinstance(body, dict):
        return _error(422, "Invalid SVP play request")
    ok, transition_id = _transition_id_of(body)
    if not ok:
        return _error(422, "transition_id must be a positive integer")
    claim = claim_transition(transition_id)
    if not transition_current(claim):
        return _error(409, SUPERSEDED)
    await stop_everything()
    if not transition_current(claim):
        return _error(409, SUPERSEDED)
    req, errors = validate_play_request(body)
    if errors is not None:
        return _error(422, errors)
    values = _request_values(req)
    if not os.path.exists(values["file_path"]):
        return _error(404, "Video file not found")
    problem = await asyncio.get_running_loop().run_in_executor(None, _tools_problem)
    if not transition_current(claim):
        return _error(409, SUPERSEDED)
    if problem:
        return _error(503, problem)

    stream = await _make_stream(values, bool(values["use_nvof"]))
    try:
        await stream.start()
    except StreamStartError as exc:
        reason = str(exc) or "Failed to start SVP stream"
        await stream.stop()
        if not transition_current(claim):
            return _error(409, SUPERSEDED)
        if "already near target" in reason:
            return {"success": True, "skipped": True, "reason": reason, "duration": stream.duration,
                    "source_resolution": {"width": stream.width, "height": stream.height},
                    "message": "SVP stream not needed"}
        return _error(500, reason)
    if not transition_current(claim):
        await stream.stop()
        return _error(409, SUPERSEDED)

    ready = await _wait_ready(stream)
    if not transition_current(claim):
        await stream.stop()
        return _error(409, SUPERSEDED)
    if ready:
        return _started_answer(stream, "SVP stream started")
    first_error = stream.error
    await stream.stop()
    if not first_error:
        return _error(504, "SVP stream did not become ready")
    if not (values["use_nvof"] and is_gpu_renderer_error(first_error)):
        return _error(500, first_error)

    logger.info("[SVP] vspipe failed with NVOF enabled; retrying with CPU SVP")
    if not transition_current(claim):
        return _error(409, SUPERSEDED)
    fallback = await _make_stream(values, False)
    try:
        await fallback.start()
    except StreamStartError as exc:
        await fallback.stop()
        return _error(500, first_error + "\nCPU fallback also failed: "
                      + (str(exc) or "Failed to start SVP CPU fallback stream"))
    ready = await _wait_ready(fallback)
    if not transition_current(claim):
        await fallback.stop()
        return _error(409, SUPERSEDED)
    if ready:
        answer = _started_answer(fallback, "SVP stream started with CPU fallback (NVOF unavailable or failed)")
        answer["nvof_fallback"] = True
        answer["fallback_reason"] = first_error.splitlines()[0] if first_error else ""
        return answer
    second_error = fallback.error
    await fallback.stop()
    return _error(500, first_error + "\nCPU fallback also failed: " + (second_error or "SVP CPU fallback timed out"))


@app.post("/svp/stop")
async def svp_stop(request: Request):
    try:
        body = json.loads(await request.body())
    except (ValueError, UnicodeDecodeError):
        body = {}
    if not isinstance(body, dict):
        body = {}
    ok, transition_id = _transition_id_of(body)
    if not ok:
        return _error(422, "transition_id must be a positive integer")
    claim = claim_transition(transition_id)
    if not transition_current(claim):
        return {"success": True, "superseded": True,
                "message": "A newer SVP transition already completed this cleanup"}
    await stop_everything()
    return {"success": True, "message": "All SVP streams stopped"}


STREAM_FILE_HEADERS = {"Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"}


@app.get("/svp/stream/{stream_id}/{filename}")
async def svp_stream_file(stream_id: str, filename: str):
    stream = streams.get(stream_id)
    if stream is None or not stream.temp_dir:
        raise HTTPException(status_code=404, detail="Stream not found")
    root = os.path.realpath(stream.temp_dir)
    path = os.path.realpath(os.path.join(root, filename))
    if os.path.dirname(path) != root or not os.path.isfile(path):
        raise HTTPException(status_code=404, detail="File not found")
    if filename.endswith(".m3u8"):
        media_type = "application/vnd.apple.mpegurl"
    elif filename.endswith(".ts"):
        media_type = "video/mp2t"
    else:
        media_type = "application/octet-stream"
    return FileResponse(path, media_type=media_type, headers=STREAM_FILE_HEADERS)

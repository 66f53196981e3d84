"""Whisper Subtitles sidecar: turns a video's speech into WebVTT cues, 30 seconds at a time, while it plays.

Audio is cut into chunks with ffmpeg, each chunk is transcribed (or translated) with faster-whisper, cues are
appended to a growing subtitle file and announced as server-sent events, and a file done from its start is
cached beside the video so the next request for the same video, language and task is answered at once.
"""

from __future__ import annotations

import asyncio
import atexit
import hashlib
import hmac
import inspect
import io
import json
import logging
import math
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import urllib.request
import uuid
from contextlib import asynccontextmanager
from typing import Any, Dict, List, Optional, Tuple

from fastapi import FastAPI, HTTPException
from fastapi.responses import JSONResponse, Response, StreamingResponse
from pydantic import BaseModel, StrictStr

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s", stream=sys.stderr)
logger = logging.getLogger("whisper-subtitles")

# Model downloads are allowed only for what a release pins; the build rewrites this line.
_BUILD_PINS_JSON = "{}"  # quillmarsh:build-pins
BUILD_PINS = json.loads(_BUILD_PINS_JSON)

SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN"
SIDECAR_TOKEN_HEADER = b"x-quillmarsh-sidecar-token"

KEEPALIVE_SECONDS = 30.0
SUBSCRIBER_QUEUE_SIZE = 256
MIN_CHUNK_SECONDS = 0.5
MIN_WAV_BYTES = 100
DOWNLOAD_TIMEOUT_SECONDS = 60.0
DOWNLOAD_BLOCK = 1 << 20
TERMINATE_GRACE_SECONDS = 5.0

DEFAULTS: Dict[str, Any] = {
    "language": "ja",
    "task": "translate",
    "model_size": "medium",
    "beam_size": 8,
    "device": "auto",
    "compute_type": "auto",
    "vad_filter": True,
    "suppress_nst": True,
    "cache_subtitles": True,
    "chunk_duration": 30,
    "start_position": 0.0,
}

# The language ends up in a file name beside the video, so only language tags are accepted.
LANGUAGE_PATTERN = re.compile(r"[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*")
TASKS = ("transcribe", "translate")
# The model size names a folder under the data directory.
MODEL_SIZE_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")
SHA256_PATTERN = re.compile(r"[0-9a-f]{64}")
PINNED_FILE_NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")

TERMINAL_EVENTS = ("completed", "error", "stopped")

# This mirrors the program's own list of media containers (its media formats service), kept here because the
# sidecar ships as plain Python beside the program. ffmpeg chooses a demuxer from a file's content, whatever
# the file is called, and several demuxers read other files (concat lists, HLS playlists, image sequences): a
# "trip.mkv" holding a concat list would have the audio of any video on the machine transcribed. So every probe
# names these demuxers and the file protocol alone, and each later run names with -f the demuxer the probe agreed
# on.
ALLOWED_CONTAINERS = (
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts", "mpeg", "mpegvideo", "flv", "asf", "ogg",
    "nut", "dv", "rm", "wtv", "ivf", "wav", "w64", "aiff", "caf", "au", "mp3", "flac", "aac", "ac3",
    "eac3", "dts", "ape", "wv", "tta", "mpc8")
NOT_A_VIDEO = "Not a video"


# ---- requests and settings ----

class GenerateRequest(BaseModel):
    file_path: StrictStr
    stream_id: Optional[StrictStr] = None
    image_id: Optional[int] = None
    language: Optional[StrictStr] = None
    task: Optional[StrictStr] = None
    start_position: Optional[float] = None
    config: Optional[Dict[str, Any]] = None


def effective_settings(request: GenerateRequest) -> Dict[str, Any]:
    """The request's own field when given (not empty, not zero), else the config's key (even null), else the default."""
    config = request.config or {}
    own = {"language": request.language, "task": request.task, "start_position": request.start_position}
    settings: Dict[str, Any] = {}
    for key, default in DEFAULTS.items():
        value = own.get(key)
        if value is not None and value != "" and value != 0:
            settings[key] = value
        elif key in config:
            settings[key] = config[key]
        else:
            settings[key] = default
    return settings


def language_is_valid(language: Any) -> bool:
    if language is None or language == "":
        return True
    return isinstance(language, str) and LANGUAGE_PATTERN.fullmatch(language) is not None


def task_is_valid(task: Any) -> bool:
    return isinstance(task, str) and task in TASKS


def cached_vtt_path(video_path: str, language: Optional[str], task: str) -> str:
    """The cached subtitles' path beside the video: its last extension replaced by the language (and task) suffix."""
    root, _extension = os.path.splitext(video_path)
    suffix = "." + (language or "auto") + (".translated" if task == "translate" else "") + ".vtt"
    return root + suffix


def format_cue_time(seconds: float) -> str:
    """HH:MM:SS.mmm, hours widening past 99; rounding is done on whole milliseconds so 59.9996 s never shows 60."""
    if not math.isfinite(seconds) or seconds < 0:
        seconds = 0.0
    total_ms = int(round(seconds * 1000))
    hours, rest = divmod(total_ms, 3_600_000)
    minutes, rest = divmod(rest, 60_000)
    whole, millis = divmod(rest, 1000)
    return f"{hours:02d}:{minutes:02d}:{whole:02d}.{millis:03d}"


def cue_text(text: Any) -> str:
    """The segment's text trimmed; blank lines and arrows inside would end or corrupt the cue, so they go."""
    lines = [line.strip() for line in str(text or "").strip().splitlines()]
    return "\n".join(line.replace("-->", "->") for line in lines if line)


def _float_or_zero(value: Any) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return 0.0
    return number if math.isfinite(number) else 0.0


# ---- speech models ----

_model_lock = threading.Lock()
_model_cache: Dict[str, Any] = {"key": None, "model": None}


class ModelUnavailable(RuntimeError):
    pass


def cuda_available() -> bool:
    try:
        import torch  # only to ask whether CUDA is there
    except Exception:
        return False
    try:
        return bool(torch.cuda.is_available())
    except Exception:
        return False


def _models_root() -> Optional[str]:
    data_dir = os.environ.get("QUILLMARSH_DATA_DIR")
    if not data_dir:
        return None
    return os.path.join(data_dir, "models", "whisper")


def _complete_pin(size: str) -> Optional[Dict[str, Any]]:
    """The release's pin for this model size when it is whole enough to fetch and check every file."""
    models = BUILD_PINS.get("models") if isinstance(BUILD_PINS, dict) else None
    pin = models.get(size) if isinstance(models, dict) else None
    if not isinstance(pin, dict):
        return None
    url_base = pin.get("url_base")
    files = pin.get("files")
    if not isinstance(url_base, str) or not url_base.startswith(("https://", "http://")):
        return None
    if not isinstance(files, dict) or "model.bin" not in files:
        return None
    for name, entry in files.items():
        if not isinstance(name, str) or PINNED_FILE_NAME_PATTERN.fullmatch(name) is None:
            return None
        if not isinstance(entry, dict):
            return None
        size_value, digest = entry.get("size"), entry.get("sha256")
        if not isinstance(size_value, int) or isinstance(size_value, bool) or size_value < 0:
            return None
        if not isinstance(digest, str) or SHA256_PATTERN.fullmatch(digest.lower()) is None:
            return None
    return pin


def _fetch_to(url: str, folder: str, name: str, expected_size: int, expected_sha256: str) -> str:
    """Streams one file to a temporary name in the folder and checks it; the caller renames it."""
    handle, temporary = tempfile.mkstemp(prefix="." + name + ".part-", dir=folder)
    try:
        digest = hashlib.sha256()
        received = 0
        with os.fdopen(handle, "wb") as out, urllib.request.urlopen(url, timeout=DOWNLOAD_TIMEOUT_SECONDS) as answer:
            while True:
                block = answer.read(DOWNLOAD_BLOCK)
                if not block:
                    break
                received += len(block)
                if received > expected_size:
                    raise ModelUnavailable(f"Whisper model download of {name} is larger than pinned")
                digest.update(block)
                out.write(block)
        if received != expected_size:
            raise ModelUnavailable(
                f"Whisper model download of {name} has {received} bytes, expected {expected_size}")
        if not hmac.compare_digest(digest.hexdigest(), expected_sha256.lower()):
            raise ModelUnavailable(f"Whisper model download of {name} does not match its pinned SHA-256")
        return temporary
    except BaseException:
        _remove_quietly(temporary)
        raise


def _download_pinned(size: str, folder: str, pin: Dict[str, Any]) -> None:
    """Fetches every pinned file before any is put in place, model.bin last, so a failure leaves nothing behind."""
    created = not os.path.isdir(folder)
    os.makedirs(folder, exist_ok=True)
    fetched: List[tuple] = []
    try:
        names = sorted(pin["files"], key=lambda n: (n == "model.bin", n))
        for name in names:
            entry = pin["files"][name]
            url = pin["url_base"].rstrip("/") + "/" + name
            logger.info("Downloading Whisper model %s: %s", size, name)
            try:
                temporary = _fetch_to(url, folder, name, entry["size"], entry["sha256"])
            except ModelUnavailable:
                raise
            except Exception as exc:
                raise ModelUnavailable(f"Whisper model download of {name} failed: {exc}") from exc
            fetched.append((temporary, os.path.join(folder, name)))
        for temporary, final in fetched:
            os.replace(temporary, final)
        fetched.clear()
    finally:
        for temporary, _final in fetched:
            _remove_quietly(temporary)
        if created and not os.path.isfile(os.path.join(folder, "model.bin")):
            try:
                os.rmdir(folder)
            except OSError:
                pass


def model_folder(size: Any) -> str:
    """The folder of a model size: placed by hand, or fetched now from the release's pins."""
    if not isinstance(size, str) or MODEL_SIZE_PATTERN.fullmatch(size) is None:
        raise ModelUnavailable(f"Whisper model not available: invalid model size {size!r}")
    root = _models_root()
    if root is None:
        raise ModelUnavailable("Whisper model not available: QUILLMARSH_DATA_DIR is not set")
    folder = os.path.join(root, size)
    if os.path.isfile(os.path.join(folder, "model.bin")):
        return folder
    pin = _complete_pin(size)
    if pin is None:
        raise ModelUnavailable(f"Whisper model not available: no pinned download for {size}")
    _download_pinned(size, folder, pin)
    return folder


def load_model(size: Any, device: Any, compute_type: Any):
    """The cached model when its key (as requested, before "auto" is resolved) matches; else a new one replaces it."""
    key = (size, device, compute_type)
    with _model_lock:
        if _model_cache["model"] is not None and _model_cache["key"] == key:
            return _model_cache["model"]
        from faster_whisper import WhisperModel  # ImportError is reported as a missing package

        resolved_device = device
        if device == "auto":
            resolved_device = "cuda" if cuda_available() else "cpu"
        resolved_compute = compute_type
        if compute_type == "auto":
            resolved_compute = "float16" if resolved_device == "cuda" else "int8"
        folder = model_folder(size)
        logger.info("Loading Whisper model %s on %s (%s)", size, resolved_device, resolved_compute)
        model = WhisperModel(folder, device=resolved_device, compute_type=resolved_compute)
        _model_cache["key"] = key
        _model_cache["model"] = model
        return model


def transcribe_chunk(model, wav: bytes, settings: Dict[str, Any]) -> list:
    segments, _info = model.transcribe(
        io.BytesIO(wav),
        language=settings["language"] or None,
        task=settings["task"],
        beam_size=settings["beam_size"],
        vad_filter=settings["vad_filter"],
        suppress_tokens=[-1] if settings["suppress_nst"] else None,
    )
    return list(segments)


# ---- subtitle streams ----

class WhisperSubtitleStream:
    def __init__(self, stream_id: str, video_path: str, settings: Dict[str, Any]):
        self.stream_id = stream_id
        self.video_path = video_path
        self.settings = settings
        self.running = False
        self.task: Optional[asyncio.Task] = None
        self.temp_dir: Optional[str] = None
        self.vtt_path: Optional[str] = None
        self.cached_vtt_path: Optional[str] = None
        self.error: Optional[str] = None
        self.completed = False
        self.duration = 0.0
        self.demuxer: Optional[str] = None  # the container's demuxer, once the video was probed
        self.process: Optional[asyncio.subprocess.Process] = None
        self.subscribers: List[asyncio.Queue] = []
        self.stopped = False
        self.stop_task: Optional[asyncio.Future] = None

    @property
    def state(self) -> str:
        if self.error:
            return "failed"
        if self.completed:
            return "completed"
        if self.running:
            return "generating"
        return "pending"

    def send(self, event: Dict[str, Any]) -> None:
        for queue in list(self.subscribers):
            try:
                queue.put_nowait(event)
            except asyncio.QueueFull:
                pass  # a subscriber that does not keep up loses events rather than holding the stream back

    def fail(self, message: str) -> None:
        self.error = message
        logger.error("Stream %s failed: %s", self.stream_id, message)
        self.send({"type": "error", "stream_id": self.stream_id, "error": message})


_active_streams: Dict[str, WhisperSubtitleStream] = {}


def demuxer_for(format_name: Any) -> Optional[str]:
    """The demuxer to name with -f for the container ffprobe reported (its whole "format_name"), or None
    when that container is not on the list."""
    if format_name in ALLOWED_CONTAINERS:
        return format_name.split(",", 1)[0]
    return None


def probe_input_words() -> List[str]:
    return ["-protocol_whitelist", "file", "-format_whitelist",
            ",".join(name.split(",", 1)[0] for name in ALLOWED_CONTAINERS)]


def input_words(demuxer: str) -> List[str]:
    """The options before a library file of a run whose probe agreed on `demuxer`."""
    return probe_input_words() + ["-f", demuxer]


async def _run_tool(*args: str) -> Optional[Tuple[int, bytes, bytes]]:
    """A tool's exit code, standard output and error output, or None when it cannot be run."""
    try:
        process = await asyncio.create_subprocess_exec(
            *args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)
    except OSError:
        return None
    output, errors = await process.communicate()
    return process.returncode, output, errors


async def _run(*args: str) -> Optional[bytes]:
    """A tool's standard output, or None when it cannot be run."""
    done = await _run_tool(*args)
    return None if done is None else done[1]


async def _container(path: str) -> Tuple[Optional[str], Optional[str]]:
    """The demuxer of the file's container, or why there is none to use."""
    done = await _run_tool("ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "json",
                           *probe_input_words(), path)
    if done is None:
        return None, "Cannot run ffprobe"
    code, output, errors = done
    if code != 0:
        if "] Format not on whitelist" in errors.decode("utf-8", "replace"):
            return None, NOT_A_VIDEO
        return None, "Failed to read the video"
    try:
        format_name = (json.loads(output.decode("utf-8", "replace")).get("format") or {}).get("format_name")
    except (ValueError, AttributeError):
        return None, "Failed to read the video"
    demuxer = demuxer_for(format_name)
    return (demuxer, None) if demuxer else (None, NOT_A_VIDEO)


async def _has_audio(path: str, demuxer: str) -> bool:
    output = await _run("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type",
                        "-of", "csv=p=0", *input_words(demuxer), path)
    return bool(output and output.strip())


async def _duration(path: str, demuxer: str) -> float:
    output = await _run("ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                        *input_words(demuxer), path)
    if not output:
        return 0.0
    for token in output.decode("utf-8", "replace").split():
        number = _float_or_zero(token.strip(","))
        if number > 0:
            return number
    return 0.0


async def start_stream(stream: WhisperSubtitleStream) -> bool:
    settings = stream.settings
    cached = cached_vtt_path(stream.video_path, settings["language"], settings["task"])
    if os.path.isfile(cached):
        stream.vtt_path = cached
        stream.cached_vtt_path = cached
        stream.completed = True
        stream.send({"type": "completed", "stream_id": stream.stream_id, "cached": True})
        return True

    stream.running = True
    stream.temp_dir = tempfile.mkdtemp(prefix="whisper_")
    stream.vtt_path = os.path.join(stream.temp_dir, "subtitles.vtt")
    with open(stream.vtt_path, "w", encoding="utf-8") as vtt:
        vtt.write("WEBVTT\n\n")

    stream.demuxer, problem = await _container(stream.video_path)
    if problem:
        stream.error = problem
        stream.running = False
        return False
    if not await _has_audio(stream.video_path, stream.demuxer):
        stream.error = "No audio stream found in video"
        stream.running = False
        return False
    stream.duration = await _duration(stream.video_path, stream.demuxer)
    if stream.stopped:
        # Replaced or stopped while probing: the stop already cleaned up.
        stream.running = False
        return False
    stream.task = asyncio.create_task(_process(stream))
    return True


async def _extract_chunk(stream: WhisperSubtitleStream, offset: float, length: float) -> Optional[bytes]:
    try:
        process = await asyncio.create_subprocess_exec(
            "ffmpeg", "-y", "-ss", f"{offset:.3f}", *input_words(stream.demuxer), "-i", stream.video_path,
            "-t", f"{length:.3f}", "-vn",
            "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "wav", "pipe:1",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
    except OSError as exc:
        logger.warning("Cannot run ffmpeg: %s", exc)
        return None
    stream.process = process
    try:
        output, _ = await process.communicate()
    finally:
        stream.process = None
        if process.returncode is None:
            process.kill()
    return output


def _append_cue(path: str, start: float, end: float, text: str) -> None:
    with open(path, "a", encoding="utf-8") as vtt:
        vtt.write(f"{format_cue_time(start)} --> {format_cue_time(end)}\n{text}\n\n")


async def _process(stream: WhisperSubtitleStream) -> None:
    settings = stream.settings
    loop = asyncio.get_running_loop()
    try:
        model = await loop.run_in_executor(
            None, load_model, settings["model_size"], settings["device"], settings["compute_type"])
        stream.send({"type": "started", "stream_id": stream.stream_id, "duration": stream.duration})

        start_position = _float_or_zero(settings["start_position"])
        chunk_length = float(settings["chunk_duration"])
        if not math.isfinite(chunk_length) or chunk_length < MIN_CHUNK_SECONDS:
            # Such a loop would end at once and cache empty subtitles for good.
            raise ValueError(f"Invalid chunk_duration: {settings['chunk_duration']!r}")
        offset = start_position
        chunk = 0
        duration = stream.duration
        while stream.running and (duration <= 0 or offset < duration):
            chunk_end = offset + chunk_length
            if duration > 0:
                chunk_end = min(chunk_end, duration)
            if chunk_end - offset < MIN_CHUNK_SECONDS:
                break
            wav = await _extract_chunk(stream, offset, chunk_end - offset)
            if not stream.running:
                break  # stopped: the killed ffmpeg's short output is no verdict on the audio
            if wav is None or len(wav) < MIN_WAV_BYTES:
                if chunk == 0:
                    stream.fail("Failed to extract audio")
                break
            segments = await loop.run_in_executor(None, transcribe_chunk, model, wav, settings)
            if not stream.running:
                break
            for segment in segments:
                text = cue_text(segment.text)
                if not text:
                    continue
                start = offset + float(segment.start)
                end = offset + float(segment.end)
                _append_cue(stream.vtt_path, start, end, text)
                stream.send({"type": "cue", "stream_id": stream.stream_id, "start": start, "end": end,
                             "text": text})
            progress = round(chunk_end / duration * 100, 1) if duration > 0 else 0
            stream.send({"type": "progress", "stream_id": stream.stream_id, "chunk": chunk, "progress": progress,
                         "processed_time": chunk_end, "total_time": duration})
            offset = chunk_end
            chunk += 1

        if stream.running and not stream.error:
            stream.completed = True
            if settings["cache_subtitles"] and start_position == 0 and os.path.isfile(stream.vtt_path):
                _cache_subtitles(stream)
            stream.send({"type": "completed", "stream_id": stream.stream_id, "chunks_processed": chunk,
                         "cached": bool(settings["cache_subtitles"]), "cue_path": stream.vtt_path,
                         "cue_format": "vtt", "source_type": "whisper"})
    except asyncio.CancelledError:
        pass  # a stop: it reports "stopped" itself
    except ImportError as exc:
        stream.fail(f"faster-whisper not installed: {exc}")
    except Exception as exc:
        stream.fail(str(exc) or type(exc).__name__)
    finally:
        stream.running = False


def _write_beside(final_path: str, write) -> str:
    """Writes under "." + name + ".tmp-" + hex in the final folder; the caller moves it into place."""
    folder, name = os.path.split(final_path)
    temporary = os.path.join(folder, "." + name + ".tmp-" + uuid.uuid4().hex)
    try:
        write(temporary)
    except BaseException:
        _remove_quietly(temporary)
        raise
    return temporary


def _cache_subtitles(stream: WhisperSubtitleStream) -> None:
    settings = stream.settings
    final_vtt = cached_vtt_path(stream.video_path, settings["language"], settings["task"])
    final_description = final_vtt + ".quillmarsh.json"
    description = {"source_type": "whisper", "cue_format": "vtt", "language": settings["language"],
                   "task": settings["task"], "model_size": settings["model_size"]}

    def write_description(path: str) -> None:
        with open(path, "w", encoding="utf-8") as out:
            json.dump(description, out, ensure_ascii=False)

    temporaries: List[str] = []
    try:
        temporaries.append(_write_beside(final_vtt, lambda path: shutil.copy2(stream.vtt_path, path)))
        temporaries.append(_write_beside(final_description, write_description))
        os.replace(temporaries[0], final_vtt)
        os.replace(temporaries[1], final_description)
        temporaries.clear()
    except Exception as exc:
        logger.warning("Failed to cache VTT: %s", exc)
        for temporary in temporaries:
            _remove_quietly(temporary)
        return
    stream.cached_vtt_path = final_vtt
    stream.vtt_path = final_vtt


def _remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


async def _terminate(process: asyncio.subprocess.Process) -> None:
    if process.returncode is not None:
        return
    try:
        process.terminate()
        try:
            await asyncio.wait_for(process.wait(), TERMINATE_GRACE_SECONDS)
            return
        except asyncio.TimeoutError:
            pass
        process.kill()
        await process.wait()
    except ProcessLookupError:
        pass


async def _stop_now(stream: WhisperSubtitleStream) -> None:
    stream.running = False
    if stream.process is not None:
        await _terminate(stream.process)
    task = stream.task
    if task is not None and not task.done() and task is not asyncio.current_task():
        task.cancel()
        try:
            await task
        except BaseException:
            pass
    if stream.temp_dir:
        shutil.rmtree(stream.temp_dir, ignore_errors=True)
    stream.send({"type": "stopped", "stream_id": stream.stream_id})
    if _active_streams.get(stream.stream_id) is stream:
        del _active_streams[stream.stream_id]


async def stop_stream(stream: WhisperSubtitleStream) -> None:
    """Stops a stream once; a second caller waits for the first stop to finish."""
    stream.stopped = True
    if stream.stop_task is None:
        stream.stop_task = asyncio.ensure_future(_stop_now(stream))
    await asyncio.shield(stream.stop_task)


async def stop_all_streams() -> None:
    for stream in list(_active_streams.values()):
        await stop_stream(stream)


def _stop_streams_at_exit() -> None:
    """The event loop is gone by now: end ffmpeg and remove the folders directly."""
    for stream in list(_active_streams.values()):
        stream.running = False
        process = stream.process
        if process is not None and process.returncode is None:
            try:
                os.kill(process.pid, signal.SIGKILL)
            except OSError:
                pass
        if stream.temp_dir:
            shutil.rmtree(stream.temp_dir, ignore_errors=True)
    _active_streams.clear()


atexit.register(_stop_streams_at_exit)


# ---- only the program talks to the sidecar ----

class SidecarTokenMiddleware:
    """When the platform set a sidecar secret, every request but GET /health must carry it."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        token = os.environ.get(SIDECAR_TOKEN_ENV)
        if token and scope["type"] in ("http", "websocket") \
                and not (scope["type"] == "http" and scope.get("method") == "GET" and scope.get("path") == "/health"):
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


# ---- the web application ----

FASTAPI_LIFESPAN = "lifespan" in inspect.signature(FastAPI.__init__).parameters

if FASTAPI_LIFESPAN:
    @asynccontextmanager
    async def _lifespan(_app):
        yield
        await stop_all_streams()

    app = FastAPI(title="Whisper Subtitles Sidecar", lifespan=_lifespan)
else:
    app = FastAPI(title="Whisper Subtitles Sidecar")
    app.add_event_handler("shutdown", stop_all_streams)

app.add_middleware(SidecarTokenMiddleware)


@app.get("/health")
async def health():
    # The first torch import can take seconds; it must not hold up the loop that serves the streams.
    cuda = await asyncio.get_running_loop().run_in_executor(None, cuda_available)
    return {"status": "ok", "cuda_available": cuda, "model_loaded": _model_cache["model"] is not None}


@app.post("/whisper/generate")
async def generate(request: GenerateRequest):
    if not os.path.isfile(request.file_path):
        raise HTTPException(status_code=404, detail="Video file not found")
    settings = effective_settings(request)
    if not language_is_valid(settings["language"]):
        raise HTTPException(status_code=422, detail="Invalid language")
    if not task_is_valid(settings["task"]):
        raise HTTPException(status_code=422, detail="Invalid task")

    stream_id = request.stream_id or str(uuid.uuid4())
    # A reused id ends the stream it names first, so no ffmpeg or folder is left behind unreachable.
    while stream_id in _active_streams:
        await stop_stream(_active_streams[stream_id])
    # Absolute, so a name that begins with "-" can never reach ffmpeg or ffprobe as an option.
    stream = WhisperSubtitleStream(stream_id, os.path.abspath(request.file_path), settings)
    _active_streams[stream_id] = stream

    if not await start_stream(stream):
        raise HTTPException(status_code=500, detail=stream.error or "Failed to start")
    cached = stream.cached_vtt_path is not None and stream.completed
    return {"stream_id": stream_id, "cached": cached, "completed": stream.completed, "cue_path": stream.vtt_path,
            "cue_format": "vtt", "source_type": "whisper"}


@app.post("/whisper/stop")
async def stop():
    await stop_all_streams()
    return {"success": True, "message": "All streams stopped"}


@app.get("/whisper/vtt/{stream_id}/subtitles.vtt")
async def subtitles(stream_id: str):
    stream = _active_streams.get(stream_id)
    if stream is None or not stream.vtt_path:
        raise HTTPException(status_code=404, detail="VTT not found")
    # Read whole: the file grows while cues arrive, and a length announced before reading could be outgrown.
    try:
        with open(stream.vtt_path, "rb") as vtt:
            content = vtt.read()
    except OSError:
        raise HTTPException(status_code=404, detail="VTT not found")
    return Response(content, media_type="text/vtt", headers={
        "Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"})


@app.get("/whisper/status/{stream_id}")
async def status(stream_id: str):
    stream = _active_streams.get(stream_id)
    if stream is None:
        raise HTTPException(status_code=404, detail="Stream not found")
    return {"stream_id": stream_id, "state": stream.state, "error": stream.error,
            "cue_path": stream.cached_vtt_path or stream.vtt_path, "cue_format": "vtt", "source_type": "whisper",
            "language": stream.settings["language"], "progress": 100.0 if stream.completed else None}


@app.get("/whisper/events/{stream_id}")
async def events(stream_id: str):
    stream = _active_streams.get(stream_id)
    if stream is None:
        raise HTTPException(status_code=404, detail="Stream not found")
    # Subscribed before the answer starts, so nothing sent after this request arrived is missed.
    queue: asyncio.Queue = asyncio.Queue(maxsize=SUBSCRIBER_QUEUE_SIZE)
    stream.subscribers.append(queue)

    async def event_source():
        try:
            while True:
                try:
                    event = await asyncio.wait_for(queue.get(), KEEPALIVE_SECONDS)
                except asyncio.TimeoutError:
                    yield ": keepalive\n\n"
                    continue
                yield "data: " + json.dumps(event, ensure_ascii=False) + "\n\n"
                if event.get("type") in TERMINAL_EVENTS:
                    break
        finally:
            if queue in stream.subscribers:
                stream.subscribers.remove(queue)

    return StreamingResponse(event_source(), media_type="text/event-stream", headers={
        "Cache-Control": "no-cache", "Connection": "keep-alive", "Access-Control-Allow-Origin": "*"})

"""Stand-in for faster-whisper: the part of its API the Whisper Subtitles sidecar calls.

`WhisperModel(model_size_or_path, device=..., compute_type=...)` accepts only a model folder that holds
`model.bin` (the sidecar never lets faster-whisper download, and this stand-in never touches the network).
`transcribe(audio, language=..., task=..., beam_size=..., vad_filter=..., suppress_tokens=...)` returns a lazy
generator of segments and an info record, as the real library does. The audio (a path, a binary file object or
bytes) must be a 16 kHz mono 16-bit PCM WAV file, otherwise `ValueError` is raised. Each 10 seconds of audio
becomes one segment whose text names the window's dominant frequency, " tone 440 Hz" (with the leading space
the real library leaves); a silent window gives no segment.

Configuration (module attributes win over the environment):

- `LOAD_DELAY` / QUILLMARSH_STANDIN_WHISPER_LOAD_DELAY: seconds a model load takes (default 0).
- `LOAD_ERROR` / QUILLMARSH_STANDIN_WHISPER_LOAD_ERROR: when set, a model load raises RuntimeError with this text.
- QUILLMARSH_STANDIN_RECORD: a folder; every call appends one JSON line to <folder>/faster_whisper.jsonl.

Every call is also appended to the module list `calls` (dicts with "call": "load" or "transcribe").
"""

from __future__ import annotations

import io
import json
import os
import threading
import time
import wave
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional

import numpy as np

__version__ = "1.2.1"

WINDOW_SECONDS = 10.0
SAMPLE_RATE = 16000

LOAD_DELAY: Optional[float] = None
LOAD_ERROR: Optional[str] = None

calls: List[dict] = []
_calls_lock = threading.Lock()


def _record(entry: dict) -> None:
    with _calls_lock:
        calls.append(entry)
        folder = os.environ.get("QUILLMARSH_STANDIN_RECORD")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "faster_whisper.jsonl"), "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")


def _load_delay() -> float:
    if LOAD_DELAY is not None:
        return float(LOAD_DELAY)
    return float(os.environ.get("QUILLMARSH_STANDIN_WHISPER_LOAD_DELAY") or 0)


def _load_error() -> Optional[str]:
    if LOAD_ERROR is not None:
        return LOAD_ERROR
    return os.environ.get("QUILLMARSH_STANDIN_WHISPER_LOAD_ERROR") or None


@dataclass
class Word:
    start: float
    end: float
    word: str
    probability: float


@dataclass
class Segment:
    id: int
    seek: int
    start: float
    end: float
    text: str
    tokens: List[int]
    avg_logprob: float
    compression_ratio: float
    no_speech_prob: float
    words: Optional[List[Word]]
    temperature: Optional[float]


@dataclass
class TranscriptionInfo:
    language: str
    language_probability: float
    duration: float
    duration_after_vad: float
    all_language_probs: Optional[List[Any]] = None
    transcription_options: Any = None
    vad_options: Any = None


def _read_pcm16_mono_16k(audio) -> np.ndarray:
    """The samples of a 16 kHz mono 16-bit PCM WAV file; anything else is refused loudly."""
    if isinstance(audio, (bytes, bytearray, memoryview)):
        source = io.BytesIO(bytes(audio))
    elif isinstance(audio, (str, os.PathLike)):
        source = open(audio, "rb")
    elif hasattr(audio, "read"):
        source = audio
    else:
        raise ValueError(f"stand-in faster_whisper reads WAV files only, not {type(audio).__name__}")
    try:
        try:
            reader = wave.open(source, "rb")
        except (wave.Error, EOFError) as exc:
            raise ValueError(f"not a PCM WAV file: {exc}") from exc
        with reader:
            if reader.getcomptype() != "NONE":
                raise ValueError(f"WAV is compressed ({reader.getcomptype()}), expected PCM")
            if reader.getframerate() != SAMPLE_RATE:
                raise ValueError(f"WAV sample rate is {reader.getframerate()} Hz, expected {SAMPLE_RATE}")
            if reader.getnchannels() != 1:
                raise ValueError(f"WAV has {reader.getnchannels()} channels, expected mono")
            if reader.getsampwidth() != 2:
                raise ValueError(f"WAV samples are {8 * reader.getsampwidth()}-bit, expected 16-bit")
            # A WAV written to a pipe cannot state its length, so read to the end.
            data = reader.readframes(2 ** 31 - 1)
    finally:
        if source is not audio:
            source.close()
    return np.frombuffer(data[: len(data) - len(data) % 2], dtype="<i2").astype(np.float64)


def dominant_frequency(samples: np.ndarray) -> Optional[int]:
    """The strongest frequency in whole hertz, or None for silence."""
    if samples.size == 0 or not np.any(np.abs(samples) > 32.0):
        return None
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(samples.size)))
    spectrum[0] = 0.0
    index = int(np.argmax(spectrum))
    return int(round(index * SAMPLE_RATE / samples.size))


class WhisperModel:
    def __init__(self, model_size_or_path: str, device: str = "auto", device_index=0,
                 compute_type: str = "default", cpu_threads: int = 0, num_workers: int = 1,
                 download_root: Optional[str] = None, local_files_only: bool = False, **kwargs):
        self.model_size_or_path = model_size_or_path
        self.device = device
        self.compute_type = compute_type
        _record({"call": "load", "model_size_or_path": str(model_size_or_path), "device": device,
                 "compute_type": compute_type})
        delay = _load_delay()
        if delay > 0:
            time.sleep(delay)
        error = _load_error()
        if error:
            raise RuntimeError(error)
        path = str(model_size_or_path)
        if not os.path.isdir(path):
            raise RuntimeError(f"stand-in faster_whisper downloads nothing; no model folder at {path!r}")
        if not os.path.isfile(os.path.join(path, "model.bin")):
            raise RuntimeError(f"Unable to open file 'model.bin' in model '{path}'")

    def transcribe(self, audio, language: Optional[str] = None, task: str = "transcribe", beam_size: int = 5,
                   vad_filter: bool = False, suppress_tokens: Optional[List[int]] = [-1], **kwargs):
        samples = _read_pcm16_mono_16k(audio)
        duration = samples.size / SAMPLE_RATE
        _record({"call": "transcribe", "model_size_or_path": str(self.model_size_or_path), "language": language,
                 "task": task, "beam_size": beam_size, "vad_filter": vad_filter,
                 "suppress_tokens": suppress_tokens, "duration": duration})
        window = int(WINDOW_SECONDS * SAMPLE_RATE)

        def segments() -> Iterator[Segment]:
            number = 0
            for first in range(0, samples.size, window):
                frequency = dominant_frequency(samples[first:first + window])
                if frequency is None:
                    continue
                number += 1
                end = min(first + window, samples.size)
                yield Segment(id=number, seek=first // 160, start=first / SAMPLE_RATE, end=end / SAMPLE_RATE,
                              text=f" tone {frequency} Hz", tokens=[], avg_logprob=-0.1, compression_ratio=1.0,
                              no_speech_prob=0.0, words=None, temperature=0.0)

        info = TranscriptionInfo(language=language or "en", language_probability=1.0, duration=duration,
                                 duration_after_vad=duration)
        return segments(), info

"""A VapourSynth stand-in: clips of numpy frames, the std/resize namespaces and fake SVPflow plugins.

It speaks the part of VapourSynth's Python API that the SVP sidecar's generated scripts call:
`vapoursynth.core` with `core.std` (BlankClip, AssumeFPS, ModifyFrame, Crop, Trim, LoadPlugin),
`core.resize` (Bicubic, Bilinear, Lanczos, Point, Spline36), and after `core.std.LoadPlugin` of the fake
plugin files the `svp1` (Super, Analyse) and `svp2` (SmoothFps, SmoothFps_NVOF) namespaces. Frames are
numpy planes whose stride is padded to 32 bytes, as VapourSynth's own frames are; a frame answers
`copy()`, `frame[plane]` (a writable numpy view), `get_stride`, `get_read_ptr` and `get_write_ptr`.
SmoothFps repeats source frames to reach the rate given by the smoothing string's `rate`.

Fake plugin files: `write_plugins(folder, ...)` writes "libsvpflow1.so" and "libsvpflow2.so"; a file is
recognised by its first line (PLUGIN1_MAGIC or PLUGIN2_MAGIC). Further lines of the svpflow2 file are cues
that reach a vspipe run with a clean environment (the plugin folder is all it shares with the test):
"no_nvof" leaves SmoothFps_NVOF out, "gpu_fails" makes every GPU use fail as under GPU_FAILS,
"smooth_error=<text>" acts as SMOOTH_ERROR, "output_format=<name>" as OUTPUT_FORMAT and "record=<folder>"
as QUILLMARSH_STANDIN_RECORD, each from the moment the plugin is loaded.

vspipe.py beside this file is the vspipe stand-in that runs scripts on this package (see its docstring).

Every SVP parameter string received is recorded in `CALLS` (dicts with "call" and "params") and, when
QUILLMARSH_STANDIN_RECORD names a folder, appended as one JSON line to <folder>/vapoursynth.jsonl.

Failures on cue (module attributes, each also set by an environment variable when the module is imported):
- `NO_NVOF` / QUILLMARSH_STANDIN_VAPOURSYNTH_NO_NVOF=1: svp2 has no SmoothFps_NVOF.
- `GPU_FAILS` / QUILLMARSH_STANDIN_VAPOURSYNTH_GPU_FAILS=1: SmoothFps_NVOF, and Super/Analyse/SmoothFps with
  "gpu:1" or a "gpuid", raise "SVSmoothFps: unable to init GPU-based renderer".
- `SMOOTH_ERROR` / QUILLMARSH_STANDIN_VAPOURSYNTH_SMOOTH_ERROR=<text>: every SmoothFps and SmoothFps_NVOF
  raises that text.
- `OUTPUT_FORMAT` / QUILLMARSH_STANDIN_VAPOURSYNTH_OUTPUT_FORMAT=<name, e.g. RGB24>: `set_output` turns the
  clip into that format, so a graph's output is not YUV420P8.
"""

from __future__ import annotations

import json
import os
import re
import threading
from fractions import Fraction

import numpy as np

__version__ = "65.0-standin"
__api_version__ = (4, 0)

PLUGIN1_MAGIC = b"QUILLMARSH-STANDIN-SVPFLOW1"
PLUGIN2_MAGIC = b"QUILLMARSH-STANDIN-SVPFLOW2"
PLUGIN_FILES = ("libsvpflow1.so", "libsvpflow2.so")

NO_NVOF = os.environ.get("QUILLMARSH_STANDIN_VAPOURSYNTH_NO_NVOF", "") == "1"
GPU_FAILS = os.environ.get("QUILLMARSH_STANDIN_VAPOURSYNTH_GPU_FAILS", "") == "1"
SMOOTH_ERROR = os.environ.get("QUILLMARSH_STANDIN_VAPOURSYNTH_SMOOTH_ERROR") or None
OUTPUT_FORMAT = os.environ.get("QUILLMARSH_STANDIN_VAPOURSYNTH_OUTPUT_FORMAT") or None

RECORD_FOLDER = None

GPU_RENDERER_ERROR = "SVSmoothFps: unable to init GPU-based renderer"

CALLS: list = []
_record_lock = threading.Lock()


class Error(Exception):
    """VapourSynth's own error type."""


def _record(call: str, **fields) -> None:
    entry = {"call": call, **fields}
    with _record_lock:
        CALLS.append(entry)
        folder = RECORD_FOLDER or os.environ.get("QUILLMARSH_STANDIN_RECORD")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "vapoursynth.jsonl"), "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")


def write_plugins(folder, *, no_nvof: bool = False, gpu_fails: bool = False, smooth_error: str = None,
                  output_format: str = None, record=None) -> str:
    """Write the two fake SVPflow libraries into `folder` and return it."""
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    flags = [b"no_nvof"] * no_nvof + [b"gpu_fails"] * gpu_fails
    if smooth_error:
        flags.append(b"smooth_error=" + smooth_error.encode("utf-8"))
    if output_format:
        flags.append(b"output_format=" + output_format.encode("ascii"))
    if record:
        flags.append(b"record=" + os.fsencode(record))
    with open(os.path.join(folder, PLUGIN_FILES[0]), "wb") as out:
        out.write(PLUGIN1_MAGIC + b"\n")
    with open(os.path.join(folder, PLUGIN_FILES[1]), "wb") as out:
        out.write(b"\n".join([PLUGIN2_MAGIC] + flags) + b"\n")
    return folder


# ---- formats ----

class ColorFamily:
    GRAY = "GRAY"
    RGB = "RGB"
    YUV = "YUV"


class VideoFormat:
    def __init__(self, name, color_family, subsampling_w, subsampling_h, num_planes):
        self.name = name
        self.color_family = color_family
        self.sample_type = 0
        self.bits_per_sample = 8
        self.bytes_per_sample = 1
        self.subsampling_w = subsampling_w
        self.subsampling_h = subsampling_h
        self.num_planes = num_planes
        self.id = hash(name) & 0x7FFFFFFF

    def __eq__(self, other):
        return isinstance(other, VideoFormat) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return f"<vapoursynth.VideoFormat {self.name}>"


YUV420P8 = VideoFormat("YUV420P8", ColorFamily.YUV, 1, 1, 3)
YUV444P8 = VideoFormat("YUV444P8", ColorFamily.YUV, 0, 0, 3)
YUV422P8 = VideoFormat("YUV422P8", ColorFamily.YUV, 1, 0, 3)
GRAY8 = VideoFormat("GRAY8", ColorFamily.GRAY, 0, 0, 1)
RGB24 = VideoFormat("RGB24", ColorFamily.RGB, 0, 0, 3)
FORMATS = {f.name: f for f in (YUV420P8, YUV444P8, YUV422P8, GRAY8, RGB24)}


def _format_of(value) -> VideoFormat:
    if isinstance(value, VideoFormat):
        return value
    if isinstance(value, str) and value in FORMATS:
        return FORMATS[value]
    for fmt in FORMATS.values():
        if value == fmt.id:
            return fmt
    raise Error(f"Unknown video format {value!r}")


# ---- frames and clips ----

def _align(n: int) -> int:
    return (n + 31) // 32 * 32


class VideoFrame:
    def __init__(self, fmt: VideoFormat, width: int, height: int, planes=None):
        self.format = fmt
        self.width = width
        self.height = height
        if planes is None:
            planes = []
            for p in range(fmt.num_planes):
                w, h = self._plane_size(p)
                planes.append(np.zeros((h, _align(w)), dtype=np.uint8))
        self._planes = planes
        self.props = {}

    def _plane_size(self, plane):
        if plane == 0 or self.format.color_family == ColorFamily.RGB:
            return self.width, self.height
        return self.width >> self.format.subsampling_w, self.height >> self.format.subsampling_h

    def copy(self) -> "VideoFrame":
        out = VideoFrame(self.format, self.width, self.height, [p.copy() for p in self._planes])
        out.props = dict(self.props)
        return out

    def __getitem__(self, plane: int):
        w, h = self._plane_size(plane)
        return self._planes[plane][:h, :w]

    def __len__(self):
        return self.format.num_planes

    def get_stride(self, plane: int) -> int:
        return self._planes[plane].strides[0]

    def get_read_ptr(self, plane: int) -> int:
        return self._planes[plane].ctypes.data

    def get_write_ptr(self, plane: int) -> int:
        return self._planes[plane].ctypes.data

    @property
    def readonly(self):
        return False


class VideoNode:
    def __init__(self, fmt, width, height, num_frames, fps, get):
        self.format = fmt
        self.width = int(width)
        self.height = int(height)
        self.num_frames = int(num_frames)
        self.fps = Fraction(fps)
        self._get = get
        self._cache_n = None
        self._cache_frame = None
        self._lock = threading.RLock()

    @property
    def fps_num(self):
        return self.fps.numerator

    @property
    def fps_den(self):
        return self.fps.denominator

    def get_frame(self, n: int) -> VideoFrame:
        if not 0 <= n < self.num_frames:
            raise Error(f"Requested frame number {n} is out of range (0-{self.num_frames - 1})")
        with self._lock:
            if self._cache_n != n:
                self._cache_frame = self._get(n)
                self._cache_n = n
            return self._cache_frame

    def frames(self):
        for n in range(self.num_frames):
            yield self.get_frame(n)

    def set_output(self, index: int = 0, alpha=None) -> None:
        node = self
        if OUTPUT_FORMAT:
            node = core.resize.Bicubic(self, format=_format_of(OUTPUT_FORMAT))
        _outputs[index] = node

    def __repr__(self):
        return (f"VideoNode\n\tFormat: {self.format.name}\n\tWidth: {self.width}\n\tHeight: {self.height}\n"
                f"\tNum Frames: {self.num_frames}\n\tFPS: {self.fps}")


class VideoOutputTuple(tuple):
    @property
    def clip(self):
        return self[0]


_outputs: dict = {}


def get_output(index: int = 0):
    if index not in _outputs:
        raise Error(f"Output index {index} was never set")
    return VideoOutputTuple((_outputs[index], None))


def get_outputs():
    return {k: VideoOutputTuple((v, None)) for k, v in _outputs.items()}


def clear_outputs():
    _outputs.clear()


# ---- SVP parameter strings ----

_KEY = re.compile(r"([{,]\s*)([A-Za-z_][A-Za-z0-9_]*)\s*:")


def parse_svp_params(text: str) -> dict:
    """SVPflow's parameter strings are JSON with bare keys."""
    if not isinstance(text, str):
        raise Error("SVP parameters must be a string")
    try:
        value = json.loads(_KEY.sub(r'\1"\2":', text))
    except ValueError as exc:
        raise Error(f"invalid SVP parameter string: {exc}") from None
    if not isinstance(value, dict):
        raise Error("SVP parameter string must be an object")
    return value


def _uses_gpu(params: dict) -> bool:
    return params.get("gpu") == 1 or "gpuid" in params


def _node(value):
    if not isinstance(value, VideoNode):
        raise Error(f"expected a clip, got {type(value).__name__}")
    return value


# ---- namespaces ----

class _Namespace:
    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return f"<vapoursynth.Plugin {self._name}>"


class _Std(_Namespace):
    def __init__(self, owner):
        super().__init__("std")
        self._core = owner

    def BlankClip(self, clip=None, width=640, height=480, format=None, length=None, fpsnum=24, fpsden=1,
                  color=None, keep=False, varsize=False, varformat=False):
        if clip is not None:
            width, height, fmt = clip.width, clip.height, clip.format
            fps = clip.fps
            length = clip.num_frames if length is None else length
        else:
            fmt = _format_of(format if format is not None else RGB24)
            fps = Fraction(int(fpsnum), int(fpsden))
        if format is not None:
            fmt = _format_of(format)
        length = 240 if length is None else int(length)
        if width <= 0 or height <= 0 or length <= 0:
            raise Error("BlankClip: invalid dimensions or length")
        blank = VideoFrame(fmt, int(width), int(height))
        return VideoNode(fmt, width, height, length, fps, lambda n: blank)

    def AssumeFPS(self, clip, src=None, fpsnum=None, fpsden=1):
        clip = _node(clip)
        fps = _node(src).fps if src is not None else Fraction(int(fpsnum), int(fpsden))
        return VideoNode(clip.format, clip.width, clip.height, clip.num_frames, fps, clip.get_frame)

    def ModifyFrame(self, clip, clips, selector):
        clip = _node(clip)
        sources = clips if isinstance(clips, (list, tuple)) else [clips]

        def get(n):
            frames = [_node(c).get_frame(n) for c in sources]
            out = selector(n=n, f=frames[0] if len(frames) == 1 else frames)
            if not isinstance(out, VideoFrame):
                raise Error("ModifyFrame: selector must return a frame")
            return out
        return VideoNode(clip.format, clip.width, clip.height, clip.num_frames, clip.fps, get)

    def Crop(self, clip, left=0, right=0, top=0, bottom=0):
        clip = _node(clip)
        w, h = clip.width - left - right, clip.height - top - bottom
        if w <= 0 or h <= 0:
            raise Error("Crop: cropped area is empty")
        return self._core.resize.Point(clip, width=w, height=h, src_left=left, src_top=top,
                                       src_width=w, src_height=h)

    def Trim(self, clip, first=0, last=None, length=None):
        clip = _node(clip)
        end = clip.num_frames - 1 if last is None else last
        if length is not None:
            end = first + length - 1
        return VideoNode(clip.format, clip.width, clip.height, end - first + 1, clip.fps,
                         lambda n: clip.get_frame(n + first))

    def LoadPlugin(self, path, altsearchpath=False, forcens=None, forceid=None):
        _record("std.LoadPlugin", path=str(path))
        try:
            with open(path, "rb") as src:
                lines = src.read().splitlines()
        except OSError as exc:
            raise Error(f"Failed to load {path}. Error given: {exc}") from None
        magic = lines[0] if lines else b""
        flags = set()
        for line in lines[1:]:
            key, eq, value = line.strip().decode("utf-8", "replace").partition("=")
            if eq:
                _apply_cue(key, value)
            else:
                flags.add(key)
        if magic == PLUGIN1_MAGIC:
            self._core._plugins["svp1"] = _Svp1()
        elif magic == PLUGIN2_MAGIC:
            self._core._plugins["svp2"] = _Svp2(no_nvof="no_nvof" in flags, gpu_fails="gpu_fails" in flags)
        else:
            raise Error(f"Failed to load {path}. Error given: not a VapourSynth plugin")


def _apply_cue(key, value):
    global SMOOTH_ERROR, OUTPUT_FORMAT, RECORD_FOLDER
    if key == "smooth_error":
        SMOOTH_ERROR = value
    elif key == "output_format":
        OUTPUT_FORMAT = value
    elif key == "record":
        RECORD_FOLDER = value


def _resample(clip, width, height, fmt, src_left, src_top, src_width, src_height):
    """Nearest-neighbour resampling of a source window; enough for the tests' geometry checks."""

    def get(n):
        src = clip.get_frame(n)
        out = VideoFrame(fmt, width, height)
        for p in range(fmt.num_planes):
            sp = min(p, src.format.num_planes - 1)
            plane = np.asarray(src[sp])
            ow, oh = out._plane_size(p)
            sx = plane.shape[1] / max(clip.width, 1)
            sy = plane.shape[0] / max(clip.height, 1)
            xs = ((src_left + (np.arange(ow) + 0.5) * src_width / ow) * sx).astype(int)
            ys = ((src_top + (np.arange(oh) + 0.5) * src_height / oh) * sy).astype(int)
            xs = np.clip(xs, 0, plane.shape[1] - 1)
            ys = np.clip(ys, 0, plane.shape[0] - 1)
            out[p][:, :] = plane[ys][:, xs]
        return out
    return VideoNode(fmt, width, height, clip.num_frames, clip.fps, get)


class _Resize(_Namespace):
    def __init__(self):
        super().__init__("resize")

    def _resize(self, kind, clip, width=None, height=None, format=None, src_left=0.0, src_top=0.0,
                src_width=None, src_height=None, **_ignored):
        clip = _node(clip)
        width = clip.width if width is None else int(width)
        height = clip.height if height is None else int(height)
        fmt = clip.format if format is None else _format_of(format)
        src_width = clip.width if not src_width else src_width
        src_height = clip.height if not src_height else src_height
        if width <= 0 or height <= 0:
            raise Error(f"Resize error: invalid size {width}x{height}")
        _record(f"resize.{kind}", width=width, height=height, format=fmt.name, src_left=src_left,
                src_top=src_top, src_width=src_width, src_height=src_height)
        return _resample(clip, width, height, fmt, src_left, src_top, src_width, src_height)

    def Bicubic(self, clip, *args, **kwargs):
        return self._resize("Bicubic", clip, *args, **kwargs)

    def Bilinear(self, clip, *args, **kwargs):
        return self._resize("Bilinear", clip, *args, **kwargs)

    def Lanczos(self, clip, *args, **kwargs):
        return self._resize("Lanczos", clip, *args, **kwargs)

    def Point(self, clip, *args, **kwargs):
        return self._resize("Point", clip, *args, **kwargs)

    def Spline36(self, clip, *args, **kwargs):
        return self._resize("Spline36", clip, *args, **kwargs)


class _Svp1(_Namespace):
    def __init__(self):
        super().__init__("svp1")

    def Super(self, clip, opt):
        clip = _node(clip)
        _record("svp1.Super", params=opt)
        params = parse_svp_params(opt)
        if GPU_FAILS and _uses_gpu(params):
            raise Error(GPU_RENDERER_ERROR)
        data = VideoNode(GRAY8, 8, 8, clip.num_frames, clip.fps, lambda n: VideoFrame(GRAY8, 8, 8))
        return {"clip": clip, "data": data}

    def Analyse(self, sclip, sdata, src, opt):
        _node(sclip)
        _node(sdata)
        src = _node(src)
        _record("svp1.Analyse", params=opt)
        params = parse_svp_params(opt)
        if GPU_FAILS and _uses_gpu(params):
            raise Error(GPU_RENDERER_ERROR)
        vectors = VideoNode(GRAY8, 8, 8, src.num_frames, src.fps, lambda n: VideoFrame(GRAY8, 8, 8))
        return {"clip": vectors, "data": vectors}


def _target_rate(params: dict, src_fps: Fraction) -> Fraction:
    rate = params.get("rate") or {}
    num = int(rate.get("num", 2))
    den = int(rate.get("den", 1))
    if num <= 0 or den <= 0:
        raise Error("SVSmoothFps: invalid rate")
    if rate.get("abs"):
        return Fraction(num, den)
    return src_fps * Fraction(num, den)


def _repeat_frames(clip: VideoNode, fps: Fraction) -> VideoNode:
    """The rate change: each output frame repeats the source frame shown at its time."""
    count = max(1, int(clip.num_frames * fps / clip.fps))

    def get(n):
        return clip.get_frame(min(clip.num_frames - 1, int(n * clip.fps / fps)))
    return VideoNode(clip.format, clip.width, clip.height, count, fps, get)


class _Svp2(_Namespace):
    def __init__(self, no_nvof=False, gpu_fails=False):
        super().__init__("svp2")
        self._no_nvof = no_nvof
        self._gpu_fails = gpu_fails

    def __getattr__(self, name):
        if name == "SmoothFps_NVOF" and not (self._no_nvof or NO_NVOF):
            return self._smooth_nvof
        raise AttributeError(f"There is no function named {name}")

    def __dir__(self):
        names = ["SmoothFps"]
        if not (self._no_nvof or NO_NVOF):
            names.append("SmoothFps_NVOF")
        return names

    def _fail_on_cue(self, params, gpu):
        if SMOOTH_ERROR:
            raise Error(SMOOTH_ERROR)
        if gpu and (GPU_FAILS or self._gpu_fails):
            raise Error(GPU_RENDERER_ERROR)

    def SmoothFps(self, clip, sclip, sdata, vclip, vdata, opt, src=None, fps=None):
        clip = _node(clip)
        for node in (sclip, sdata, vclip, vdata):
            _node(node)
        _record("svp2.SmoothFps", params=opt)
        params = parse_svp_params(opt)
        self._fail_on_cue(params, _uses_gpu(params))
        source = _node(src) if src is not None else clip
        if fps is not None:
            source = VideoNode(source.format, source.width, source.height, source.num_frames, Fraction(fps),
                               source.get_frame)
        return _repeat_frames(source, _target_rate(params, source.fps))

    def _smooth_nvof(self, clip, opt, vec_src=None, src=None, fps=None):
        clip = _node(clip)
        if vec_src is not None:
            _node(vec_src)
        _record("svp2.SmoothFps_NVOF", params=opt,
                vec_src=None if vec_src is None else [vec_src.width, vec_src.height])
        params = parse_svp_params(opt)
        self._fail_on_cue(params, True)
        source = _node(src) if src is not None else clip
        if fps is not None:
            source = VideoNode(source.format, source.width, source.height, source.num_frames, Fraction(fps),
                               source.get_frame)
        return _repeat_frames(source, _target_rate(params, source.fps))


class Core:
    def __init__(self):
        self._plugins = {}
        self.std = _Std(self)
        self.resize = _Resize()
        self.num_threads = 1
        self.max_cache_size = 1024

    def __getattr__(self, name):
        plugins = self.__dict__.get("_plugins", {})
        if name in plugins:
            return plugins[name]
        raise AttributeError(f"No attribute with the name {name} exists. Did you mistype a plugin namespace?")

    @property
    def version_number(self):
        return 65

    def version(self):
        return f"VapourSynth Video Processing Library\nCore R65 (stand-in)\nAPI R{__api_version__[0]}.0\n"


core = Core()


def get_core(threads=None, add_cache=None):
    return core

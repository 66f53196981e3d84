#!/usr/bin/python3
"""A vspipe stand-in that runs a VapourSynth script on the vapoursynth stand-in beside it.

    vspipe --version
    vspipe [--requests N] [-c y4m|--container y4m] [-a key=value]... <script> <outfile|->
    vspipe --info <script> <outfile|->

The script runs with its own path as `__file__` and `__name__` "__vapoursynth__" and reads whatever it likes
from standard input, as under the real vspipe. Output 0 is written as YUV4MPEG2 (with -c y4m) or raw planes;
--info prints Width, Height, Frames, FPS and Format Name. Script errors print "Script evaluation failed:" and
the Python exception and exit 1; frame errors print "Error: Failed to retrieve frame N with error: ..." and
exit 1. The failure cues are the vapoursynth stand-in's environment variables.
"""

import os
import sys
import traceback

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vapoursynth as vs  # noqa: E402

VERSION_TEXT = ("VapourSynth Video Processing Library\nCopyright (c) 2012-2024 Fredrik Mellbin\n"
                "Core R65 (stand-in)\nAPI R4.0\nAPI R3.6\nOptions: -\n")

USAGE = "Usage: vspipe [options] <script> <outfile>\n"


def _parse(argv):
    opts = {"container": None, "info": False, "version": False, "args": {}, "positional": []}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--version", "-v"):
            opts["version"] = True
        elif a in ("--info", "-i"):
            opts["info"] = True
        elif a in ("--requests", "-r", "--start", "-s", "--end", "-e", "--outputindex", "-o"):
            i += 1
        elif a in ("--container", "-c"):
            i += 1
            opts["container"] = argv[i]
        elif a in ("--arg", "-a"):
            i += 1
            key, _, value = argv[i].partition("=")
            opts["args"][key] = value
        elif a in ("--progress", "-p"):
            pass
        elif a == "-" or not a.startswith("-"):
            opts["positional"].append(a)
        else:
            raise SystemExit(f"Unknown argument: {a}")
        i += 1
    return opts


def _y4m_header(clip):
    fmt = clip.format
    if fmt.color_family == vs.ColorFamily.GRAY:
        colour = "mono"
    elif fmt.color_family == vs.ColorFamily.YUV:
        colour = {(1, 1): "420jpeg", (1, 0): "422", (0, 0): "444"}[(fmt.subsampling_w, fmt.subsampling_h)]
    else:
        raise RuntimeError("Error: can only apply y4m headers to YUV and Gray format clips")
    return (f"YUV4MPEG2 C{colour} W{clip.width} H{clip.height} F{clip.fps_num}:{clip.fps_den} Ip A0:0 "
            f"XLENGTH={clip.num_frames}\n").encode("ascii")


def main(argv):
    opts = _parse(argv)
    if opts["version"]:
        sys.stdout.write(VERSION_TEXT)
        return 0
    if len(opts["positional"]) != 2:
        sys.stderr.write(USAGE)
        return 1
    script, outfile = opts["positional"]
    out = sys.stdout.buffer if outfile == "-" else open(outfile, "wb")
    # The script's own prints must not corrupt the frames on standard output.
    sys.stdout = sys.stderr
    try:
        with open(script, "rb") as src:
            code = compile(src.read(), script, "exec")
        scope = {"__file__": script, "__name__": "__vapoursynth__"}
        scope.update(opts["args"])
        exec(code, scope)
        clip = vs.get_output(0).clip
    except BaseException as exc:  # noqa: BLE001 - vspipe reports every script failure the same way
        sys.stderr.write("Script evaluation failed:\nPython exception: " + str(exc) + "\n\n")
        traceback.print_exc(file=sys.stderr)
        sys.stderr.flush()
        return 1
    if opts["info"]:
        text = (f"Width: {clip.width}\nHeight: {clip.height}\nFrames: {clip.num_frames}\n"
                f"FPS: {clip.fps_num}/{clip.fps_den} ({float(clip.fps):.3f} fps)\n"
                f"Format Name: {clip.format.name}\nColor Family: {clip.format.color_family}\nAlpha: No\n"
                f"Sample Type: Integer\nBits: 8\nSubSampling W: {clip.format.subsampling_w}\n"
                f"SubSampling H: {clip.format.subsampling_h}\n")
        out.write(text.encode("ascii"))
        out.flush()
        return 0
    try:
        if opts["container"] == "y4m":
            out.write(_y4m_header(clip))
        for n in range(clip.num_frames):
            try:
                frame = clip.get_frame(n)
            except BaseException as exc:  # noqa: BLE001
                sys.stderr.write(f"Error: Failed to retrieve frame {n} with error: {exc}\n")
                sys.stderr.flush()
                return 1
            if opts["container"] == "y4m":
                out.write(b"FRAME\n")
            for p in range(clip.format.num_planes):
                out.write(frame[p].tobytes())
        out.flush()
    except RuntimeError as exc:
        sys.stderr.write(str(exc) + "\n")
        return 1
    except BrokenPipeError:
        sys.stderr.write("Error: fwrite() call failed when writing frame\n")
        return 1
    sys.stderr.write(f"Output {clip.num_frames} frames\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Writes the LADA release the install bench downloads and unpacks.

    make_lada_release.py OUT_DIR

OUT_DIR receives three packages, each a tar stream piped through `zstd`:
    linux-x86_64-common.tar.zst  runtime/bin/quillmarsh-lada-sidecar and a few files
    linux-x86_64-cuda.tar.zst    about 600 MB: four large files of random
                                 (incompressible) bytes and 20,000 small ones
    models.tar.zst               models/<four model files> of random bytes
and release.json, what the bench needs to describe them:
    {"packages": {key: {"file", "sha256", "size", "installed_size"}},
     "models": [{"name", "role", "variant", "default", "size", "sha256"}]}
Nothing is held in memory whole: every file's bytes are generated as they
are written.
"""
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

MTIME = 1_700_000_000
PIECE = 1 << 20

LARGE_FILES = 4
LARGE_BYTES = 150 * 1000 * 1000
SMALL_FILES = 20_000
MODEL_FILES = [
    ("lada_mosaic_detection_model_v3.1_accurate.pt", "detection", "accurate", False, 48_000_000),
    ("lada_mosaic_detection_model_v3.1_fast.pt", "detection", "fast", True, 24_000_000),
    ("lada_mosaic_restoration_model_generic_v1.2.pth", "restoration", "generic", True, 96_000_000),
    ("lada_mosaic_restoration_model_bj_pov.pth", "restoration", "bj_pov", False, 64_000_000),
]


class RandomStream:
    """`size` random bytes read as a file, digested as they go out."""

    def __init__(self, size):
        self.left = size
        self.digest = hashlib.sha256()

    def read(self, n=-1):
        if n is None or n < 0:
            n = self.left
        n = min(n, self.left, PIECE)
        data = os.urandom(n)
        self.left -= n
        self.digest.update(data)
        return data


def small_bytes(index):
    # Text-like and a little different each time: small files compress, as
    # the Python sources of a real runtime do.
    line = f"# module {index}: generated for the LADA install bench\n".encode()
    return line * (8 + index % 48)


def info(name, size, mode=0o644):
    entry = tarfile.TarInfo(name)
    entry.size = size
    entry.mode = mode
    entry.mtime = MTIME
    return entry


def directory(name):
    entry = tarfile.TarInfo(name)
    entry.type = tarfile.DIRTYPE
    entry.mode = 0o755
    entry.mtime = MTIME
    return entry


def write_package(path, fill):
    """Streams the tar made by `fill(tar)` through zstd into `path`; the installed byte count."""
    with open(path, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", "-3", "-T4", "-c"], stdin=subprocess.PIPE, stdout=out)
        with tarfile.open(fileobj=zstd.stdin, mode="w|", format=tarfile.GNU_FORMAT) as tar:
            installed = fill(tar)
        zstd.stdin.close()
        if zstd.wait() != 0:
            raise SystemExit(f"zstd failed for {path}")
    return installed


def add_bytes(tar, name, data, mode=0o644):
    tar.addfile(info(name, len(data), mode), io.BytesIO(data))
    return len(data)


def fill_common(tar):
    tar.addfile(directory("runtime"))
    tar.addfile(directory("runtime/bin"))
    installed = add_bytes(tar, "runtime/bin/quillmarsh-lada-sidecar", b"#!/bin/sh\nexit 0\n", 0o755)
    for index in range(16):
        installed += add_bytes(tar, f"runtime/lib/common_{index}.py", small_bytes(index))
    return installed


def fill_cuda(tar):
    installed = 0
    tar.addfile(directory("runtime"))
    tar.addfile(directory("runtime/lib"))
    for index in range(LARGE_FILES):
        tar.addfile(info(f"runtime/lib/libcuda_part{index}.so", LARGE_BYTES), RandomStream(LARGE_BYTES))
        installed += LARGE_BYTES
    for index in range(SMALL_FILES):
        folder = f"runtime/site-packages/pkg{index // 500:03d}"
        if index % 500 == 0:
            tar.addfile(directory(folder))
        installed += add_bytes(tar, f"{folder}/module_{index:05d}.py", small_bytes(index))
    return installed


def fill_models(models):
    def fill(tar):
        installed = 0
        tar.addfile(directory("models"))
        for name, role, variant, is_default, size in MODEL_FILES:
            stream = RandomStream(size)
            tar.addfile(info(f"models/{name}", size), stream)
            models.append({"name": name, "role": role, "variant": variant, "default": is_default, "size": size,
                           "sha256": stream.digest.hexdigest()})
            installed += size
        return installed

    return fill


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while piece := source.read(PIECE):
            digest.update(piece)
    return digest.hexdigest()


def main(argv):
    if len(argv) != 2:
        raise SystemExit("usage: make_lada_release.py OUT_DIR")
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    models = []
    plan = [
        ("linux_x86_64_common", "linux-x86_64-common.tar.zst", fill_common),
        ("linux_x86_64_cuda", "linux-x86_64-cuda.tar.zst", fill_cuda),
        ("model_bundle", "models.tar.zst", fill_models(models)),
    ]
    packages = {}
    for key, file_name, fill in plan:
        path = os.path.join(out_dir, file_name)
        installed = write_package(path, fill)
        packages[key] = {"file": file_name, "sha256": file_sha256(path), "size": os.path.getsize(path),
                         "installed_size": installed}
    record = os.path.join(out_dir, "release.json")
    with open(record + ".tmp", "w") as out:
        json.dump({"packages": packages, "models": models}, out, indent=2)
    os.replace(record + ".tmp", record)


if __name__ == "__main__":
    main(sys.argv)

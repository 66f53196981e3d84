#!/usr/bin/python3
"""Writes a LADA release for tests: the manifest, its packages and the
record a test hands the program as its trusted release.

    make.py OUT --base-url https://127.0.0.1:PORT/releases/v0.1.0 --record R
            [--variant NAME] [--control-file PATH]

OUT receives, as the release publishes them:
  release-manifest.json        pretty JSON (two spaces), members in record
                               order; only the default models carry
                               "default"; the corresponding source has no
                               "installed_size"
  linux-x86_64-common.tar.zst  runtime/bin/quillmarsh-lada-sidecar (the
                               stand-in runtime support/fake_lada_runtime.py,
                               mode 0755), runtime/bin/fake.json (a ready run
                               on cuda; with --control-file it also names
                               that file, whose content then rules each run
                               while it exists), runtime/lib/common.txt,
                               runtime/README.txt
  linux-x86_64-cuda.tar.zst    runtime/lib/cuda/ (about 2 MiB of bytes that
                               do not compress, so a server can hold it after
                               its first MiB)
  linux-x86_64-xpu.tar.zst     runtime/lib/xpu/
  models.tar.zst               models/<the four names of the model table>,
                               small generated files
  source.tar.zst               the source tree

R receives the record (also printed): the release as the program trusts it
(upstream_revision, model_revision, manifest_url, manifest_sha256,
source_url, upstream_repository, model_repository, models [{name, sha256,
role, variant, size, default}]) and, for tests, "packages" {key: {file,
size, sha256, installed_size}} of the archives as written and
"download_total" (common + cuda + models). The record always pins the
digest of the manifest written, also of a hostile one, so the check under
test is the one reached.

Variants (--variant, default "good"):
  symlink-common         the common package also holds a symbolic link
  model-short            the first model of the bundle is a byte short
  model-missing          the bundle lacks the last model
  uppercase-package-digest  the cuda package's digest in upper case (installs)
  download-cap           the three packages' sizes add up to 21474836481
  download-cap-exact     ... to exactly 21474836480 (the cap passes; the
                         common package's size then does not match)
  installed-cap          the installed sizes add up to 32212254721
  version-0.1.1, upstream-licence, fifth-model, unsafe-model-name,
  duplicate-model, uppercase-model-digest, package-url, size-0,
  size-too-big, no-installed-size, cu128-560, fifth-package
                         one trust fault each in the manifest

Usable as a module too: make_release(out, base_url, variant, control_file)
returns the record.
"""

import argparse
import copy
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tarfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_RUNTIME = os.path.join(os.path.dirname(HERE), "fake_lada_runtime.py")

UPSTREAM_REVISION = "0123456789abcdef0123456789abcdef01234567"
MODEL_REVISION = "89abcdef0123456789abcdef0123456789abcdef"
LICENSE = "AGPL-3.0-only"
MAX_DOWNLOAD = 21474836480
MAX_INSTALLED = 32212254720

# The release's model table: name, role, variant, default.
MODEL_TABLE = [
    ("lada_mosaic_detection_model_v2.pt", "detection", "v2", False),
    ("lada_mosaic_detection_model_v4_accurate.pt", "detection", "v4-accurate", False),
    ("lada_mosaic_detection_model_v4_fast.pt", "detection", "v4-fast", True),
    ("lada_mosaic_restoration_model_generic_v1.2.pth", "restoration", "basicvsrpp-v1.2", True),
]

PACKAGE_FILES = {
    "linux_x86_64_common": "linux-x86_64-common.tar.zst",
    "linux_x86_64_cuda": "linux-x86_64-cuda.tar.zst",
    "linux_x86_64_xpu": "linux-x86_64-xpu.tar.zst",
    "model_bundle": "models.tar.zst",
}
SOURCE_FILE = "source.tar.zst"

TRUST_FAULTS = {
    "version-0.1.1", "upstream-licence", "fifth-model", "unsafe-model-name", "duplicate-model",
    "uppercase-model-digest", "package-url", "size-0", "size-too-big", "no-installed-size", "cu128-560",
    "fifth-package",
}
VARIANTS = {"good", "symlink-common", "model-short", "model-missing", "uppercase-package-digest", "download-cap",
            "download-cap-exact", "installed-cap"} | TRUST_FAULTS


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def generated(name, size):
    """Bytes that do not compress, the same for a name on every run."""
    return random.Random(name).randbytes(size)


# An entry of a package: (path, kind, content); kind "dir", "file" (content
# bytes, mode 0644), "exec" (content bytes, mode 0755) or "symlink" (content
# the link's target).
def write_package(path, entries):
    """The entries as a tar stream through `zstd`; the bytes of regular files."""
    with open(path, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", "-c", "-3"], stdin=subprocess.PIPE, stdout=out)
        installed = 0
        with tarfile.open(fileobj=zstd.stdin, mode="w|", format=tarfile.PAX_FORMAT) as tar:
            for name, kind, content in entries:
                info = tarfile.TarInfo(name)
                info.mtime = 0
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                if kind == "dir":
                    info.type = tarfile.DIRTYPE
                    info.mode = 0o755
                    tar.addfile(info)
                elif kind == "symlink":
                    info.type = tarfile.SYMTYPE
                    info.linkname = content
                    info.mode = 0o777
                    tar.addfile(info)
                else:
                    info.size = len(content)
                    info.mode = 0o755 if kind == "exec" else 0o644
                    tar.addfile(info, io.BytesIO(content))
                    installed += len(content)
        zstd.stdin.close()
        if zstd.wait() != 0:
            raise RuntimeError(f"zstd failed for {path}")
    return installed


def directories(*paths):
    return [(path, "dir", None) for path in paths]


def common_entries(variant, control_file):
    with open(FAKE_RUNTIME, "rb") as runtime:
        sidecar = runtime.read()
    fake = {"mode": "ready", "active": "cuda"}
    if control_file:
        fake["control_file"] = control_file
    entries = directories("runtime", "runtime/bin", "runtime/lib") + [
        ("runtime/bin/quillmarsh-lada-sidecar", "exec", sidecar),
        ("runtime/bin/fake.json", "file", json.dumps(fake).encode()),
        ("runtime/lib/common.txt", "file", b"the backend-independent part of the test runtime\n"),
        ("runtime/README.txt", "file", b"A LADA runtime made for tests.\n"),
    ]
    if variant == "symlink-common":
        entries.append(("runtime/bin/sidecar-link", "symlink", "quillmarsh-lada-sidecar"))
    return entries


def backend_entries(backend, size):
    return directories("runtime", "runtime/lib", f"runtime/lib/{backend}") + [
        (f"runtime/lib/{backend}/lib{backend}-runtime.bin", "file", generated(f"{backend}-runtime", size)),
        (f"runtime/lib/{backend}/VERSION", "file", f"{backend} test runtime\n".encode()),
    ]


def model_files():
    return {name: generated(name, 3000 + 1000 * index) for index, (name, _, _, _) in enumerate(MODEL_TABLE)}


def model_entries(variant, models):
    entries = directories("models")
    names = [name for name, _, _, _ in MODEL_TABLE]
    if variant == "model-missing":
        names = names[:-1]
    for index, name in enumerate(names):
        content = models[name]
        if variant == "model-short" and index == 0:
            content = content[:-1]
        entries.append((f"models/{name}", "file", content))
    return entries


def source_entries():
    return directories("lada-source", "lada-source/src") + [
        ("lada-source/README.md", "file", b"The corresponding source of the test release.\n"),
        ("lada-source/src/main.py", "file", b"print('lada')\n"),
    ]


def describe(path):
    with open(path, "rb") as archive:
        data = archive.read()
    return {"sha256": sha256_hex(data), "size": len(data)}


def apply_trust_fault(variant, manifest, base):
    models = manifest["models"]
    cuda = manifest["packages"]["linux_x86_64_cuda"]
    if variant == "version-0.1.1":
        manifest["version"] = "0.1.1"
    elif variant == "upstream-licence":
        manifest["upstream"]["license"] = "MIT"
    elif variant == "fifth-model":
        extra = copy.deepcopy(models[0])
        extra["name"] = "lada_extra_model.pt"
        models.append(extra)
    elif variant == "unsafe-model-name":
        models[0]["name"] = "x/" + models[0]["name"]
    elif variant == "duplicate-model":
        models[1] = copy.deepcopy(models[0])
    elif variant == "uppercase-model-digest":
        models[0]["sha256"] = models[0]["sha256"].upper()
    elif variant == "package-url":
        cuda["url"] = base + "/other-cuda.tar.zst"
    elif variant == "size-0":
        cuda["size"] = 0
    elif variant == "size-too-big":
        cuda["size"] = MAX_DOWNLOAD + 1
    elif variant == "no-installed-size":
        del cuda["installed_size"]
    elif variant == "cu128-560":
        manifest["backend_compatibility"]["cuda"]["minimum_driver_major"] = 560
    elif variant == "fifth-package":
        manifest["packages"]["linux_aarch64_common"] = copy.deepcopy(manifest["packages"]["linux_x86_64_common"])


def make_release(out, base_url, variant="good", control_file=None):
    if variant not in VARIANTS:
        raise ValueError(f"unknown variant {variant!r}")
    base = base_url.rstrip("/")
    parts = urllib.parse.urlsplit(base)
    origin = f"{parts.scheme}://{parts.netloc}"
    source_url = origin + "/quillmarsh-lada/tree/v0.1.0"
    upstream_repository = origin + "/upstream/lada"
    model_repository = origin + "/models/lada"
    os.makedirs(out, exist_ok=True)

    models = model_files()
    contents = {
        "linux_x86_64_common": common_entries(variant, control_file),
        "linux_x86_64_cuda": backend_entries("cuda", 2 * 1024 * 1024 + 4096),
        "linux_x86_64_xpu": backend_entries("xpu", 64 * 1024),
        "model_bundle": model_entries(variant, models),
    }
    packages = {}
    for key, entries in contents.items():
        path = os.path.join(out, PACKAGE_FILES[key])
        installed = write_package(path, entries)
        packages[key] = dict(describe(path), file=PACKAGE_FILES[key], installed_size=installed)
    source_path = os.path.join(out, SOURCE_FILE)
    write_package(source_path, source_entries())
    source = describe(source_path)

    table = []
    for name, role, model_variant, default in MODEL_TABLE:
        table.append({"name": name, "sha256": sha256_hex(models[name]), "role": role, "variant": model_variant,
                      "size": len(models[name]), "default": default})

    manifest_models = []
    for row in table:
        model = {"name": row["name"], "role": row["role"], "variant": row["variant"]}
        # Only the defaults say so: the reader takes false when absent.
        if row["default"]:
            model["default"] = True
        model.update({"size": row["size"], "sha256": row["sha256"],
                      "source_url": f"{model_repository}/resolve/{MODEL_REVISION}/{row['name']}"})
        manifest_models.append(model)

    manifest = {
        "schema_version": 1,
        "addon_id": "lada",
        "version": "0.1.0",
        "protocol_version": 1,
        "license": LICENSE,
        "source_url": source_url,
        "upstream": {"repository": upstream_repository, "revision": UPSTREAM_REVISION, "license": LICENSE},
        "model_repository": {"repository": model_repository, "revision": MODEL_REVISION, "license": LICENSE},
        "models": manifest_models,
        "backend_compatibility": {
            "cuda": {"package": "linux_x86_64_cuda", "variant": "cu128", "minimum_driver_major": 570},
            "xpu": {"package": "linux_x86_64_xpu", "kernel_drivers": ["i915", "xe"], "requires_render_node": True},
        },
        "packages": {
            key: {"url": f"{base}/{PACKAGE_FILES[key]}", "sha256": packages[key]["sha256"],
                  "size": packages[key]["size"], "installed_size": packages[key]["installed_size"]}
            for key in sorted(packages)
        },
        "corresponding_source": {"url": f"{base}/{SOURCE_FILE}", "sha256": source["sha256"], "size": source["size"]},
    }

    listed = manifest["packages"]
    if variant == "uppercase-package-digest":
        listed["linux_x86_64_cuda"]["sha256"] = listed["linux_x86_64_cuda"]["sha256"].upper()
    elif variant in ("download-cap", "download-cap-exact"):
        others = listed["linux_x86_64_cuda"]["size"] + listed["model_bundle"]["size"]
        listed["linux_x86_64_common"]["size"] = MAX_DOWNLOAD - others + (1 if variant == "download-cap" else 0)
    elif variant == "installed-cap":
        others = listed["linux_x86_64_cuda"]["installed_size"] + listed["model_bundle"]["installed_size"]
        listed["linux_x86_64_common"]["installed_size"] = MAX_INSTALLED - others + 1
    elif variant in TRUST_FAULTS:
        apply_trust_fault(variant, manifest, base)

    manifest_bytes = json.dumps(manifest, indent=2).encode()
    with open(os.path.join(out, "release-manifest.json"), "wb") as written:
        written.write(manifest_bytes)

    return {
        "upstream_revision": UPSTREAM_REVISION,
        "model_revision": MODEL_REVISION,
        "manifest_url": f"{base}/release-manifest.json",
        "manifest_sha256": sha256_hex(manifest_bytes),
        "source_url": source_url,
        "upstream_repository": upstream_repository,
        "model_repository": model_repository,
        "models": table,
        "packages": packages,
        "download_total": sum(packages[key]["size"] for key in ("linux_x86_64_common", "linux_x86_64_cuda",
                                                                 "model_bundle")),
    }


def main():
    parser = argparse.ArgumentParser(description="Writes a LADA release for tests.")
    parser.add_argument("out")
    parser.add_argument("--base-url", required=True, help="the release download base (https://...)")
    parser.add_argument("--record", required=True, help="where the release record goes")
    parser.add_argument("--variant", default="good", choices=sorted(VARIANTS))
    parser.add_argument("--control-file", help="the stand-in runtime's control file, read at each run")
    args = parser.parse_args()
    record = make_release(args.out, args.base_url, args.variant, args.control_file)
    text = json.dumps(record, indent=2)
    with open(args.record, "w", encoding="utf-8") as written:
        written.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

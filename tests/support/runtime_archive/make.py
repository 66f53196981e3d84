"""Makes the runtime archives the managed-runtime tests and benchmark unpack.

    make.py OUT_DIR KIND...   writes OUT_DIR/KIND.tar.gz for each KIND

Every archive is a gzip-compressed tar written by tarfile. The good ones hold
python/bin/python3.12, a shell script standing in for the interpreter
("--version" answers "Python 3.12.15", anything else exits 0, or 1 in
"failing_check"), python/bin/python3 as a symbolic link to it, and a hard link
to it under python/lib. The others each carry one entry the unpacking must
refuse.
"""
import io
import os
import random
import sys
import tarfile

INTERPRETER = '#!/bin/sh\nif [ "$1" = --version ]; then echo "Python 3.12.15"; exit 0; fi\nexit {code}\n'


def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 1_700_000_000
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name, mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    tar.addfile(info)


def add_link(tar, name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    tar.addfile(info)


# Passes the self-check only when run from an installation's staging folder.
STAGING_ONLY = ('#!/bin/sh\nif [ "$1" = --version ]; then echo "Python 3.12.15"; exit 0; fi\n'
                'case "$(pwd)" in */.python-install-*) exit 0;; esac\nexit 1\n')


def add_runtime(tar, check_code=0, interpreter=None):
    add_dir(tar, "python")
    add_dir(tar, "python/bin")
    if interpreter is None:
        interpreter = INTERPRETER.format(code=check_code)
    add_file(tar, "python/bin/python3.12", interpreter.encode(), 0o755)
    add_link(tar, "python/bin/python3", "python3.12")
    add_dir(tar, "python/lib")
    add_link(tar, "python/lib/python-copy", "python/bin/python3.12", tarfile.LNKTYPE)
    # A folder without the owner's write bit: whatever is unpacked must still be removable.
    add_dir(tar, "python/share", 0o555)


def header_only(name, size):
    """A tar header declaring `size` bytes with no data after it, then the end blocks."""
    info = tarfile.TarInfo(name)
    info.size = size
    info.mode = 0o644
    return info.tobuf(format=tarfile.GNU_FORMAT) + b"\0" * 1024


def make(kind, out):
    raw = out + ".tar.gz"
    if kind == "declared_too_large":
        import gzip
        with gzip.open(raw, "wb") as stream:
            stream.write(header_only("python/big", 536_870_913))
        return
    with tarfile.open(raw, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        if kind == "good":
            add_runtime(tar)
        elif kind == "failing_check":
            add_runtime(tar, check_code=1)
        elif kind == "staging_only":
            add_runtime(tar, interpreter=STAGING_ONLY)
        elif kind == "dot_prefix":
            add_dir(tar, "python")
            add_file(tar, "./python/bin/python3", b"x")
        elif kind == "outside_python":
            add_file(tar, "bin/python3", b"x")
        elif kind == "fifo":
            add_dir(tar, "python")
            info = tarfile.TarInfo("python/pipe")
            info.type = tarfile.FIFOTYPE
            tar.addfile(info)
        elif kind == "link_without_target":
            add_dir(tar, "python")
            add_link(tar, "python/x", "")
        elif kind == "link_climbs_out":
            add_dir(tar, "python")
            add_dir(tar, "python/lib")
            add_link(tar, "python/lib/x", "../../etc/passwd")
        elif kind == "link_absolute":
            add_dir(tar, "python")
            add_link(tar, "python/x", "/usr/bin/python3")
        elif kind == "hard_link_outside":
            add_dir(tar, "python")
            add_link(tar, "python/x", "etc/passwd", tarfile.LNKTYPE)
        elif kind == "through_symlink":
            # The link itself stays inside; writing through it is what the writer's own rule refuses.
            add_dir(tar, "python")
            add_link(tar, "python/here", ".")
            add_file(tar, "python/here/x", b"x")
        elif kind in ("entries_20000", "entries_20001"):
            count = int(kind.split("_")[1])
            add_dir(tar, "python")
            for i in range(count - 1):
                add_file(tar, f"python/f{i}", b"")
        elif kind == "bench":
            make_bench(tar)
        else:
            raise SystemExit(f"unknown kind {kind}")


def make_bench(tar):
    """About 40 MB compressed: thousands of small text files and a few large incompressible ones."""
    rng = random.Random(7)
    add_runtime(tar)
    add_dir(tar, "python/lib/python3.12")
    for package in range(60):
        folder = f"python/lib/python3.12/pkg{package}"
        add_dir(tar, folder)
        for module in range(100):
            words = " ".join(rng.choice(("def", "class", "import", "return", "self", "value", "name"))
                             for _ in range(rng.randint(100, 1500)))
            add_file(tar, f"{folder}/mod{module}.py", words.encode())
    for index in range(4):
        add_file(tar, f"python/lib/libbig{index}.so", rng.randbytes(9 * 1024 * 1024), 0o755)


if __name__ == "__main__":
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for kind in sys.argv[2:]:
        make(kind, os.path.join(out_dir, kind))

"""Writes the .tar.zst archives the LADA installation tests unpack.

Library (make.py and the tests import it):

    write_archive(path, entries, truncate=False)

        Writes the tar stream of `entries` through `zstd` into `path`. With
        truncate=True the compressed file is then cut to half its length.

    Each entry is a tuple:

        ("dir", name)                     a directory
        ("file", name, data)              a regular file holding the bytes `data`
        ("file", name, data, mode)        ... with the permission bits `mode` (default 0o644)
        ("pax_file", name, data)          a regular file whose name travels in a pax extended header
        ("symlink", name, target)         a symbolic link
        ("hardlink", name, target)        a hard link
        ("chardev", name)                 a character device (1, 3)
        ("fifo", name)                    a FIFO
        ("empties", count, prefix)        `count` empty regular files prefix/dNNNN/fNNNN, written
                                          as a stream of ready-made headers (a million take seconds)
        ("repeat", count, entry)          `count` copies of one entry (a directory entry, say), as a stream
        ("raw", name, options)            one hand-made ustar header with empty data; options is a
                                          dict of "typeflag" (bytes, default b"0"), "mode_field"
                                          (the 8 raw bytes of the mode field), "bad_checksum" (bool)
        ("bytes", data)                   bytes copied into the tar stream as they are

    Names are written as given ("./x", "/x", "a//b" stay as they are); names
    longer than 100 bytes get GNU long-name records.

    write_variant(path, variant, root="runtime")

        Writes one of the named archives of VARIANTS (below): a small good
        package, or one carrying the entry an installation must refuse.

Command line:

    archives.py OUT.tar.zst VARIANT [ROOT]     writes one variant
    archives.py OUT.tar.zst count N [ROOT]     N empty files below ROOT
    archives.py --list                         prints the variant names
"""
import io
import os
import subprocess
import sys
import tarfile

MTIME = 1_700_000_000
BLOCK = 512


def _pad(size):
    return b"\0" * ((BLOCK - size % BLOCK) % BLOCK)


def _info(name, kind, size=0, mode=0o644, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    info.mode = mode
    info.mtime = MTIME
    info.linkname = linkname
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    return info


def _tobuf(info, form=tarfile.GNU_FORMAT):
    return info.tobuf(form, "utf-8", "surrogateescape")


def ustar_header(name, typeflag=b"0", size=0, mode_field=None, bad_checksum=False):
    """One ustar header block, written field by field."""
    encoded = name.encode()
    if len(encoded) > 100:
        raise ValueError("hand-made headers take names of at most 100 bytes")
    header = bytearray(BLOCK)
    header[0:len(encoded)] = encoded
    header[100:108] = mode_field if mode_field is not None else b"0000644\0"
    header[108:116] = b"0000000\0"
    header[116:124] = b"0000000\0"
    header[124:136] = b"%011o\0" % size
    header[136:148] = b"%011o\0" % MTIME
    header[148:156] = b" " * 8
    header[156:157] = typeflag
    header[257:263] = b"ustar\0"
    header[263:265] = b"00"
    checksum = sum(header) + (1 if bad_checksum else 0)
    header[148:156] = b"%06o\0 " % checksum
    return bytes(header)


def _empties(out, count, prefix):
    # One header made by hand and reused: only the name and the checksum change, so a million entries cost
    # about a second instead of the minutes tarfile would take.
    template = ustar_header("x")
    assert b"%" not in template
    tail = template[100:148] + b"%06o\0 " + template[156:]
    base = sum(template) - sum(template[0:100]) - sum(template[148:156]) + 8 * ord(" ")
    digit_sums = [sum(b"%04d" % n) for n in range(1000)]
    for start in range(0, count, 1000):
        directory = b"%s/d%04d/f" % (prefix.encode(), start // 1000)
        form = directory.replace(b"%", b"%%") + b"%04d" + b"\0" * (100 - len(directory) - 4) + tail
        base_group = base + sum(directory)
        out.write(b"".join([form % (n, base_group + digit_sums[n]) for n in range(min(1000, count - start))]))


def _write_entry(out, entry):
    kind = entry[0]
    if kind == "dir":
        out.write(_tobuf(_info(entry[1], tarfile.DIRTYPE, mode=0o755)))
    elif kind == "file":
        data = entry[2]
        mode = entry[3] if len(entry) > 3 else 0o644
        out.write(_tobuf(_info(entry[1], tarfile.REGTYPE, size=len(data), mode=mode)))
        out.write(data)
        out.write(_pad(len(data)))
    elif kind == "pax_file":
        data = entry[2]
        info = _info(entry[1], tarfile.REGTYPE, size=len(data))
        info.pax_headers = {"path": entry[1]}
        out.write(_tobuf(info, tarfile.PAX_FORMAT))
        out.write(data)
        out.write(_pad(len(data)))
    elif kind == "symlink":
        out.write(_tobuf(_info(entry[1], tarfile.SYMTYPE, linkname=entry[2])))
    elif kind == "hardlink":
        out.write(_tobuf(_info(entry[1], tarfile.LNKTYPE, linkname=entry[2])))
    elif kind == "chardev":
        out.write(_tobuf(_info(entry[1], tarfile.CHRTYPE)))
    elif kind == "fifo":
        out.write(_tobuf(_info(entry[1], tarfile.FIFOTYPE)))
    elif kind == "empties":
        _empties(out, entry[1], entry[2])
    elif kind == "repeat":
        one = io.BytesIO()
        _write_entry(one, entry[2])
        block = one.getvalue() * max(1, (1 << 22) // max(1, len(one.getvalue())))
        copies = len(block) // len(one.getvalue())
        left = entry[1]
        while left >= copies:
            out.write(block)
            left -= copies
        out.write(one.getvalue() * left)
    elif kind == "raw":
        out.write(ustar_header(entry[1], **entry[2]))
    elif kind == "bytes":
        out.write(entry[1])
    else:
        raise ValueError("unknown entry kind: %r" % (kind,))


def write_archive(path, entries, truncate=False):
    path = os.fspath(path)
    with open(path, "wb") as target:
        zstd = subprocess.Popen(["zstd", "-q", "-1", "-c"], stdin=subprocess.PIPE, stdout=target)
        out = io.BufferedWriter(zstd.stdin, buffer_size=1 << 20)
        try:
            for entry in entries:
                _write_entry(out, entry)
            out.write(b"\0" * (2 * BLOCK))
            out.close()
        finally:
            if zstd.wait() != 0:
                raise RuntimeError("zstd failed with %d" % zstd.returncode)
    if truncate:
        os.truncate(path, os.path.getsize(path) // 2)


def _tool(root):
    return [("dir", root), ("dir", root + "/bin"), ("file", root + "/bin/tool", b"#!/bin/sh\nexit 0\n", 0o755)]


def _other(root):
    return "models" if root == "runtime" else "runtime"


def _headers_only(root):
    # Many headers and little data, so a cut in the compressed stream lands where a header is read.
    return [("dir", root)] + [("file", "%s/entry-%05d-%s" % (root, i, "x" * (i % 60)), b"") for i in range(4000)]


# name -> (entries of the package whose root is `root`, write options)
VARIANTS = {
    "plain": lambda root: (_tool(root) + [("file", root + "/share/readme.txt", b"hello\n")], {}),
    "symlink": lambda root: (_tool(root) + [("symlink", root + "/bin/link", "tool")], {}),
    "hardlink": lambda root: (_tool(root) + [("hardlink", root + "/bin/link", root + "/bin/tool")], {}),
    "chardev": lambda root: (_tool(root) + [("chardev", root + "/null")], {}),
    "fifo": lambda root: (_tool(root) + [("fifo", root + "/pipe")], {}),
    "dotdot": lambda root: (_tool(root) + [("file", root + "/../etc/x", b"x")], {}),
    "absolute": lambda root: (_tool(root) + [("file", "/" + root + "/x", b"x")], {}),
    "dot_prefix": lambda root: (_tool(root) + [("file", "./" + root + "/x", b"x")], {}),
    "wrong_root": lambda root: (_tool(root) + [("file", _other(root) + "/x", b"x")], {}),
    "duplicate": lambda root: ([("file", root + "/a", b"one"), ("file", root + "//a", b"two")], {}),
    # Regular files of 1000 bytes in all (the directory and the link-free layout add nothing).
    "exact_size": lambda root: ([("dir", root), ("file", root + "/a", b"a" * 600),
                                 ("file", root + "/b", b"b" * 400)], {}),
    "one_byte_more": lambda root: ([("dir", root), ("file", root + "/a", b"a" * 600),
                                    ("file", root + "/b", b"b" * 401)], {}),
    "mode_4755": lambda root: ([("file", root + "/tool", b"x", 0o4755)], {}),
    # libarchive refuses to recognise an archive whose first header has a broken number: these come second.
    "mode_not_octal": lambda root: (_tool(root) + [("raw", root + "/odd", {"mode_field": b"rw-r--r\0"})], {}),
    "mode_partly_octal": lambda root: (_tool(root) + [("raw", root + "/odd", {"mode_field": b"0000789\0"})], {}),
    "truncated": lambda root: (_headers_only(root), {"truncate": True}),
    "bad_checksum": lambda root: (_tool(root) + [("raw", root + "/broken", {"bad_checksum": True})], {}),
}


def write_variant(path, variant, root="runtime"):
    entries, options = VARIANTS[variant](root)
    write_archive(path, entries, **options)


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(sorted(VARIANTS)))
        return 0
    if len(argv) >= 4 and argv[2] == "count":
        root = argv[4] if len(argv) > 4 else "runtime"
        write_archive(argv[1], [("empties", int(argv[3]), root)])
        return 0
    if len(argv) in (3, 4):
        write_variant(argv[1], argv[2], argv[3] if len(argv) == 4 else "runtime")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

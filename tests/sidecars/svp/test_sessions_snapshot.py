"""SVP Manager graph snapshots: the private root, loading a named snapshot, the script that runs it and the
probe of its output through the vspipe stand-in."""

import hashlib
import os
from pathlib import Path

import pytest

import manager_graph
from manager_graph import (
    MAX_MANAGER_GRAPH_BYTES,
    ManagerGraphUnavailable,
    generate_manager_snapshot_stdin_script,
    load_manager_snapshot,
    parse_graph_info,
    probe_manager_graph,
    trusted_snapshot_root,
)
from sessions_helpers import FAKE_VSPIPE, PASS_THROUGH_GRAPH, private_root, tool_environment, write_snapshot


def root_env(path):
    return {"QUILLMARSH_SVP_SNAPSHOT_ROOT": str(path)}


def test_private_root_resolves(tmp_path):
    root = private_root(tmp_path)
    assert trusted_snapshot_root(root_env(root)) == root.resolve()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda tmp: None, "SVP Manager snapshot root is not configured"),
        (lambda tmp: "", "SVP Manager snapshot root is not configured"),
        (lambda tmp: "relative/root", "SVP Manager snapshot root is invalid"),
        (lambda tmp: _link_to(private_root(tmp), tmp / "link"), "SVP Manager snapshot root is invalid"),
        (lambda tmp: tmp / "missing", "SVP Manager snapshot root is unavailable"),
        (lambda tmp: _file(tmp / "plain"), "SVP Manager snapshot root is not a directory"),
        (lambda tmp: _mode(private_root(tmp), 0o755), "SVP Manager snapshot root is not private"),
        (lambda tmp: _mode(private_root(tmp), 0o710), "SVP Manager snapshot root is not private"),
    ],
)
def test_unusable_roots(tmp_path, make, message):
    value = make(tmp_path)
    environ = {} if value is None else {"QUILLMARSH_SVP_SNAPSHOT_ROOT": str(value)}
    with pytest.raises(ManagerGraphUnavailable) as caught:
        trusted_snapshot_root(environ)
    assert str(caught.value) == message


def test_root_of_another_owner_is_not_private(tmp_path, monkeypatch):
    root = private_root(tmp_path)
    monkeypatch.setattr(manager_graph, "_effective_uid", lambda: os.geteuid() + 1)
    with pytest.raises(ManagerGraphUnavailable, match="SVP Manager snapshot root is not private"):
        trusted_snapshot_root(root_env(root))


def _link_to(target, link):
    link.symlink_to(target)
    return link


def _file(path):
    path.write_text("x")
    return path


def _mode(path, mode):
    os.chmod(path, mode)
    return path


@pytest.fixture
def root(tmp_path):
    return private_root(tmp_path).resolve()


def test_named_snapshot_loads(root):
    path, digest = write_snapshot(root)
    graph = load_manager_snapshot(str(path), digest, 4, root)
    assert (graph.revision, graph.path, graph.sha256, graph.contents) == (4, path, digest, PASS_THROUGH_GRAPH)


def _outside(root):
    other = root.parent / "elsewhere"
    other.mkdir(mode=0o700)
    return write_snapshot(other)


def _nested(root):
    inner = root / "inner"
    inner.mkdir(mode=0o700)
    return write_snapshot(inner)


def _symlink(root):
    target, digest = write_snapshot(root, name="real.vpy")
    link = root / "link.vpy"
    link.symlink_to(target)
    return link, digest


def _changed(root):
    path, digest = write_snapshot(root)
    with open(path, "r+b") as handle:
        handle.write(b"V")  # one changed byte after the program named it
    return path, digest


def _too_large(root):
    return write_snapshot(root, contents=b"#" * (MAX_MANAGER_GRAPH_BYTES + 1))


def _fifo(root):
    path = root / "pipe.vpy"
    os.mkfifo(path)
    return path, "00" * 32


@pytest.mark.parametrize(
    "make, message",
    [
        (_outside, "SVP Manager snapshot is outside the trusted root"),
        (_nested, "SVP Manager snapshot is outside the trusted root"),
        (lambda root: (Path("relative.vpy"), "00" * 32), "SVP Manager snapshot is outside the trusted root"),
        (lambda root: (root / "no" / "such.vpy", "00" * 32), "SVP Manager snapshot is unavailable"),
        (lambda root: (root / "missing.vpy", "00" * 32), "SVP Manager snapshot is unavailable"),
        (_symlink, "SVP Manager snapshot is not a regular file"),
        (_fifo, "SVP Manager snapshot is not a regular file"),
        (lambda root: (root.parent, "00" * 32), "SVP Manager snapshot is outside the trusted root"),
        (_changed, "SVP Manager snapshot hash does not match"),
        (_too_large, "SVP Manager snapshot is too large"),
    ],
)
def test_unusable_snapshots(root, make, message):
    path, digest = make(root)
    with pytest.raises(ManagerGraphUnavailable) as caught:
        load_manager_snapshot(str(path), digest, 1, root)
    assert str(caught.value) == message


def test_snapshot_of_exactly_the_limit_loads(root):
    contents = b"#" * MAX_MANAGER_GRAPH_BYTES
    path, digest = write_snapshot(root, contents=contents)
    assert len(load_manager_snapshot(str(path), digest, 1, root).contents) == MAX_MANAGER_GRAPH_BYTES


def test_snapshot_path_through_a_link_to_the_root_counts_as_inside(root, tmp_path):
    path, digest = write_snapshot(root)
    alias = tmp_path / "alias"
    alias.symlink_to(root)
    assert load_manager_snapshot(str(alias / path.name), digest, 1, root).path == path


# ---- the manager script and the graph probe ----

def _captured(root, contents=PASS_THROUGH_GRAPH, name="manager_snapshot-1.vpy"):
    path, digest = write_snapshot(root, contents=contents, name=name)
    return load_manager_snapshot(str(path), digest, 1, root)


def test_script_writes_values_as_literals_and_embeds_the_snapshot(root):
    graph = _captured(root, name="it's \"odd\".vpy")
    script = generate_manager_snapshot_stdin_script(graph, 64, 48, 30000, 1001, 12)
    assert f"__file__ = {str(graph.path)!r}" in script
    assert "video_in_dw = 64" in script and "video_in_dh = 48" in script
    assert "container_fps = 30000 / 1001" in script and "display_res = [64, 48]" in script
    assert PASS_THROUGH_GRAPH.decode() not in script  # embedded only as Base64
    compile(script, "check.vpy", "exec")


GRAPH_NAMES = (
    b"assert video_in_dw == 64 and video_in_dh == 48 and display_fps == 0.0 and user_data == ''\n"
    b"assert display_res == [64, 48] and abs(container_fps - 25.0) < 1e-9\n"
    b"assert __file__.endswith('manager_snapshot-1.vpy')\n"
    b"core.std.AssumeFPS(video_in, fpsnum=50, fpsden=1).set_output()\n"
)


def test_probe_runs_the_graph_and_reads_its_output(root):
    graph = _captured(root, contents=GRAPH_NAMES)
    info = probe_manager_graph(str(FAKE_VSPIPE), graph, 64, 48, 25, 1, 100, env=tool_environment())
    assert (info.width, info.height, info.fps_num, info.fps_den) == (64, 48, 50, 1)


def test_probe_reports_a_graph_that_is_not_yuv420p8(root):
    env = dict(tool_environment(), QUILLMARSH_STANDIN_VAPOURSYNTH_OUTPUT_FORMAT="RGB24")
    with pytest.raises(ManagerGraphUnavailable, match="Manager graph output must be constant YUV420P8"):
        probe_manager_graph(str(FAKE_VSPIPE), _captured(root), 64, 48, 25, 1, 10, env=env)


def test_probe_failure_carries_the_end_of_the_error_output(root):
    graph = _captured(root, contents=b"raise RuntimeError('graph exploded ' + 'x' * 3000)\n")
    with pytest.raises(ManagerGraphUnavailable) as caught:
        probe_manager_graph(str(FAKE_VSPIPE), graph, 64, 48, 25, 1, 10, env=tool_environment())
    assert len(str(caught.value)) <= 1000
    assert "xxx" in str(caught.value)


def test_script_refuses_a_snapshot_altered_after_its_check(root, tmp_path):
    graph = _captured(root)
    forged = type(graph)(graph.revision, graph.path, hashlib.sha256(b"other").hexdigest(), graph.contents)
    script = tmp_path / "forged.vpy"
    script.write_text(generate_manager_snapshot_stdin_script(forged, 64, 48, 25, 1, 1))
    import subprocess

    done = subprocess.run([str(FAKE_VSPIPE), "--info", str(script), "-"], capture_output=True,
                          env=tool_environment(), timeout=60)
    assert done.returncode != 0
    assert b"SVP Manager snapshot hash does not match" in done.stderr


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Width: 1280\nHeight: 720\nFPS: 60/1 (60.000 fps)\nFormat Name: YUV420P8\n", (1280, 720, 60, 1)),
        ("width:640\nHEIGHT : 360\nfps: 30000/1001\nFormat: VideoFormat YUV420P8\n", (640, 360, 30000, 1001)),
    ],
)
def test_graph_info_is_read(text, expected):
    info = parse_graph_info(text)
    assert (info.width, info.height, info.fps_num, info.fps_den) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("Height: 720\nFPS: 60/1\nFormat Name: YUV420P8", "Manager graph did not report width"),
        ("Width: 1280\nFPS: 60/1\nFormat Name: YUV420P8", "Manager graph did not report height"),
        ("Width: 1280\nHeight: 720\nFPS: variable\nFormat Name: YUV420P8",
         "Manager graph did not report a constant frame rate"),
        ("Width: 1280\nHeight: 720\nFPS: 60/0\nFormat Name: YUV420P8",
         "Manager graph did not report a constant frame rate"),
        ("Width: 1280\nHeight: 720\nFPS: 60/1\nFormat Name: YUV420P10", "Manager graph output must be constant YUV420P8"),
        ("Width: 0\nHeight: 720\nFPS: 60/1\nFormat Name: YUV420P8", "Manager graph output metadata is invalid"),
        ("Width: 16385\nHeight: 720\nFPS: 60/1\nFormat Name: YUV420P8", "Manager graph output metadata is invalid"),
        ("Width: 64\nHeight: 64\nFPS: 1001/1\nFormat Name: YUV420P8", "Manager graph output metadata is invalid"),
        ("Width: 64\nHeight: 64\nFPS: 0/1\nFormat Name: YUV420P8", "Manager graph output metadata is invalid"),
    ],
)
def test_graph_info_refusals(text, message):
    with pytest.raises(ManagerGraphUnavailable) as caught:
        parse_graph_info(text)
    assert str(caught.value) == message

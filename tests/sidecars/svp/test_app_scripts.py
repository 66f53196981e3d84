"""Generated VapourSynth scripts run through the vspipe stand-in on raw frames, as the pipeline runs them."""

import ast
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import app
import vapoursynth

VSPIPE = str(Path(vapoursynth.__file__).with_name("vspipe.py"))
BASE = {"preset": "balanced", "use_nvof": True, "target_fps": 60, "shader": 23, "artifact_masking": 100}


def raw_frames(width, height, count, seed=0):
    """`count` YUV420P8 frames; frame i's luma starts with the byte i so repetition can be traced."""
    rng = np.random.default_rng(seed)
    frames = []
    for i in range(count):
        frame = rng.integers(0, 256, size=width * height * 3 // 2, dtype=np.uint8)
        frame[0] = i
        frames.append(frame.tobytes())
    return frames


def read_y4m(data, width, height):
    header, _, rest = data.partition(b"\n")
    fields = header.split()
    assert fields[0] == b"YUV4MPEG2"
    size = width * height * 3 // 2
    frames = []
    while rest:
        assert rest.startswith(b"FRAME\n")
        frames.append(rest[6:6 + size])
        rest = rest[6 + size:]
    info = {f[:1].decode(): f[1:].decode() for f in fields[1:]}
    return info, frames


def run_script(tmp_path, values, width=64, height=48, fps=(30, 1), frames=10, feed=None, plugins=None,
               graph_script=None):
    plugin_dir = plugins or vapoursynth.write_plugins(tmp_path / "plugins", record=tmp_path / "record")
    old = os.environ.get("QUILLMARSH_SVP_PLUGIN_PATH")
    os.environ["QUILLMARSH_SVP_PLUGIN_PATH"] = str(plugin_dir)
    try:
        script = app.generate_vspipe_stdin_script(width, height, fps[0], fps[1], frames, dict(BASE, **values),
                                                  graph_script)
    finally:
        if old is None:
            os.environ.pop("QUILLMARSH_SVP_PLUGIN_PATH")
        else:
            os.environ["QUILLMARSH_SVP_PLUGIN_PATH"] = old
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    script_path = tmp_path / "svp_stdin.vpy"
    script_path.write_text(script)
    feed = raw_frames(width, height, frames) if feed is None else feed
    done = subprocess.run([VSPIPE, "--requests", "1", "-c", "y4m", str(script_path), "-"], input=b"".join(feed),
                          capture_output=True, cwd=work, env=app.clean_tool_env() | {
                              "QUILLMARSH_SVP_PLUGIN_PATH": str(plugin_dir)}, timeout=120)
    return done, script, feed


def recorded(tmp_path):
    path = tmp_path / "record" / "vapoursynth.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def calls(tmp_path, name):
    return [c for c in recorded(tmp_path) if c["call"] == name]


def test_classic_form_without_nvof_doubles_the_rate_by_repeating_frames(tmp_path):
    done, _, feed = run_script(tmp_path, {"use_nvof": False})
    assert done.returncode == 0, done.stderr.decode()
    info, frames = read_y4m(done.stdout, 64, 48)
    assert info["F"] == "60:1" and info["W"] == "64" and info["H"] == "48"
    assert len(frames) == 20
    assert [f[0] for f in frames] == [i // 2 for i in range(20)]
    assert frames[0] == feed[0] and frames[19] == feed[9]
    assert calls(tmp_path, "svp1.Super")[0]["params"] == "{gpu:0,pel:2,scale:{up:0,down:2}}"
    assert calls(tmp_path, "svp1.Analyse")[0]["params"] == \
        app.SVP_PRESETS["balanced"]["analyse"].replace("gpu:1", "gpu:0")
    assert calls(tmp_path, "svp2.SmoothFps")[0]["params"] == \
        "{rate:{num:60,den:1,abs:true},algo:23,mask:{area:100},scene:{}}"
    assert not calls(tmp_path, "svp2.SmoothFps_NVOF")


def test_nvof_form_uses_the_preset_block_for_the_vector_source(tmp_path):
    done, _, _ = run_script(tmp_path, {"preset": "quality"}, width=96, height=52, fps=(24, 1), frames=6)
    assert done.returncode == 0, done.stderr.decode()
    info, frames = read_y4m(done.stdout, 96, 52)
    assert info["F"] == "60:1" and len(frames) == 15
    nvof = calls(tmp_path, "svp2.SmoothFps_NVOF")
    assert nvof[0]["params"] == "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}"
    assert nvof[0]["vec_src"] == [96 // 8 * 4, 52 // 8 * 4]
    resize = calls(tmp_path, "resize.Bicubic")[0]
    assert (resize["src_width"], resize["src_height"]) == (96, 48)
    assert not calls(tmp_path, "svp1.Super")


def test_nvof_missing_from_the_plugin_fails_the_script_with_its_reason(tmp_path):
    plugins = vapoursynth.write_plugins(tmp_path / "plugins", no_nvof=True)
    done, _, _ = run_script(tmp_path, {}, plugins=plugins)
    assert done.returncode != 0
    assert "NVOF unavailable: installed SVPflow has no SmoothFps_NVOF" in done.stderr.decode()


def test_a_gpu_renderer_failure_under_nvof_is_reported_as_nvof_unavailable(tmp_path):
    plugins = vapoursynth.write_plugins(tmp_path / "plugins", gpu_fails=True)
    done, _, _ = run_script(tmp_path, {}, plugins=plugins)
    assert done.returncode != 0
    assert "NVOF unavailable: SVSmoothFps: unable to init GPU-based renderer" in done.stderr.decode()
    # the same plugins serve the CPU form
    done, _, _ = run_script(tmp_path, {"use_nvof": False}, plugins=plugins)
    assert done.returncode == 0, done.stderr.decode()


@pytest.mark.parametrize("custom_smooth, rate, count", [
    ("{algo:13,scene:{}}", "60:1", 20),           # the target rate is inserted
    ("{rate:{num:5,den:2},algo:13}", "75:1", 25),  # its own rate, relative to the source, is kept
    ("{rate:{num:24,den:1,abs:true}}", "24:1", 8),
])
def test_custom_smoothing_strings_with_and_without_a_rate(tmp_path, custom_smooth, rate, count):
    done, _, _ = run_script(tmp_path, {"custom_smooth": custom_smooth})
    assert done.returncode == 0, done.stderr.decode()
    info, frames = read_y4m(done.stdout, 64, 48)
    assert (info["F"], len(frames)) == (rate, count)
    # a custom string means the classic form even with NVOF requested
    assert calls(tmp_path, "svp1.Super") and not calls(tmp_path, "svp2.SmoothFps_NVOF")


def test_custom_strings_run_on_gpu_0_without_nvof(tmp_path):
    done, _, _ = run_script(tmp_path, {"use_nvof": False, "custom_super": "{gpu:1,pel:1}",
                                       "custom_analyse": "{gpu:1,block:{w:8,h:8}}"})
    assert done.returncode == 0, done.stderr.decode()
    assert calls(tmp_path, "svp1.Super")[0]["params"] == "{gpu:0,pel:1}"
    assert calls(tmp_path, "svp1.Analyse")[0]["params"] == "{gpu:0,block:{w:8,h:8}}"


def test_frames_whose_stride_differs_from_their_width_are_copied_row_by_row(tmp_path):
    # 200 wide: chroma rows of 100 bytes sit in 128-byte strides
    done, _, feed = run_script(tmp_path, {"use_nvof": False}, width=200, height=20, frames=3)
    assert done.returncode == 0, done.stderr.decode()
    _, frames = read_y4m(done.stdout, 200, 20)
    assert frames[::2] == feed[:3]


def test_a_short_input_repeats_the_last_frame_and_an_empty_one_gives_black(tmp_path):
    feed = raw_frames(64, 48, 4)
    done, _, _ = run_script(tmp_path, {"use_nvof": False}, frames=6, feed=feed)
    assert done.returncode == 0, done.stderr.decode()
    _, frames = read_y4m(done.stdout, 64, 48)
    assert len(frames) == 12
    assert frames[::2] == feed + [feed[3], feed[3]]
    done, _, _ = run_script(tmp_path, {"use_nvof": False}, frames=2, feed=[b"\x07" * 100])
    assert done.returncode == 0, done.stderr.decode()
    _, frames = read_y4m(done.stdout, 64, 48)
    assert frames[0] == b"\x07" * 100 + bytes(64 * 48 * 3 // 2 - 100)


def test_a_graph_script_replaces_plugins_and_processing(tmp_path):
    done, script, feed = run_script(tmp_path, {}, graph_script="smooth = clip", frames=5)
    assert done.returncode == 0, done.stderr.decode()
    info, frames = read_y4m(done.stdout, 64, 48)
    assert info["F"] == "30:1" and frames == feed
    assert "LoadPlugin" not in script and not recorded(tmp_path)


HOSTILE_BUT_SYNTACTIC = [
    "__import__ os .system touch pwned",
    "{rate:{num:60}} exec open pwned w .write x",
    "{gpu:1} ]]]]}}}} :: ,, .. -- __builtins__ eval",
    "{" * 2000 + "}" * 2000,
]


@pytest.mark.parametrize("text", HOSTILE_BUT_SYNTACTIC)
@pytest.mark.parametrize("field", app.CUSTOM_PARAM_FIELDS)
def test_no_accepted_string_becomes_code(tmp_path, field, text):
    req, errors = app.validate_play_request({"file_path": "/v.mkv", field: text})
    assert errors is None
    values = {**app._request_values(req), "use_nvof": False}
    done, script, _ = run_script(tmp_path, values)
    # the string appears in the script only as one literal value
    tree = ast.parse(script)
    literal = {"custom_super": "SUPER_PARAMS", "custom_analyse": "ANALYSE_PARAMS",
               "custom_smooth": "SMOOTH_PARAMS"}[field]
    assigned = [node.value for node in ast.walk(tree) if isinstance(node, ast.Assign)
                and getattr(node.targets[0], "id", None) == literal]
    assert len(assigned) == 1 and isinstance(assigned[0], ast.Constant)
    expected = app.build_svp_params(values)[app.CUSTOM_PARAM_FIELDS.index(field)]
    assert assigned[0].value == expected
    names = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    assert not names & {"exec", "eval", "open", "__import__", "os", "pwned"}
    # whatever vspipe made of it, it wrote nothing
    assert sorted(os.listdir(tmp_path / "work")) == []
    assert not (tmp_path / "pwned").exists()


def test_every_number_and_path_is_a_literal(tmp_path):
    plugin_dir = tmp_path / "plugins with 'quote"
    plugin_dir.mkdir()
    vapoursynth.write_plugins(plugin_dir)
    os.environ["QUILLMARSH_SVP_PLUGIN_PATH"] = str(plugin_dir)
    try:
        script = app.generate_vspipe_stdin_script(64, 48, 30000, 1001, 7, dict(BASE, use_nvof=False))
    finally:
        os.environ.pop("QUILLMARSH_SVP_PLUGIN_PATH")
    tree = ast.parse(script)
    values = {node.targets[0].id: ast.literal_eval(node.value) for node in tree.body
              if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
              and isinstance(node.value, ast.Constant)}
    assert values["WIDTH"] == 64 and values["HEIGHT"] == 48 and values["NUM_FRAMES"] == 7
    assert (values["FPS_NUM"], values["FPS_DEN"]) == (30000, 1001)
    assert values["FRAME_SIZE"] == 64 * 48 * 3 // 2
    assert (values["CHROMA_WIDTH"], values["CHROMA_HEIGHT"]) == (32, 24)
    loads = [ast.literal_eval(c.keywords[0].value) for c in ast.walk(tree)
             if isinstance(c, ast.Call) and getattr(c.func, "attr", None) == "LoadPlugin"]
    assert loads == [str(plugin_dir / "libsvpflow1.so"), str(plugin_dir / "libsvpflow2.so")]

"""Presets and their rewrites, request validation, audio gain, tool lookup and the tool environment."""

import os
import subprocess
import time

import pytest

import app
from sessions_helpers import ALLOW_LIST

FULL = {"preset": "balanced", "use_nvof": True, "target_fps": 60, "shader": 23, "artifact_masking": 100}


def params(**changes):
    values = dict(FULL)
    values.update(changes)
    return app.build_svp_params(values)


@pytest.mark.parametrize("preset", sorted(app.SVP_PRESETS))
def test_each_preset_with_nvof_gets_the_nvof_flag_and_keeps_the_gpu(preset):
    super_params, analyse, smooth = params(preset=preset)
    assert super_params == app.SVP_PRESETS[preset]["super"]
    assert analyse == app.SVP_PRESETS[preset]["analyse"].replace("{gpu:1,", "{gpu:1,nvof:1,", 1)
    assert smooth == "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}"


@pytest.mark.parametrize("preset", sorted(app.SVP_PRESETS))
def test_each_preset_without_nvof_runs_on_the_cpu(preset):
    super_params, analyse, smooth = params(preset=preset, use_nvof=False, shader=13, artifact_masking=50,
                                           target_fps=120)
    assert super_params == app.SVP_PRESETS[preset]["super"].replace("gpu:1", "gpu:0")
    assert analyse == app.SVP_PRESETS[preset]["analyse"].replace("gpu:1", "gpu:0")
    assert "nvof" not in analyse and "gpu:1" not in super_params + analyse
    assert smooth == "{rate:{num:120,den:1,abs:true},algo:13,mask:{area:50},scene:{}}"


def test_presets_are_the_six_named_ones_and_an_unknown_name_plays_as_balanced():
    assert set(app.SVP_PRESETS) == {"fast", "balanced", "quality", "max", "animation", "film"}
    assert params(preset="ludicrous") == params(preset="balanced")
    stream = app.SVPStream({"file_path": "/x", "preset": "ludicrous", "target_fps": 60}, True)
    assert stream.values["preset"] == "balanced"


@pytest.mark.parametrize("changes, expected", [
    # a custom analyse string is never given the NVOF flag
    ({"custom_analyse": "{gpu:1,block:{w:8}}"},
     ("{gpu:1,pel:2,scale:{up:0,down:2}}", "{gpu:1,block:{w:8}}",
      "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}")),
    # without NVOF, gpu:1 becomes gpu:0 in custom strings too, and nvof:1 goes
    ({"use_nvof": False, "custom_super": "{gpu:1,pel:1}", "custom_analyse": "{gpu:1,nvof:1,block:{w:8}}"},
     ("{gpu:0,pel:1}", "{gpu:0,block:{w:8}}", "{rate:{num:60,den:1,abs:true},algo:23,mask:{area:100},scene:{}}")),
    # a custom smoothing string without a rate gets the target rate; its gpuid stays
    ({"use_nvof": False, "custom_smooth": "{gpuid:0,algo:13}"},
     ("{gpu:0,pel:2,scale:{up:0,down:2}}", app.SVP_PRESETS["balanced"]["analyse"].replace("gpu:1", "gpu:0"),
      "{rate:{num:60,den:1,abs:true},gpuid:0,algo:13}")),
    # one that names its own rate is left alone
    ({"custom_smooth": "{rate:{num:5,den:2},algo:13}", "target_fps": 90},
     ("{gpu:1,pel:2,scale:{up:0,down:2}}",
      app.SVP_PRESETS["balanced"]["analyse"].replace("{gpu:1,", "{gpu:1,nvof:1,"), "{rate:{num:5,den:2},algo:13}")),
    # an analyse string that already names nvof is not given a second one
    ({"custom_super": "{gpu:1}", "preset": "fast"},
     ("{gpu:1}", app.SVP_PRESETS["fast"]["analyse"].replace("{gpu:1,", "{gpu:1,nvof:1,"),
      "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}")),
])
def test_custom_strings_and_their_rewrites(changes, expected):
    assert params(**changes) == expected


@pytest.mark.parametrize("values, nvof_form", [
    ({"use_nvof": True}, True),
    ({"use_nvof": False}, False),
    ({"use_nvof": True, "custom_super": "{gpu:1}"}, False),
    ({"use_nvof": True, "custom_analyse": "{gpu:1}"}, False),
    ({"use_nvof": True, "custom_smooth": "{algo:2}"}, False),
])
def test_the_nvof_form_needs_nvof_and_no_custom_string(values, nvof_form):
    assert app.uses_nvof_form(values) is nvof_form


@pytest.mark.parametrize("width, height, block, expected", [
    (1920, 1080, 16, (480, 268, 1920, 1072)),
    (1280, 720, 32, (160, 88, 1280, 704)),
    (1000, 10, 16, (248, 10, 992, 10)),
    (8, 8, 16, (8, 8, 8, 8)),
])
def test_nvof_vector_source_geometry(width, height, block, expected):
    assert app.nvof_vector_geometry(width, height, block) == expected


@pytest.mark.parametrize("preset, block", [("fast", 32), ("balanced", 16), ("quality", 8), ("animation", 32)])
def test_block_width_comes_from_the_preset(preset, block):
    assert app.preset_block_width({"preset": preset}) == block


# ---- request validation ----

@pytest.mark.parametrize("field, value", [
    ("custom_super", '")\nimport os\nos.system("touch /tmp/x")\n("'),
    ("custom_analyse", "{gpu:1}; import os"),
    ("custom_smooth", "{algo:13}\n"),
    ("custom_smooth", "{algo:'13'}"),
    ("custom_super", "{pel:2}#"),
    ("custom_analyse", "{" + "a" * 4095 + "}"),
])
def test_custom_strings_outside_svp_syntax_are_refused_naming_the_field(field, value):
    req, errors = app.validate_play_request({"file_path": "/v.mkv", field: value})
    assert req is None
    assert [e["loc"] for e in errors] == [["body", field]]


def test_svp_syntax_up_to_4096_characters_is_accepted():
    longest = "{" + "a" * 4094 + "}"
    text = "{gpu:1,block:{w:16,h:16},refine:[{thsad:-200.5}], main_x:{a b}}"
    req, errors = app.validate_play_request({"file_path": "/v.mkv", "custom_super": longest,
                                             "custom_analyse": text, "custom_smooth": None})
    assert errors is None
    assert req.custom_super == longest and req.custom_analyse == text and req.custom_smooth is None


@pytest.mark.parametrize("body, field", [
    ({}, "file_path"),
    ({"file_path": "/v.mkv", "target_fps": "x"}, "target_fps"),
    ({"file_path": "/v.mkv", "use_nvof": "maybe"}, "use_nvof"),
    ({"file_path": "/v.mkv", "start_position": "soon"}, "start_position"),
])
def test_fields_of_the_wrong_type_give_the_validation_list(body, field):
    req, errors = app.validate_play_request(body)
    assert req is None and errors and errors[0]["loc"] == ["body", field]


def test_defaults_of_a_play_request():
    req, errors = app.validate_play_request({"file_path": "/v.mkv", "transition_id": 9})
    assert errors is None
    values = app._request_values(req)
    assert values == {"file_path": "/v.mkv", "target_fps": 60, "preset": "balanced", "start_position": 0.0,
                      "use_nvof": True, "shader": 23, "artifact_masking": 100, "frame_interpolation": 2,
                      "custom_super": None, "custom_analyse": None, "custom_smooth": None,
                      "target_bitrate": None, "target_resolution": None}


# ---- transition epochs ----

def test_transition_claims_let_the_newest_win(monkeypatch):
    monkeypatch.setattr(app, "_transition_epoch", 0)
    assert app.claim_transition(None) == 1 and app.transition_current(1)
    five = app.claim_transition(5)
    assert five == 5 and app.transition_current(5)
    four = app.claim_transition(4)
    assert four == 4 and not app.transition_current(4)
    assert app.claim_transition(5) == 5 and app.transition_current(5)  # an equal one still counts
    assert app.claim_transition(None) == 6 and not app.transition_current(5)


@pytest.mark.parametrize("value, ok", [
    (None, True), (1, True), (10 ** 12, True), (0, False), (-3, False), ("x", False), ("5", False),
    (True, False), (1.5, False), (2.0, False), ([1], False),
])
def test_transition_id_must_be_a_positive_integer(value, ok):
    body = {} if value is None else {"transition_id": value}
    assert app._transition_id_of(body)[0] is ok


# ---- audio gain ----

@pytest.mark.parametrize("peak, gain", [(-1.0, -1.0), (-6.0, 0.0), (20.0, -12.0), (-2.0, 0.0), (0.0, -2.0),
                                        (9.0, -11.0)])
def test_audio_gain_from_the_peak(peak, gain):
    assert app.audio_gain_for_peak(peak) == pytest.approx(gain)


def _tone(tmp_path, name, amplitude):
    path = tmp_path / name
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc={amplitude}*sin(440*2*PI*t):s=48000:d=1", "-c:a", "pcm_s16le", str(path)],
                   check=True)
    return str(path)


@pytest.mark.parametrize("amplitude, expected", [(0.891, -1.0), (0.5, 0.0)])  # peaks of -1 dB and -6 dB
def test_detect_audio_gain_measures_the_source(tmp_path, amplitude, expected):
    assert app.detect_audio_gain(_tone(tmp_path, "tone.wav", amplitude), "wav") == pytest.approx(expected, abs=0.1)


def test_the_encoder_applies_only_a_real_attenuation(tmp_path):
    stream = app.SVPStream({"file_path": "/v.mkv", "target_fps": 60, "preset": "fast"}, False)
    stream.temp_dir = str(tmp_path)
    stream.demuxer = "matroska"
    stream.audio_gain = -1.0
    cmd = stream.encoder_command()
    assert cmd[cmd.index("-af") + 1] == "volume=-1.0dB"
    stream.audio_gain = -0.4
    assert "-af" not in stream.encoder_command()


def test_encoder_and_decoder_commands(tmp_path):
    stream = app.SVPStream({"file_path": "/v.mkv", "target_fps": 48, "start_position": 12.5,
                            "target_resolution": "720p", "target_bitrate": "8M"}, False)
    stream.temp_dir = str(tmp_path)
    stream.ffmpeg = "ffmpeg"
    stream.demuxer = "matroska"
    source = ALLOW_LIST + ["-f", "matroska", "-i", "/v.mkv"]
    assert stream.decoder_command() == ["ffmpeg", "-hwaccel", "auto", "-threads", "0", "-ss", "12.5"] + source + [
        "-vf", "scale=1280:720:flags=lanczos", "-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
    enc = stream.encoder_command()
    at = enc.index("/v.mkv")
    assert enc[at - len(source) + 1:at + 1] == source
    assert enc[enc.index("-i") + 1] == "-"  # the graph's frames on the pipe are no library file
    assert enc[enc.index("-c:v"):enc.index("-c:a")] == ["-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                                        "zerolatency", "-b:v", "8M"]
    assert enc[enc.index("-g"):enc.index("-g") + 4] == ["-g", "96", "-keyint_min", "48"]
    assert enc[-1] == os.path.join(str(tmp_path), "stream.m3u8")
    stream.use_nvenc = True
    enc = stream.encoder_command()
    assert enc[enc.index("-c:v"):enc.index("-c:a")] == ["-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll",
                                                        "-rc", "cbr", "-b:v", "8M"]


# ---- tools and their environment ----

def _exe(path):
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(0o755)
    return str(path)


def test_tool_lookup_order(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    on_path = _exe(bin_dir / "ffmpeg")
    _exe(bin_dir / "vspipe")
    named = _exe(tmp_path / "my-ffmpeg")
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setenv("QUILLMARSH_FFMPEG", named)
    monkeypatch.setenv("QUILLMARSH_VSPIPE", str(tmp_path / "missing"))
    monkeypatch.delenv("QUILLMARSH_FFPROBE", raising=False)
    assert app.find_ffmpeg() == named
    assert app.find_vspipe() == str(bin_dir / "vspipe")
    assert app.find_ffprobe() is None
    beside = _exe(tmp_path / "ffprobe")
    assert app.find_ffprobe() == beside
    monkeypatch.setenv("QUILLMARSH_FFMPEG", str(tmp_path / "missing"))
    assert app.find_ffmpeg() == on_path


def test_plugin_lookup(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", str(tmp_path))
    assert app.find_svp_plugin_dir() == str(tmp_path)
    assert not app.svp_plugins_present()
    (tmp_path / "libsvpflow1.so").write_bytes(b"x")
    assert not app.svp_plugins_present()
    (tmp_path / "libsvpflow2.so").write_bytes(b"x")
    assert app.svp_plugins_present()
    assert app.svp_plugin_paths() == (str(tmp_path / "libsvpflow1.so"), str(tmp_path / "libsvpflow2.so"))
    monkeypatch.setenv("QUILLMARSH_SVP_PLUGIN_PATH", str(tmp_path / "missing"))
    if not any(os.path.isdir(d) for d in app.DEFAULT_PLUGIN_DIRS):
        assert app.find_svp_plugin_dir() is None
        assert app.svp_plugin_paths() == ("/opt/svp/plugins/libsvpflow1.so", "/opt/svp/plugins/libsvpflow2.so")


def test_clean_environment_keeps_only_what_the_tools_need(monkeypatch):
    for name in ("HOME", "USER", "LANG", "DISPLAY", "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", "/venv/bin:/usr/bin:/opt/x:/venv/bin")
    monkeypatch.setenv("VIRTUAL_ENV", "/venv")
    monkeypatch.setenv("PYTHONPATH", "/venv/lib")
    monkeypatch.setenv("LD_PRELOAD", "/lib/x.so")
    monkeypatch.setenv("QUILLMARSH_VS_PYTHON", "/usr/bin/python3")
    monkeypatch.setenv("QUILLMARSH_SVP_SNAPSHOT_ROOT", "/run/snap")
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", "secret")
    env = app.clean_tool_env()
    assert env == {
        "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/venv/bin:/opt/x",
        "HOME": "/tmp", "USER": "user", "LANG": "en_US.UTF-8", "DISPLAY": ":0",
        "XDG_RUNTIME_DIR": f"/run/user/{os.getuid()}", "LD_PRELOAD": "/lib/x.so",
        "QUILLMARSH_VS_PYTHON": "/usr/bin/python3", "QUILLMARSH_SVP_SNAPSHOT_ROOT": "/run/snap",
    }


@pytest.mark.parametrize("code, text, expected", [
    (3, "  \n", "vspipe exited with code 3 but produced no stderr"),
    (1, "Python exception: SVSmoothFps: unable to init GPU-based renderer",
     "SVP NVIDIA Optical Flow/GPU renderer failed to initialize. vspipe error: "
     "Python exception: SVSmoothFps: unable to init GPU-based renderer"),
    (1, "Script evaluation failed", "vspipe error: Script evaluation failed"),
])
def test_vspipe_error_text(code, text, expected):
    assert app.vspipe_error_text(code, text) == expected


@pytest.mark.parametrize("text, gpu", [
    ("x unable to init GPU-based renderer", True), ("vspipe error: NVOF unavailable: no", True),
    ("SVSmoothFps: unable to init NVOF", True), ("SVSmoothFps: NVOF runtime error 5", True),
    ("FFmpeg encode error: x", False), (None, False),
])
def test_gpu_renderer_errors(text, gpu):
    assert app.is_gpu_renderer_error(text) is gpu


def test_standard_error_is_drained_without_blocking_and_only_its_tail_kept(tmp_path):
    stream = app.SVPStream({"file_path": "/v.mkv", "target_fps": 60}, False)
    writer = subprocess.Popen(["/usr/bin/python3", "-c", "import sys\nsys.stderr.write('a' * 20000 + 'b' * 12000)\n"
                               "sys.stderr.flush()\nsys.stdin.read()"],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    silent = subprocess.Popen(["/usr/bin/python3", "-c", "import sys\nsys.stdin.read()"], stdin=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        for proc in (writer, silent):
            os.set_blocking(proc.stderr.fileno(), False)
        stream.decoder, stream.vspipe_proc, stream.encoder = writer, silent, silent
        deadline = time.monotonic() + 60
        while len(stream.stderr["decoder"]) < 12000 or stream.stderr["decoder"][:1] != b"b":
            stream._drain()  # returns at once although both children are still running
            assert time.monotonic() < deadline
        assert bytes(stream.stderr["decoder"]) == b"b" * 12000
        assert stream.stderr["vspipe"] == b""
    finally:
        for proc in (writer, silent):
            app._kill_process(proc)


# ---- the containers a library file may be opened with ----

def program_containers():
    """The container names of the program's own list, read from its source."""
    import re
    from pathlib import Path
    source = (Path(__file__).resolve().parents[3] / "src" / "services" / "media_formats.cpp").read_text()
    listed = re.search(r"ALLOWED = \{(.*?)\};", source, re.S)
    return tuple(re.findall(r'"([^"]+)"', listed.group(1)))


def test_the_sidecar_allows_the_containers_the_program_allows():
    assert app.ALLOWED_CONTAINERS == program_containers()
    assert ",".join(name.split(",")[0] for name in program_containers()) == ALLOW_LIST[3]


@pytest.mark.parametrize("format_name, demuxer", [
    ("mov,mp4,m4a,3gp,3g2,mj2", "mov"), ("matroska,webm", "matroska"), ("avi", "avi"), ("mov", None),
    ("concat", None), ("hls", None), ("image2", None), ("", None), (None, None),
])
def test_the_demuxer_named_for_a_probed_container(format_name, demuxer):
    assert app.demuxer_for(format_name) == demuxer

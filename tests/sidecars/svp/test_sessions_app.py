"""Processing sessions through the sidecar's own application: a graph snapshotted into the private root plays
as bounded fragmented MP4 on real ffmpeg and the vspipe stand-in, and every unusable open answers 503."""

import os
import shutil

import pytest
from fastapi.testclient import TestClient

import app as sidecar
from processing_session import ProcessingSessionRegistry
from session_api import ProcessingSessionService
from sessions_helpers import (
    ALLOW_LIST,
    FAKE_VSPIPE,
    concat_list,
    graph_body,
    make_clip,
    private_root,
    raw_h264,
    recorded_runs,
    recording_tool,
    wait_for,
    words_before,
    write_snapshot,
)

RGB_GRAPH = b"core.resize.Bicubic(video_in, format=vs.RGB24).set_output()\n"


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clip") / "clip.mp4", seconds=4.0, audio=True)


@pytest.fixture(scope="module", autouse=True)
def no_leftover_root():
    # Importing the application made its session root in the system's temporary directory.
    default_root = sidecar.processing_service.registry.root
    yield
    try:
        default_root.rmdir()
    except OSError:
        pass


@pytest.fixture
def env(tmp_path, monkeypatch):
    root = private_root(tmp_path)
    monkeypatch.setattr(sidecar, "processing_service", ProcessingSessionService(
        ProcessingSessionRegistry(tmp_path / "sessions"), sidecar.processing_session_metadata,
        sidecar.start_processing_session))
    monkeypatch.setenv("QUILLMARSH_SVP_SNAPSHOT_ROOT", str(root))
    monkeypatch.setenv("QUILLMARSH_VSPIPE", str(FAKE_VSPIPE))
    monkeypatch.delenv("QUILLMARSH_SIDECAR_TOKEN", raising=False)
    client = TestClient(sidecar.app)
    yield root, client
    sidecar.processing_service.stop_all()


def open_body(clip, path, digest, **changes):
    return dict({"protocol_version": 1, "generation": 1, "file_path": str(clip),
                 "graph": graph_body(path, digest), "max_buffer_duration": 3}, **changes)


def events(client, session_id):
    answer = client.get(f"/svp/sessions/{session_id}/events", params={"after": -1})
    assert answer.status_code == 200
    return answer.json()["events"]


def of_type(found, kind):
    return [e for e in found if e["type"] == kind]


def test_a_snapshotted_graph_plays_as_bounded_fragments(env, clip):
    root, client = env
    path, digest = write_snapshot(root)
    assert os.stat(path).st_mode & 0o777 == 0o600
    answer = client.post("/svp/sessions", json=open_body(clip, path, digest))
    assert answer.status_code == 200, answer.text
    opened = answer.json()
    session_id = opened["session_id"]
    assert opened["state"] == "running" and len(session_id) == 32 and int(session_id, 16) >= 0

    found = wait_for(lambda: (lambda e: len(of_type(e, "segment_ready")) >= 2 and e)(events(client, session_id)),
                     timeout=90, what="two segments")
    assert [e["type"] for e in found[:4]] == ["metadata", "init_ready", "buffer_state", "segment_ready"]
    metadata = found[0]["metadata"]
    assert metadata["mime_type"] == 'video/mp4; codecs="avc1.640034, mp4a.40.2"'
    assert (metadata["width"], metadata["height"], metadata["source_duration"]) == (160, 120, 4.0)
    assert all(e["buffered_duration"] <= 3 for e in of_type(found, "buffer_state"))
    assert client.get(f"/svp/sessions/{session_id}").json()["buffered_duration"] <= 3

    init = found[1]["init_segment"]
    data = client.get(f"/svp/sessions/{session_id}/segments/1/{init['filename']}")
    assert data.status_code == 200 and data.headers["content-type"] == "video/mp4"
    assert len(data.content) == init["byte_length"] and data.content[4:8] == b"ftyp"
    first = found[3]["segment"]
    assert client.get(f"/svp/sessions/{session_id}/segments/1/{first['filename']}").content[4:8] == b"moof"

    count = len(of_type(found, "segment_ready"))
    acknowledged = client.request("DELETE", f"/svp/sessions/{session_id}/segments",
                                  json={"protocol_version": 1, "generation": 1, "sequence": 0})
    assert acknowledged.status_code == 200
    answer = client.get(f"/svp/sessions/{session_id}/segments/1/{first['filename']}")
    assert answer.status_code == 409 and answer.json()["detail"]["code"] == "invalid_state"
    wait_for(lambda: len(of_type(events(client, session_id), "segment_ready")) > count, timeout=90,
             what="a segment after the acknowledgement")
    assert all(e["buffered_duration"] <= 3 for e in of_type(events(client, session_id), "buffer_state"))

    stopped = client.delete(f"/svp/sessions/{session_id}", params={"expected_generation": 1})
    assert stopped.status_code == 200 and stopped.json()["state"] == "stopped"
    assert client.get(f"/svp/sessions/{session_id}").status_code == 404


def _changed(root, clip):
    path, digest = write_snapshot(root)
    with open(path, "r+b") as handle:
        handle.write(b"V")
    return open_body(clip, path, digest)


def _link(root, clip):
    real, digest = write_snapshot(root, name="real.vpy")
    link = root / "link.vpy"
    link.symlink_to(real)
    return open_body(clip, link, digest)


def _outside(root, clip):
    other = root.parent / "other"
    other.mkdir(mode=0o700)
    path, digest = write_snapshot(other)
    return open_body(clip, path, digest)


def _open_root(root, clip):
    path, digest = write_snapshot(root)
    os.chmod(root, 0o755)
    return open_body(clip, path, digest)


def _too_large(root, clip):
    path, digest = write_snapshot(root, contents=b"#" * (8 * 1024 * 1024 + 1))
    return open_body(clip, path, digest)


def _rgb_graph(root, clip):
    path, digest = write_snapshot(root, contents=RGB_GRAPH)
    return open_body(clip, path, digest)


def _unreadable_source(root, clip):
    path, digest = write_snapshot(root)
    text = root.parent / "notes.mp4"
    text.write_text("not a video")
    return open_body(text, path, digest)


def _concat_list(root, clip):
    path, digest = write_snapshot(root)
    library = root.parent / "library"
    (library / "private").mkdir(parents=True)
    return open_body(concat_list(library / "x.mkv", shutil.copy(clip, library / "private" / "secret.mp4")), path,
                     digest)


def _bare_stream(root, clip):
    path, digest = write_snapshot(root)
    return open_body(raw_h264(root.parent / "x.mkv"), path, digest)


@pytest.mark.parametrize(
    "make, message",
    [
        (_changed, "SVP Manager snapshot hash does not match"),
        (_link, "SVP Manager snapshot is not a regular file"),
        (_outside, "SVP Manager snapshot is outside the trusted root"),
        (_open_root, "SVP Manager snapshot root is not private"),
        (_too_large, "SVP Manager snapshot is too large"),
        (_rgb_graph, "Manager graph output must be constant YUV420P8"),
        (_unreadable_source, "Source metadata is unavailable for SVP processing"),
        (_concat_list, "Not a video"),
        (_bare_stream, "Not a video"),
    ],
)
def test_unusable_opens_answer_503(env, clip, make, message):
    root, client = env
    answer = client.post("/svp/sessions", json=make(root, clip))
    assert answer.status_code == 503
    assert answer.json() == {"detail": {"code": "processor_unavailable", "message": message}}
    assert len(sidecar.processing_service.registry) == 0


def test_start_positions_at_and_past_the_end(env, clip):
    root, client = env
    path, digest = write_snapshot(root)
    assert client.post("/svp/sessions", json=open_body(clip, path, digest, start_position=4.5)).status_code == 500
    answer = client.post("/svp/sessions", json=open_body(clip, path, digest, start_position=4.0))
    assert answer.status_code == 200
    session_id = answer.json()["session_id"]
    wait_for(lambda: of_type(events(client, session_id), "ended"), timeout=60, what="the session to end")


def test_session_routes_need_the_sidecar_secret(env, clip, monkeypatch):
    root, client = env
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", "s3cret")
    answer = client.post("/svp/sessions", content=b"{not json")
    assert answer.status_code == 403 and answer.json() == {"detail": "Invalid sidecar token"}
    answer = client.get("/svp/sessions/" + "0" * 32, headers={"X-Quillmarsh-Sidecar-Token": "s3cret"})
    assert answer.status_code == 404


def test_the_decoder_and_encoder_open_the_source_with_the_container_its_probe_found(env, clip, tmp_path, monkeypatch):
    root, client = env
    log = tmp_path / "runs.jsonl"
    for name in ("ffmpeg", "ffprobe"):
        monkeypatch.setenv(f"QUILLMARSH_{name.upper()}", recording_tool(tmp_path / name, shutil.which(name), log))
    path, digest = write_snapshot(root)
    # A clip of its own: an unchanged file's probe is remembered from the other tests.
    source = shutil.copy(clip, tmp_path / "own.mp4")
    answer = client.post("/svp/sessions", json=open_body(source, path, digest))
    assert answer.status_code == 200, answer.text
    session_id = answer.json()["session_id"]
    wait_for(lambda: of_type(events(client, session_id), "segment_ready"), timeout=90, what="a segment")
    runs = [run for run in recorded_runs(log) if str(source) in run]
    assert [run[0] for run in runs] == ["ffprobe", "ffprobe", "ffmpeg", "ffmpeg"]  # the decoder, the encoder
    assert words_before(runs[0], source)[-4:] == ALLOW_LIST
    assert all(words_before(run, source)[-6:] == ALLOW_LIST + ["-f", "mov"] for run in runs[1:])

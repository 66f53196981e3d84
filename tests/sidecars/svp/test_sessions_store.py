"""Wire models, the bounded store and one session's rules: publication, acknowledgement, generations, events."""

import math

import pydantic
import pytest

from processing_session import (
    EVENT_HISTORY_LIMIT,
    BoundedSegmentStore,
    EventHistoryExpired,
    GenerationConflict,
    InvalidSeekPosition,
    ProcessingSessionRegistry,
    SegmentRejected,
    SessionNotFound,
)
from session_protocol import (
    InitSegmentDescriptor,
    OpenSessionRequest,
    SeekSessionRequest,
    SegmentDescriptor,
    SessionEvent,
    SessionMetadata,
    SessionState,
)

DIGEST = "ab" * 32
GRAPH = {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/x/s.vpy", "snapshot_sha256": DIGEST}


def open_request(**changes):
    body = {"protocol_version": 1, "generation": 1, "file_path": "/v.mp4", "graph": GRAPH}
    body.update(changes)
    return OpenSessionRequest(**body)


def metadata(start=0.0, duration=10.0, drift=50.0):
    return SessionMetadata(source_duration=duration, width=64, height=48, source_fps=30.0, output_fps=60.0,
                           mime_type='video/mp4; codecs="avc1.640034"', initial_source_position=start,
                           max_av_drift_ms=drift)


# ---- wire models ----

@pytest.mark.parametrize(
    "changes",
    [
        {"extra": 1},
        {"start_position": math.nan},
        {"start_position": math.inf},
        {"max_buffer_duration": math.inf},
        {"max_buffer_bytes": 0},
        {"max_buffer_duration": 0},
        {"start_position": -1},
        {"generation": 0},
        {"protocol_version": 2},
        {"file_path": ""},
        {"graph": dict(GRAPH, kind="other")},
        {"graph": dict(GRAPH, revision=0)},
        {"graph": dict(GRAPH, snapshot_sha256="AB" * 32)},
        {"graph": dict(GRAPH, snapshot_sha256="ab" * 31)},
        {"graph": dict(GRAPH, snapshot_path="")},
        {"graph": dict(GRAPH, unknown=True)},
    ],
)
def test_open_request_refuses(changes):
    with pytest.raises(pydantic.ValidationError):
        open_request(**changes)


def test_open_request_defaults():
    request = open_request()
    assert (request.start_position, request.max_buffer_bytes, request.max_buffer_duration) == (
        0.0, 134217728, 30.0)


def test_seek_generation_must_increase():
    with pytest.raises(pydantic.ValidationError, match="seek generation must increase"):
        SeekSessionRequest(protocol_version=1, expected_generation=3, generation=3, position=0)
    assert SeekSessionRequest(protocol_version=1, expected_generation=3, generation=4, position=0).generation == 4


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"initial_source_position": 10.5}, "initial position exceeds source duration"),
        ({"source_duration": 0}, None),
        ({"mime_type": ""}, None),
        ({"output_fps": math.nan}, None),
    ],
)
def test_metadata_rules(changes, message):
    values = metadata().as_dict()
    values.update(changes)
    with pytest.raises(pydantic.ValidationError, match=message):
        SessionMetadata(**values)


@pytest.mark.parametrize("name", ["../x.m4s", "a/b.m4s", ".", "..", ""])
def test_segment_filenames_must_be_basenames(name):
    with pytest.raises(pydantic.ValidationError):
        InitSegmentDescriptor(generation=1, byte_length=1, filename=name)
    with pytest.raises(pydantic.ValidationError):
        SegmentDescriptor(generation=1, sequence=0, source_start=0, duration=1, byte_length=1, filename=name,
                          independent=True)


@pytest.mark.parametrize(
    "kind, payload, valid",
    [
        ("paused", {}, True),
        ("paused", {"message": "x"}, False),
        ("buffer_state", {"buffered_bytes": 1, "buffered_duration": 0.5}, True),
        ("buffer_state", {"buffered_bytes": 1}, False),
        ("terminal_error", {"error_code": "c", "message": "m", "last_safe_position": 0.0}, True),
        ("terminal_error", {"error_code": "c", "message": "m"}, False),
        ("segment_ready", {}, False),
        ("exploded", {}, False),
    ],
)
def test_event_payloads_match_their_type(kind, payload, valid):
    build = lambda: SessionEvent(event_sequence=0, session_id="s", generation=1, type=kind, **payload)  # noqa: E731
    if valid:
        assert build().type == kind
    else:
        with pytest.raises(pydantic.ValidationError):
            build()


# ---- the store ----

def test_store_fits_by_bytes_and_duration_and_removes_files(tmp_path):
    store = BoundedSegmentStore(tmp_path, max_bytes=100, max_duration=2.0)
    (tmp_path / "i.mp4").write_bytes(b"x" * 40)
    (tmp_path / "s0.m4s").write_bytes(b"x" * 30)
    store.add(InitSegmentDescriptor(generation=1, byte_length=40, filename="i.mp4"))
    store.add(SegmentDescriptor(generation=1, sequence=0, source_start=0, duration=1.5, byte_length=30,
                                filename="s0.m4s", independent=True))
    assert (store.buffered_bytes, store.buffered_duration) == (70, 1.5)
    assert store.fits(30, 0.5) and not store.fits(31, 0.5) and not store.fits(1, 0.6)
    assert store.could_ever_fit(100, 2.0) and not store.could_ever_fit(101, 0) and not store.could_ever_fit(1, 2.1)
    assert store.remove_segment(1, 0).filename == "s0.m4s"
    assert not (tmp_path / "s0.m4s").exists()
    assert store.remove_segment(1, 0) is None
    assert store.remove_init(1).filename == "i.mp4"
    assert (store.buffered_bytes, store.buffered_duration, len(store)) == (0, 0.0, 0)


# ---- sessions ----

@pytest.fixture
def registry(tmp_path):
    return ProcessingSessionRegistry(tmp_path / "sessions")


@pytest.fixture
def session(registry):
    return registry.create(open_request(max_buffer_bytes=1000, max_buffer_duration=3.0), metadata())


def put(session, name, size):
    (session.directory / name).write_bytes(b"m" * size)
    return name


def init(session, generation=None, size=100, name="init.mp4"):
    generation = session.generation if generation is None else generation
    put(session, name, size)
    return session.publish_init(generation, InitSegmentDescriptor(generation=generation, byte_length=size,
                                                                  filename=name))


def segment(session, sequence, start, duration=1.0, size=100, drift=0.0, generation=None, name=None):
    generation = session.generation if generation is None else generation
    name = name or f"{generation}-{sequence}.m4s"
    put(session, name, size)
    return session.publish_segment(generation, SegmentDescriptor(
        generation=generation, sequence=sequence, source_start=start, duration=duration, byte_length=size,
        filename=name, independent=True, av_drift_ms=drift))


def types(session):
    return [event.type for event in session.events_after(-1)]


def test_a_new_session_runs_in_a_new_directory_and_says_metadata_first(registry, session):
    assert session.state == SessionState.RUNNING
    assert len(session.session_id) == 32 and int(session.session_id, 16) >= 0
    assert session.directory.parent == registry.root and session.directory.is_dir()
    assert types(session) == ["metadata"]
    assert registry.get(session.session_id) is session
    with pytest.raises(SessionNotFound, match="processing session not found"):
        registry.get("0" * 32)


def test_metadata_must_start_where_the_request_does(registry):
    with pytest.raises(ValueError):
        registry.create(open_request(start_position=2.0), metadata(start=2.5))


def test_publication_rules(session):
    assert init(session)
    assert types(session) == ["metadata", "init_ready", "buffer_state"]
    with pytest.raises(SegmentRejected, match="initialization segment is already published"):
        init(session, name="again.mp4")
    assert not (session.directory / "again.mp4").exists()  # a refused file does not stay behind
    assert segment(session, 0, 0.0)
    cases = [
        (dict(sequence=2, start=1.0), "segment sequence is not contiguous"),
        (dict(sequence=1, start=1.5), "segment timestamp is not contiguous"),
        (dict(sequence=1, start=1.0, drift=50.1), "segment exceeds A/V drift tolerance"),
        (dict(sequence=1, start=1.0, duration=9.5), "segment exceeds source duration"),
        (dict(sequence=1, start=1.0, name="1-0.m4s"), "segment filename is already owned"),
    ]
    for arguments, message in cases:
        with pytest.raises(SegmentRejected, match=message):
            segment(session, **arguments)
    assert (session.directory / "1-0.m4s").exists()  # the store's own file stays
    with pytest.raises(GenerationConflict, match="generation 2 does not own session generation 1"):
        segment(session, 1, 1.0, generation=2)
    assert segment(session, 1, 1.0004)
    assert (session.buffered_bytes, session.buffered_duration) == (300, 2.0)


def test_the_file_must_match_its_descriptor(session):
    with pytest.raises(SegmentRejected, match="segment file is missing or invalid"):
        session.publish_init(1, InitSegmentDescriptor(generation=1, byte_length=5, filename="none.mp4"))
    put(session, "short.mp4", 4)
    with pytest.raises(SegmentRejected, match="segment byte length does not match file size"):
        session.publish_init(1, InitSegmentDescriptor(generation=1, byte_length=5, filename="short.mp4"))
    (session.directory / "link.mp4").symlink_to(session.directory / "short.mp4")
    put(session, "short.mp4", 4)
    with pytest.raises(SegmentRejected, match="segment file is missing or invalid"):
        session.publish_init(1, InitSegmentDescriptor(generation=1, byte_length=4, filename="link.mp4"))
    with pytest.raises(SegmentRejected, match="initialization segment is not published"):
        segment(session, 0, 0.0)


def test_a_full_store_refuses_until_acknowledged(session):
    assert init(session, size=500)
    assert segment(session, 0, 0.0, size=400)
    before = len(types(session))
    assert not segment(session, 1, 1.0, size=200)  # bytes: 500 + 400 + 200 > 1000
    assert types(session)[before:] == ["buffer_state"]
    session.acknowledge_init(1)  # the init segment counts until acknowledged
    assert segment(session, 1, 1.0, size=200)
    assert segment(session, 2, 2.0)
    assert not segment(session, 3, 3.0)  # duration: 3 + 1 > 3
    status = session.acknowledge_segment(1, 0)
    assert (status.buffered_bytes, status.buffered_duration) == (300, 2.0)
    assert session.acknowledged_end == 1.0
    assert segment(session, 3, 3.0)


def test_acknowledgements(session):
    init(session)
    segment(session, 0, 0.0)
    count = len(types(session))
    assert session.acknowledge_segment(1, 7).buffered_bytes == 200  # not retained: nothing changes
    assert len(types(session)) == count
    with pytest.raises(GenerationConflict):
        session.acknowledge_segment(2, 0)
    with pytest.raises(GenerationConflict):
        session.acknowledge_init(2)
    name = session.store.descriptors[1].filename
    assert session.read_segment(1, name) == b"m" * 100
    session.acknowledge_segment(1, 0)
    with pytest.raises(SegmentRejected, match="segment is not retained by this session"):
        session.read_segment(1, name)
    assert types(session)[-1] == "buffer_state"


def test_pause_resume_and_seek(session):
    init(session)
    segment(session, 0, 0.0)
    session.pause(1)
    session.pause(1)  # pausing a paused session changes nothing
    assert types(session).count("paused") == 1
    with pytest.raises(SegmentRejected, match="session is paused"):
        segment(session, 1, 1.0)
    with pytest.raises(GenerationConflict):
        session.seek(2, 3, 1.0)
    with pytest.raises(InvalidSeekPosition):
        session.seek(1, 2, 10.5)
    assert session.generation == 1 and session.buffered_bytes == 200
    status = session.seek(1, 2, 4.0)
    assert (status.generation, status.state, status.buffered_bytes) == (2, SessionState.PAUSED, 0)
    assert list(session.directory.iterdir()) == []
    assert (session.last_sequence, session.published_end, session.init_published) == (-1, 4.0, False)
    with pytest.raises(GenerationConflict):
        session.resume(1)
    session.resume(2)
    session.resume(2)
    assert types(session).count("resumed") == 1
    assert init(session, name="2-init.mp4") and segment(session, 0, 4.0)


def test_end_fail_and_stop(registry, session):
    init(session)
    segment(session, 0, 0.0, duration=2.5)
    session.acknowledge_segment(1, 0)
    segment(session, 1, 2.5)
    session.fail(1, "fmp4_pipeline_failed", "broken")
    session.fail(1, "fmp4_pipeline_failed", "again")
    last = session.events_after(-1)[-1]
    assert (last.type, last.error_code, last.message, last.last_safe_position) == (
        "terminal_error", "fmp4_pipeline_failed", "broken", 2.5)
    assert list(session.directory.iterdir()) == []
    with pytest.raises(SegmentRejected, match="session is failed"):
        session.end(1)
    with pytest.raises(GenerationConflict):
        session.stop(2)
    assert session.stop(1).state == SessionState.STOPPED
    assert not session.directory.exists()
    assert types(session)[-1] == "stopped"

    other = registry.create(open_request(), metadata())
    other.end(1)
    other.end(1)
    assert types(other) == ["metadata", "ended"]


def test_event_cursor_expires_beyond_the_retained_history(session):
    for _ in range(EVENT_HISTORY_LIMIT + 10):
        session.pause(1)
        session.resume(1)
    oldest = session.events[0].event_sequence
    assert oldest > 0
    assert len(session.events_after(oldest - 1)) == EVENT_HISTORY_LIMIT
    with pytest.raises(EventHistoryExpired):
        session.events_after(-1)
    with pytest.raises(EventHistoryExpired, match="event cursor is older than retained history"):
        session.events_after(oldest - 2)
    assert [e.event_sequence for e in session.events_after(oldest + 5, limit=3)] == [
        oldest + 6, oldest + 7, oldest + 8]
    assert session.status().latest_event_sequence == session.next_event_sequence - 1

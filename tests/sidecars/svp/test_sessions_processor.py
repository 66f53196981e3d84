"""The producer on real ffmpeg and libx264 through the vspipe stand-in: bounded production, acknowledgement,
pause, seek, and the producer never stalling or waiting for ever."""

import collections
import threading

import pytest

from fmp4_processor import BUFFER_LIMIT_MESSAGE, PIPELINE_ERROR_CODE, Fmp4SessionProcessor
from manager_graph import generate_manager_snapshot_stdin_script, load_manager_snapshot
from processing_session import ProcessingSessionRegistry
from session_api import ProcessingSessionService
from session_protocol import OpenSessionRequest, SeekSessionRequest, SessionMetadata, SessionState
from sessions_helpers import (
    FAKE_VSPIPE,
    graph_body,
    make_clip,
    private_root,
    tool_environment,
    wait_for,
    write_snapshot,
)

DURATION = 5.0


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clip") / "clip.mp4", seconds=DURATION, audio=False)


class Harness:
    """One session with a producer per generation, and a record of every refused poll for room."""

    def __init__(self, tmp_path, clip, **limits):
        root = private_root(tmp_path).resolve()
        path, digest = write_snapshot(root)
        self.graph = load_manager_snapshot(str(path), digest, 1, root)
        self.body = {"protocol_version": 1, "generation": 1, "file_path": str(clip),
                     "graph": graph_body(path, digest), **limits}
        self.refusals = collections.Counter()
        self.processors = []
        self.prepare = lambda processor: None
        self.service = ProcessingSessionService(
            ProcessingSessionRegistry(tmp_path / "sessions"), self.metadata, self.start)

    def metadata(self, request):
        return SessionMetadata(source_duration=DURATION, width=160, height=120, source_fps=30.0,
                               output_fps=30.0, mime_type='video/mp4; codecs="avc1.640034"',
                               initial_source_position=request.start_position)

    def start(self, session):
        if not hasattr(session, "_watched"):
            accept = session.can_accept

            def watched(generation, byte_length, duration):
                taken = accept(generation, byte_length, duration)
                if not taken:
                    self.refusals[generation] += 1
                return taken

            session.can_accept = watched
            session._watched = True
        processor = Fmp4SessionProcessor(
            session, ffmpeg="ffmpeg", vspipe=str(FAKE_VSPIPE), env=tool_environment(),
            source_input=["-protocol_whitelist", "file", "-f", "mov"],
            script_builder=lambda num, den, frames: generate_manager_snapshot_stdin_script(
                self.graph, 160, 120, num, den, frames))
        self.prepare(processor)
        self.processors.append(processor)
        return processor.start()

    def open(self, **changes):
        response = self.service.open(OpenSessionRequest(**dict(self.body, **changes)))
        self.session = self.service.get(response.session_id)
        return self.session

    def events(self, kind=None):
        found = self.session.events_after(-1)
        return [e for e in found if kind is None or e.type == kind]

    def segments(self, generation=None):
        return [e.segment for e in self.events("segment_ready")
                if generation is None or e.segment.generation == generation]

    def wait_events(self, kind, count, what=None):
        return wait_for(lambda: len(self.events(kind)) >= count and self.events(kind), timeout=90,
                        what=what or f"{count} {kind} events")

    def wait_blocked(self, generation):
        """Waits until the producer has been refused room twice more from now: it is holding."""
        mark = self.refusals[generation]
        wait_for(lambda: self.refusals[generation] >= mark + 2, timeout=90, what="the producer to hold")

    def close(self):
        self.service.stop_all()
        for processor in self.processors:
            processor.stop()


@pytest.fixture
def harness(tmp_path, clip):
    made = []

    def make(**limits):
        folder = tmp_path / f"harness-{len(made)}"
        folder.mkdir()
        made.append(Harness(folder, clip, **limits))
        return made[-1]

    yield make
    for h in made:
        h.close()


def test_duration_limit_holds_production_until_an_acknowledgement(harness):
    h = harness(max_buffer_duration=3)
    h.open()
    h.wait_events("segment_ready", 3)
    h.wait_blocked(1)
    assert len(h.segments()) == 3
    assert all(e.buffered_duration <= 3.0 for e in h.events("buffer_state"))
    assert h.session.buffered_duration == pytest.approx(3.0)

    h.session.acknowledge_segment(1, 0)  # one second of room lets exactly one more in
    h.wait_events("segment_ready", 4)
    h.wait_blocked(1)
    assert len(h.segments()) == 4 and h.session.buffered_duration == pytest.approx(3.0)

    for sequence in range(1, 5):
        h.session.acknowledge_segment(1, sequence)
    h.wait_events("ended", 1)
    segments = h.segments()
    assert [s.sequence for s in segments] == [0, 1, 2, 3, 4]
    assert [s.source_start for s in segments] == pytest.approx([0.0, 1.0, 2.0, 3.0, 4.0], abs=0.05)
    assert segments[-1].source_start + segments[-1].duration == pytest.approx(DURATION)
    assert all(e.buffered_duration <= 3.0 for e in h.events("buffer_state"))
    assert h.session.state == SessionState.ENDED


def test_published_files_are_what_the_player_fetches(harness):
    h = harness()
    h.open()
    h.wait_events("ended", 1)
    init = h.events("init_ready")[0].init_segment
    data = h.session.read_segment(1, init.filename)
    assert len(data) == init.byte_length and data[4:8] == b"ftyp"
    for segment in h.segments():
        assert h.session.read_segment(1, segment.filename)[4:8] == b"moof"
        assert segment.independent and segment.av_drift_ms == 0.0
    assert not [p for p in h.session.directory.iterdir() if p.name.startswith(".")]


def test_init_segment_counts_against_the_bytes_until_acknowledged(harness):
    probe = harness()
    probe.open()
    probe.wait_events("ended", 1)
    sizes = [s.byte_length for s in probe.segments()]
    probe.close()

    # Two media segments fit, but not beside the init segment.
    h = harness(max_buffer_bytes=sizes[0] + sizes[1])
    h.open()
    h.wait_events("segment_ready", 1)
    h.wait_blocked(1)
    assert len(h.segments()) == 1
    h.session.acknowledge_init(1)
    h.wait_events("segment_ready", 2)


def test_pause_holds_production_and_seek_while_paused_stays_paused(harness):
    h = harness(max_buffer_duration=2)
    h.open()
    h.wait_events("segment_ready", 1)
    h.session.pause(1)
    h.session.acknowledge_segment(1, 0)
    h.session.acknowledge_segment(1, 1)
    h.wait_blocked(1)
    status = h.service.seek(h.session.session_id, SeekSessionRequest(
        protocol_version=1, expected_generation=1, generation=2, position=2.0))
    assert (status.generation, status.state, status.buffered_bytes) == (2, SessionState.PAUSED, 0)
    h.wait_blocked(2)
    assert not [e for e in h.events("init_ready") if e.generation == 2]

    h.session.resume(2)
    h.wait_events("segment_ready", 1 + len(h.segments(1)))
    first = h.segments(2)[0]
    assert first.sequence == 0 and first.source_start == pytest.approx(2.0, abs=0.05)
    assert first.filename.startswith("2-0-")


def test_a_pause_between_the_wait_and_the_publication_sends_the_producer_back_to_waiting(harness):
    h = harness()
    injected = threading.Event()

    def prepare(processor):
        wait = processor.wait_for_room

        def pause_after_the_wait(byte_length, duration):
            ready = wait(byte_length, duration)
            if ready and duration > 0 and not injected.is_set():
                injected.set()
                processor.session.pause(processor.generation)
            return ready

        processor.room_waiter = pause_after_the_wait

    h.prepare = prepare
    h.open()
    wait_for(injected.is_set, timeout=90, what="the injected pause")
    h.wait_blocked(1)
    assert h.segments() == [] and h.session.state == SessionState.PAUSED
    h.session.resume(1)
    h.wait_events("ended", 1)
    assert [s.sequence for s in h.segments()] == [0, 1, 2, 3, 4]
    assert h.events("terminal_error") == []


@pytest.mark.parametrize("limits", [{"max_buffer_bytes": 64}, {"max_buffer_duration": 0.5}])
def test_output_that_can_never_fit_fails_the_session_at_once(harness, limits):
    h = harness(**limits)
    h.open()
    error = h.wait_events("terminal_error", 1)[0]
    assert (error.error_code, error.message) == (PIPELINE_ERROR_CODE, BUFFER_LIMIT_MESSAGE)
    assert error.last_safe_position == 0.0
    assert h.session.state == SessionState.FAILED


def test_start_at_the_end_ends_at_once(harness):
    h = harness()
    h.open(start_position=DURATION)
    h.wait_events("ended", 1)
    assert h.events("init_ready") == []


def test_a_stopped_session_leaves_quietly(harness):
    h = harness(max_buffer_duration=1)
    session = h.open()
    h.wait_events("segment_ready", 1)
    h.wait_blocked(1)
    h.service.stop(session.session_id, 1)
    processor = h.processors[-1]
    wait_for(lambda: not processor.thread.is_alive(), timeout=30, what="the producer to leave")
    assert all(p.poll() is not None for p in processor._processes)
    assert [e.type for e in h.events()][-1] == "stopped"
    assert not session.directory.exists()


def test_a_failing_graph_fails_with_the_pipeline_exit_codes(harness, tmp_path):
    h = harness()
    root = private_root(tmp_path)
    path, digest = write_snapshot(root, contents=b"raise RuntimeError('graph refused to run')\n", name="bad.vpy")
    h.graph = load_manager_snapshot(str(path), digest, 1, root.resolve())
    h.open()
    error = h.wait_events("terminal_error", 1)[0]
    assert error.error_code == PIPELINE_ERROR_CODE
    assert error.message.startswith("processing pipeline exited with [")
    assert "graph refused to run" in error.message


def _before_index(data):
    return data[:data.rfind(b"mfra") - 4]  # the random-access index would end the reading


def _truncated(data):
    return _before_index(data)[:-100]


def _bad_size(data):
    return _before_index(data) + b"\x00\x00\x00\x03moof"


@pytest.mark.parametrize(
    "source_duration, damage, message",
    [
        (1.5, None, "segment exceeds source duration"),
        (3.0, _truncated, "truncated MP4 mdat box"),
        (3.0, _bad_size, "invalid MP4 box size: 3"),
    ],
)
def test_output_the_session_refuses_fails_it_instead_of_stalling(tmp_path, source_duration, damage, message):
    import io

    from session_protocol import OpenSessionRequest as Request
    from sessions_helpers import fragmented_mp4

    registry = ProcessingSessionRegistry(tmp_path / "sessions")
    digest = "0" * 64
    session = registry.create(
        Request(protocol_version=1, generation=1, file_path="/v.mp4",
                graph={"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/s.vpy",
                       "snapshot_sha256": digest}),
        SessionMetadata(source_duration=source_duration, width=128, height=96, source_fps=30, output_fps=30,
                        mime_type="video/mp4", initial_source_position=0.0))
    data = fragmented_mp4(seconds=3.0, fps=30)
    processor = Fmp4SessionProcessor(session, ffmpeg="ffmpeg", vspipe="vspipe", script_builder=None,
                                     source_input=[])
    processor._produce = lambda: processor.consume(io.BytesIO(damage(data) if damage else data))
    processor.start()
    wait_for(lambda: not processor.thread.is_alive(), timeout=60, what="the producer to finish")
    error = [e for e in session.events_after(-1) if e.type == "terminal_error"]
    assert [(e.error_code, e.message) for e in error] == [(PIPELINE_ERROR_CODE, message)]
    assert session.state == SessionState.FAILED

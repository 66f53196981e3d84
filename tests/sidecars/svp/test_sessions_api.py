"""The session routes under /svp/sessions: every error code and message, on a service whose output the tests
publish by hand."""

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from processing_session import ProcessingSessionRegistry, ProcessorUnavailable
from session_api import ProcessingSessionService, create_session_router
from session_protocol import InitSegmentDescriptor, SegmentDescriptor, SessionMetadata

DIGEST = "cd" * 32
OPEN = {"protocol_version": 1, "generation": 1, "file_path": "/videos/clip.mp4", "max_buffer_duration": 3,
        "graph": {"kind": "manager_snapshot", "revision": 2, "snapshot_path": "/s/g.vpy", "snapshot_sha256": DIGEST}}


class Stub:
    def __init__(self, tmp_path):
        self.duration = 10.0
        self.before_metadata = lambda: None
        self.starts = []
        self.start_error = None
        self.service = ProcessingSessionService(ProcessingSessionRegistry(tmp_path / "root"), self.metadata,
                                                self.start)
        app = FastAPI()
        app.include_router(create_session_router(lambda: self.service))
        self.client = TestClient(app)

    def metadata(self, request):
        self.before_metadata()
        return SessionMetadata(source_duration=self.duration, width=64, height=48, source_fps=30, output_fps=60,
                               mime_type='video/mp4; codecs="avc1.640034"',
                               initial_source_position=request.start_position)

    def start(self, session):
        self.starts.append((session.generation, session.start_position))
        if self.start_error:
            raise self.start_error
        return None

    def open(self, **changes):
        answer = self.client.post("/svp/sessions", json=dict(OPEN, **changes))
        assert answer.status_code == 200, answer.text
        return answer.json()["session_id"]

    def publish(self, session_id, sequences=1):
        session = self.service.get(session_id)
        g = session.generation
        (session.directory / "i.mp4").write_bytes(b"init")
        session.publish_init(g, InitSegmentDescriptor(generation=g, byte_length=4, filename="i.mp4"))
        for n in range(sequences):
            name = f"{g}-{n}.m4s"
            (session.directory / name).write_bytes(b"media")
            session.publish_segment(g, SegmentDescriptor(
                generation=g, sequence=n, source_start=session.start_position + n, duration=1.0, byte_length=5,
                filename=name, independent=True))
        return session


@pytest.fixture
def stub(tmp_path):
    made = Stub(tmp_path)
    yield made
    made.service.stop_all()


def detail(answer):
    return answer.json()["detail"]


def test_open_answers_the_running_session(stub):
    answer = stub.client.post("/svp/sessions", json=OPEN)
    body = answer.json()
    assert answer.status_code == 200
    assert (body["protocol_version"], body["generation"], body["state"]) == (1, 1, "running")
    assert len(body["session_id"]) == 32 and int(body["session_id"], 16) >= 0
    assert stub.starts == [(1, 0.0)]
    status = stub.client.get(f"/svp/sessions/{body['session_id']}").json()
    assert status == {"protocol_version": 1, "session_id": body["session_id"], "generation": 1,
                      "state": "running", "buffered_bytes": 0, "buffered_duration": 0.0,
                      "latest_event_sequence": 0}


@pytest.mark.parametrize(
    "raw",
    [
        '{"protocol_version": 1, "generation": 1, "file_path": "/v", "start_position": NaN, "graph": %s}',
        '{"protocol_version": 1, "generation": 1, "file_path": "/v", "start_position": Infinity, "graph": %s}',
        '{"protocol_version": 1, "generation": 1, "file_path": "/v", "unknown": 1, "graph": %s}',
        '{"protocol_version": 1, "generation": 1, "file_path": "/v", "max_buffer_bytes": 0, "graph": %s}',
        '{"protocol_version": 2, "generation": 1, "file_path": "/v", "graph": %s}',
        '{"protocol_version": 1, "generation": 1.5, "file_path": "/v", "graph": %s}',
        '{"protocol_version": 1, "generation": "1", "file_path": "/v", "graph": %s}',
        '{"protocol_version": 1, "generation": true, "file_path": "/v", "graph": %s}',
        '{"protocol_version": 1, "generation": 1, "file_path": "/v", "max_buffer_bytes": 1e3, "graph": %s}',
    ],
)
def test_open_bodies_breaking_the_model_answer_422(stub, raw):
    import json

    body = raw % json.dumps(OPEN["graph"])
    answer = stub.client.post("/svp/sessions", content=body, headers={"content-type": "application/json"})
    assert answer.status_code == 422
    assert isinstance(detail(answer), list)
    assert stub.starts == []


def test_unknown_sessions_answer_404_on_every_route(stub):
    missing = "0" * 32
    command = {"protocol_version": 1, "generation": 1}
    calls = [
        ("GET", f"/svp/sessions/{missing}", None),
        ("GET", f"/svp/sessions/{missing}/events", None),
        ("POST", f"/svp/sessions/{missing}/pause", command),
        ("POST", f"/svp/sessions/{missing}/resume", command),
        ("POST", f"/svp/sessions/{missing}/seek",
         {"protocol_version": 1, "expected_generation": 1, "generation": 2, "position": 1}),
        ("GET", f"/svp/sessions/{missing}/segments/1/x.m4s", None),
        ("DELETE", f"/svp/sessions/{missing}/segments/init", command),
        ("DELETE", f"/svp/sessions/{missing}/segments", dict(command, sequence=0)),
        ("DELETE", f"/svp/sessions/{missing}?expected_generation=1", None),
    ]
    for method, url, body in calls:
        answer = stub.client.request(method, url, json=body)
        assert answer.status_code == 404, url
        assert detail(answer) == {"code": "session_not_found", "message": "processing session not found"}


def test_stale_generations_answer_409_and_change_nothing(stub):
    session_id = stub.open()
    stub.publish(session_id)
    before = stub.client.get(f"/svp/sessions/{session_id}").json()
    stale = {"protocol_version": 1, "generation": 7}
    calls = [
        ("POST", "pause", stale),
        ("POST", "resume", stale),
        ("POST", "seek", {"protocol_version": 1, "expected_generation": 7, "generation": 8, "position": 1}),
        ("DELETE", "segments/init", stale),
        ("DELETE", "segments", dict(stale, sequence=0)),
    ]
    for method, tail, body in calls:
        answer = stub.client.request(method, f"/svp/sessions/{session_id}/{tail}", json=body)
        assert answer.status_code == 409, tail
        assert detail(answer) == {"code": "generation_conflict",
                                  "message": "generation 7 does not own session generation 1"}
    answer = stub.client.delete(f"/svp/sessions/{session_id}?expected_generation=7")
    assert answer.status_code == 409 and detail(answer)["code"] == "generation_conflict"
    assert stub.client.get(f"/svp/sessions/{session_id}").json() == before
    assert stub.starts == [(1, 0.0)]


def test_segments_are_served_until_acknowledged(stub):
    session_id = stub.open()
    session = stub.publish(session_id, sequences=2)
    answer = stub.client.get(f"/svp/sessions/{session_id}/segments/1/1-0.m4s")
    assert answer.status_code == 200 and answer.content == b"media"
    assert answer.headers["content-type"] == "video/mp4"
    status = stub.client.request("DELETE", f"/svp/sessions/{session_id}/segments",
                                 json={"protocol_version": 1, "generation": 1, "sequence": 0}).json()
    assert (status["buffered_bytes"], status["buffered_duration"]) == (9, 1.0)
    status = stub.client.request("DELETE", f"/svp/sessions/{session_id}/segments/init",
                                 json={"protocol_version": 1, "generation": 1}).json()
    assert status["buffered_bytes"] == 5
    for name in ("1-0.m4s", "i.mp4", "../i.mp4", "nothing.m4s"):
        answer = stub.client.get(f"/svp/sessions/{session_id}/segments/1/{name}")
        assert answer.status_code in (404, 409)
        if answer.status_code == 409:
            assert detail(answer) == {"code": "invalid_state", "message": "segment is not retained by this session"}
    answer = stub.client.get(f"/svp/sessions/{session_id}/segments/2/1-1.m4s")
    assert answer.status_code == 409 and detail(answer)["code"] == "invalid_state"
    assert session.buffered_bytes == 5


def test_events_pages_and_expired_cursors(stub):
    session_id = stub.open()
    stub.publish(session_id, sequences=1)
    url = f"/svp/sessions/{session_id}/events"
    batch = stub.client.get(url, params={"after": -1}).json()
    assert [e["type"] for e in batch["events"]] == [
        "metadata", "init_ready", "buffer_state", "segment_ready", "buffer_state"]
    assert batch["next_cursor"] == 4
    first = batch["events"][0]
    assert first["metadata"]["source_duration"] == 10.0 and first["segment"] is None
    assert stub.client.get(url, params={"after": 1, "limit": 2}).json()["next_cursor"] == 3
    assert stub.client.get(url, params={"after": 9}).json() == {"protocol_version": 1, "events": [],
                                                                "next_cursor": 9}
    for params in ({"after": -2}, {"limit": 0}, {"limit": 257}):
        assert stub.client.get(url, params=params).status_code == 422
    command = {"protocol_version": 1, "generation": 1}
    for _ in range(260):
        stub.client.post(f"/svp/sessions/{session_id}/pause", json=command)
        stub.client.post(f"/svp/sessions/{session_id}/resume", json=command)
    answer = stub.client.get(url, params={"after": -1})
    assert answer.status_code == 410
    assert detail(answer) == {"code": "cursor_expired", "message": "event cursor is older than retained history"}
    latest = stub.client.get(f"/svp/sessions/{session_id}").json()["latest_event_sequence"]
    assert stub.client.get(url, params={"after": latest - 512}).status_code == 200


def test_pause_resume_and_their_states(stub):
    session_id = stub.open()
    command = {"protocol_version": 1, "generation": 1}
    assert stub.client.post(f"/svp/sessions/{session_id}/pause", json=command).json()["state"] == "paused"
    assert stub.client.post(f"/svp/sessions/{session_id}/resume", json=command).json()["state"] == "running"
    stub.service.get(session_id).end(1)
    answer = stub.client.post(f"/svp/sessions/{session_id}/pause", json=command)
    assert answer.status_code == 409
    assert detail(answer) == {"code": "invalid_state", "message": "session is ended"}


def test_seek_rules(stub):
    session_id = stub.open()
    url = f"/svp/sessions/{session_id}/seek"
    answer = stub.client.post(url, json={"protocol_version": 1, "expected_generation": 1, "generation": 1,
                                         "position": 2})
    assert answer.status_code == 422 and "seek generation must increase" in answer.text
    answer = stub.client.post(url, json={"protocol_version": 1, "expected_generation": 1, "generation": 2,
                                         "position": 10.5})
    assert answer.status_code == 500
    assert stub.client.get(f"/svp/sessions/{session_id}").json()["generation"] == 1
    answer = stub.client.post(url, json={"protocol_version": 1, "expected_generation": 1, "generation": 2,
                                         "position": 4})
    assert answer.status_code == 200 and answer.json()["generation"] == 2
    assert stub.starts == [(1, 0.0), (2, 4.0)]

    stub.start_error = ProcessorUnavailable("FFmpeg and vspipe are required")
    answer = stub.client.post(url, json={"protocol_version": 1, "expected_generation": 2, "generation": 3,
                                         "position": 5})
    assert answer.status_code == 500
    events = stub.client.get(f"/svp/sessions/{session_id}/events", params={"after": -1}).json()["events"]
    assert (events[-1]["type"], events[-1]["error_code"], events[-1]["message"]) == (
        "terminal_error", "processor_start_failed", "FFmpeg and vspipe are required")
    assert stub.client.get(f"/svp/sessions/{session_id}").json()["state"] == "failed"


def test_stop_rules(stub):
    session_id = stub.open()
    answer = stub.client.delete(f"/svp/sessions/{session_id}", params={"expected_generation": 1,
                                                                        "protocol_version": 2})
    assert answer.status_code == 422
    assert detail(answer) == {"code": "invalid_protocol_version", "message": "unsupported protocol version"}
    assert stub.client.delete(f"/svp/sessions/{session_id}").status_code == 422  # expected_generation required
    directory = stub.service.get(session_id).directory
    answer = stub.client.delete(f"/svp/sessions/{session_id}", params={"expected_generation": 1})
    assert answer.status_code == 200 and answer.json()["state"] == "stopped"
    assert not directory.exists()
    assert stub.client.get(f"/svp/sessions/{session_id}").status_code == 404


def test_opens_that_cannot_proceed(stub, tmp_path):
    assert stub.client.post("/svp/sessions", json=dict(OPEN, start_position=10.5)).status_code == 500
    answer = stub.client.post("/svp/sessions", json=dict(OPEN, start_position=10.0))
    assert answer.status_code == 200

    stub.before_metadata = stub.service.stop_all  # a stop-all lands while the graph is probed
    answer = stub.client.post("/svp/sessions", json=OPEN)
    assert answer.status_code == 503
    assert detail(answer) == {"code": "processor_unavailable", "message": "processing session open was superseded"}
    stub.before_metadata = lambda: None

    stub.start_error = ProcessorUnavailable("FFmpeg and vspipe are required")
    answer = stub.client.post("/svp/sessions", json=OPEN)
    assert answer.status_code == 503 and detail(answer)["message"] == "FFmpeg and vspipe are required"
    assert len(stub.service.registry) == 0
    assert list((tmp_path / "root").iterdir()) == []

    stub.service.metadata_provider = None
    answer = stub.client.post("/svp/sessions", json=OPEN)
    assert answer.status_code == 503
    assert detail(answer) == {"code": "processor_unavailable", "message": "bounded fMP4 processing is not available"}


def test_stop_all_stops_every_session_and_processor(stub):
    stopped = []

    class Processor:
        def stop(self):
            stopped.append(self)

    stub.service.processor_starter = lambda session: Processor()
    ids = [stub.open(), stub.open()]
    stub.service.stop_all()
    assert len(stopped) == 2 and len(stub.service.registry) == 0
    for session_id in ids:
        assert stub.client.get(f"/svp/sessions/{session_id}").status_code == 404


"""The processing-session service and its HTTP routes under /svp/sessions.

The service orders open, seek, stop and stop-all against each other; each session guards its own state, so
the producer's publications and the player's requests never interleave inside one operation.
"""

from __future__ import annotations

import logging
import threading
from typing import Any, Callable, Dict, Optional

import pydantic
from fastapi import APIRouter, Query
from fastapi.responses import JSONResponse, Response

from processing_session import (
    EventHistoryExpired,
    GenerationConflict,
    InvalidSeekPosition,
    ProcessingSession,
    ProcessingSessionRegistry,
    ProcessorUnavailable,
    SegmentRejected,
    SessionError,
    SessionNotFound,
)
from session_protocol import (
    PROTOCOL_VERSION,
    EventBatchResponse,
    GenerationCommand,
    OpenSessionRequest,
    OpenSessionResponse,
    SeekSessionRequest,
    SegmentAcknowledgement,
    SessionMetadata,
    SessionStatusResponse,
)

MetadataProvider = Callable[[OpenSessionRequest], SessionMetadata]
ProcessorStarter = Callable[[ProcessingSession], Any]  # returns an object with stop(), or None

PROCESSOR_START_FAILED = "processor_start_failed"

logger = logging.getLogger("svp")


class SessionServerError(Exception):
    """A failure the player cannot fix by changing its request; answered as a server error."""


def _validation_text(exc: pydantic.ValidationError) -> str:
    return "; ".join(str(error.get("msg", "")) for error in exc.errors()) or str(exc)


class ProcessingSessionService:
    def __init__(
        self,
        registry: ProcessingSessionRegistry,
        metadata_provider: Optional[MetadataProvider] = None,
        processor_starter: Optional[ProcessorStarter] = None,
    ):
        self.registry = registry
        self.metadata_provider = metadata_provider
        self.processor_starter = processor_starter
        self.processors: Dict[str, Any] = {}
        self.lock = threading.RLock()
        self.stop_counter = 0

    def _start_processor(self, session: ProcessingSession) -> None:
        if self.processor_starter is None:
            return
        processor = self.processor_starter(session)
        if processor is not None:
            self.processors[session.session_id] = processor

    def open(self, request: OpenSessionRequest) -> OpenSessionResponse:
        if self.metadata_provider is None:
            raise ProcessorUnavailable("bounded fMP4 processing is not available")
        with self.lock:
            counter = self.stop_counter
        try:
            metadata = self.metadata_provider(request)
        except pydantic.ValidationError as exc:
            raise SessionServerError(_validation_text(exc)) from None
        with self.lock:
            if self.stop_counter != counter:
                raise ProcessorUnavailable("processing session open was superseded")
            try:
                session = self.registry.create(request, metadata)
            except ValueError as exc:
                raise SessionServerError(str(exc)) from None
            try:
                self._start_processor(session)
            except BaseException:
                self.registry.remove(session.session_id)
                session.stop_current()
                raise
            status = session.status()
            return OpenSessionResponse(
                protocol_version=PROTOCOL_VERSION,
                session_id=session.session_id,
                generation=status.generation,
                state=status.state,
            )

    def get(self, session_id: str) -> ProcessingSession:
        return self.registry.get(session_id)

    def status(self, session_id: str) -> SessionStatusResponse:
        return self.get(session_id).status()

    def events(self, session_id: str, after: int, limit: int) -> EventBatchResponse:
        events = self.get(session_id).events_after(after, limit)
        next_cursor = events[-1].event_sequence if events else after
        return EventBatchResponse(protocol_version=PROTOCOL_VERSION, events=events, next_cursor=next_cursor)

    def pause(self, session_id: str, command: GenerationCommand) -> SessionStatusResponse:
        return self.get(session_id).pause(command.generation)

    def resume(self, session_id: str, command: GenerationCommand) -> SessionStatusResponse:
        return self.get(session_id).resume(command.generation)

    def acknowledge_segment(self, session_id: str, ack: SegmentAcknowledgement) -> SessionStatusResponse:
        return self.get(session_id).acknowledge_segment(ack.generation, ack.sequence)

    def acknowledge_init(self, session_id: str, command: GenerationCommand) -> SessionStatusResponse:
        return self.get(session_id).acknowledge_init(command.generation)

    def seek(self, session_id: str, request: SeekSessionRequest) -> SessionStatusResponse:
        with self.lock:
            session = self.get(session_id)
            try:
                session.seek(request.expected_generation, request.generation, request.position)
            except InvalidSeekPosition as exc:
                raise SessionServerError(str(exc)) from None
            old = self.processors.pop(session_id, None)
            if old is not None:
                old.stop()
            try:
                self._start_processor(session)
            except Exception as exc:  # noqa: BLE001 - the session records why it cannot go on
                message = str(exc) or type(exc).__name__
                try:
                    session.fail(request.generation, PROCESSOR_START_FAILED, message)
                except SessionError:
                    pass
                raise SessionServerError(message) from None
            return session.status()

    def stop(self, session_id: str, expected_generation: int) -> SessionStatusResponse:
        with self.lock:
            session = self.get(session_id)
            status = session.stop(expected_generation)
            self.registry.remove(session_id)
            processor = self.processors.pop(session_id, None)
            if processor is not None:
                processor.stop()
            return status

    def stop_all(self) -> None:
        with self.lock:
            self.stop_counter += 1
            processors = list(self.processors.values())
            self.processors.clear()
            for session in self.registry.take_all():
                session.stop_current()
        for processor in processors:
            processor.stop()


def _error(status: int, code: str, message: str) -> JSONResponse:
    return JSONResponse(status_code=status, content={"detail": {"code": code, "message": message}})


def _answer(call: Callable[[], Any]) -> Response:
    try:
        result = call()
    except SessionNotFound:
        return _error(404, "session_not_found", "processing session not found")
    except GenerationConflict as exc:
        return _error(409, "generation_conflict", str(exc))
    except SegmentRejected as exc:
        return _error(409, "invalid_state", str(exc))
    except EventHistoryExpired as exc:
        return _error(410, "cursor_expired", str(exc))
    except ProcessorUnavailable as exc:
        return _error(503, "processor_unavailable", str(exc))
    except SessionServerError as exc:
        return _error(500, "internal_error", str(exc))
    except Exception as exc:  # noqa: BLE001 - the player gets the reason in the same shape as every error
        logger.exception("processing session request failed")
        return _error(500, "internal_error", str(exc) or type(exc).__name__)
    if isinstance(result, Response):
        return result
    return JSONResponse(content=result.as_dict())


def create_session_router(service: Callable[[], ProcessingSessionService]) -> APIRouter:
    """The routes; `service` hands out the live service, so tests and the app may replace it."""
    router = APIRouter(prefix="/svp/sessions")

    @router.post("")
    def open_session(request: OpenSessionRequest):
        return _answer(lambda: service().open(request))

    @router.get("/{session_id}")
    def session_status(session_id: str):
        return _answer(lambda: service().status(session_id))

    @router.get("/{session_id}/events")
    def session_events(
        session_id: str,
        after: int = Query(-1, ge=-1),
        limit: int = Query(128, ge=1, le=256),
    ):
        return _answer(lambda: service().events(session_id, after, limit))

    @router.post("/{session_id}/pause")
    def pause_session(session_id: str, command: GenerationCommand):
        return _answer(lambda: service().pause(session_id, command))

    @router.post("/{session_id}/resume")
    def resume_session(session_id: str, command: GenerationCommand):
        return _answer(lambda: service().resume(session_id, command))

    @router.post("/{session_id}/seek")
    def seek_session(session_id: str, request: SeekSessionRequest):
        return _answer(lambda: service().seek(session_id, request))

    @router.get("/{session_id}/segments/{generation}/{filename}")
    def read_segment(session_id: str, generation: int, filename: str):
        def read():
            try:
                data = service().get(session_id).read_segment(generation, filename)
            except OSError:
                # Acknowledged between the check and the read.
                raise SegmentRejected("segment is not retained by this session") from None
            return Response(content=data, media_type="video/mp4")

        return _answer(read)

    @router.delete("/{session_id}/segments/init")
    def acknowledge_init(session_id: str, command: GenerationCommand):
        return _answer(lambda: service().acknowledge_init(session_id, command))

    @router.delete("/{session_id}/segments")
    def acknowledge_segment(session_id: str, ack: SegmentAcknowledgement):
        return _answer(lambda: service().acknowledge_segment(session_id, ack))

    @router.delete("/{session_id}")
    def stop_session(
        session_id: str,
        expected_generation: int = Query(..., ge=1),
        protocol_version: int = Query(PROTOCOL_VERSION),
    ):
        if protocol_version != PROTOCOL_VERSION:
            return _error(422, "invalid_protocol_version", "unsupported protocol version")
        return _answer(lambda: service().stop(session_id, expected_generation))

    return router

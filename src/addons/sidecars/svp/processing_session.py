"""Processing sessions: the bounded store of unacknowledged output, one session's state and events, and the
registry of live sessions.

The player must acknowledge what it has appended before the producer may add more, and every output file
carries the generation it belongs to, so a seek or stop from an older player state cannot touch newer output.
"""

from __future__ import annotations

import collections
import os
import shutil
import stat
import tempfile
import threading
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Deque, Dict, List, Optional, Union

from session_protocol import (
    PROTOCOL_VERSION,
    InitSegmentDescriptor,
    OpenSessionRequest,
    SegmentDescriptor,
    SessionEvent,
    SessionGraph,
    SessionMetadata,
    SessionState,
    SessionStatusResponse,
)

EVENT_HISTORY_LIMIT = 512
POSITION_TOLERANCE = 0.001


class SessionError(Exception):
    """An operation on a session that the caller cannot have; the text is the answer's message."""


class GenerationConflict(SessionError):
    pass


class SegmentRejected(SessionError):
    pass


class EventHistoryExpired(SessionError):
    pass


class ProcessorUnavailable(SessionError):
    pass


class SessionNotFound(SessionError):
    pass


class InvalidSeekPosition(SessionError):
    pass


Descriptor = Union[InitSegmentDescriptor, SegmentDescriptor]


@dataclass
class _StoredItem:
    descriptor: Descriptor

    @property
    def is_init(self) -> bool:
        return isinstance(self.descriptor, InitSegmentDescriptor)

    @property
    def duration(self) -> float:
        return 0.0 if self.is_init else self.descriptor.duration


class BoundedSegmentStore:
    """Published output the player has not acknowledged yet, within a byte and a duration budget."""

    def __init__(self, directory: Path, max_bytes: int, max_duration: float):
        self.directory = Path(directory)
        self.max_bytes = int(max_bytes)
        self.max_duration = float(max_duration)
        self._items: List[_StoredItem] = []
        self.buffered_bytes = 0
        self.buffered_duration = 0.0

    def __len__(self) -> int:
        return len(self._items)

    @property
    def descriptors(self) -> List[Descriptor]:
        return [item.descriptor for item in self._items]

    def owns(self, filename: str) -> bool:
        return any(item.descriptor.filename == filename for item in self._items)

    def fits(self, byte_length: int, duration: float = 0.0) -> bool:
        return (
            self.buffered_bytes + byte_length <= self.max_bytes
            and self.buffered_duration + duration <= self.max_duration + 1e-9
        )

    def could_ever_fit(self, byte_length: int, duration: float = 0.0) -> bool:
        """Whether the item fits an empty store; one that does not would wait for room for ever."""
        return byte_length <= self.max_bytes and duration <= self.max_duration + 1e-9

    def add(self, descriptor: Descriptor) -> None:
        item = _StoredItem(descriptor)
        self._items.append(item)
        self.buffered_bytes += descriptor.byte_length
        self.buffered_duration += item.duration

    def _remove(self, item: _StoredItem) -> None:
        self._items.remove(item)
        self.buffered_bytes -= item.descriptor.byte_length
        self.buffered_duration = max(0.0, self.buffered_duration - item.duration)
        if not self._items:
            self.buffered_duration = 0.0  # no float residue once everything is acknowledged
        try:
            (self.directory / item.descriptor.filename).unlink()
        except FileNotFoundError:
            pass

    def remove_segment(self, generation: int, sequence: int) -> Optional[SegmentDescriptor]:
        for item in self._items:
            d = item.descriptor
            if not item.is_init and d.generation == generation and d.sequence == sequence:
                self._remove(item)
                return d
        return None

    def remove_init(self, generation: int) -> Optional[InitSegmentDescriptor]:
        for item in self._items:
            if item.is_init and item.descriptor.generation == generation:
                self._remove(item)
                return item.descriptor
        return None

    def clear(self) -> None:
        for item in list(self._items):
            self._remove(item)


class ProcessingSession:
    def __init__(
        self,
        session_id: str,
        request: OpenSessionRequest,
        metadata: SessionMetadata,
        directory: Path,
    ):
        if abs(metadata.initial_source_position - request.start_position) > POSITION_TOLERANCE:
            raise ValueError("metadata start position does not match the requested start position")
        self.session_id = session_id
        self.file_path = request.file_path
        self.graph: SessionGraph = request.graph
        self.metadata = metadata
        self.directory = Path(directory)
        self.directory.mkdir(mode=0o700)  # a new directory: an existing one is an error
        self.generation = request.generation
        self.start_position = float(request.start_position)
        self.state = SessionState.RUNNING
        self.store: Optional[BoundedSegmentStore] = BoundedSegmentStore(
            self.directory, request.max_buffer_bytes, request.max_buffer_duration
        )
        self._max_bytes = request.max_buffer_bytes
        self._max_duration = request.max_buffer_duration
        self.last_sequence = -1
        self.published_end = self.start_position
        self.acknowledged_end = self.start_position
        self.init_published = False
        self.events: Deque[SessionEvent] = collections.deque(maxlen=EVENT_HISTORY_LIMIT)
        self.next_event_sequence = 0
        self.lock = threading.RLock()
        self._emit("metadata", metadata=metadata)

    # ---- events and status ----

    def _emit(self, kind: str, **payload) -> SessionEvent:
        with self.lock:
            event = SessionEvent(
                protocol_version=PROTOCOL_VERSION,
                event_sequence=self.next_event_sequence,
                session_id=self.session_id,
                generation=self.generation,
                type=kind,
                **payload,
            )
            self.next_event_sequence += 1
            self.events.append(event)
            return event

    def _emit_buffer_state(self) -> None:
        self._emit(
            "buffer_state",
            buffered_bytes=self.buffered_bytes,
            buffered_duration=self.buffered_duration,
        )

    @property
    def buffered_bytes(self) -> int:
        return self.store.buffered_bytes if self.store is not None else 0

    @property
    def buffered_duration(self) -> float:
        return self.store.buffered_duration if self.store is not None else 0.0

    def status(self) -> SessionStatusResponse:
        with self.lock:
            return SessionStatusResponse(
                protocol_version=PROTOCOL_VERSION,
                session_id=self.session_id,
                generation=self.generation,
                state=self.state,
                buffered_bytes=self.buffered_bytes,
                buffered_duration=self.buffered_duration,
                latest_event_sequence=max(0, self.next_event_sequence - 1),
            )

    def events_after(self, cursor: int, limit: Optional[int] = None) -> List[SessionEvent]:
        with self.lock:
            if self.events and cursor < self.events[0].event_sequence - 1:
                raise EventHistoryExpired("event cursor is older than retained history")
            found = [event for event in self.events if event.event_sequence > cursor]
            return found if limit is None else found[:limit]

    # ---- checks ----

    def is_current(self, generation: int) -> bool:
        with self.lock:
            return generation == self.generation

    def _require_generation(self, generation: int) -> None:
        if generation != self.generation:
            raise GenerationConflict(
                f"generation {generation} does not own session generation {self.generation}"
            )

    def _require_state(self, *states: SessionState) -> None:
        if self.state not in states:
            raise SegmentRejected(f"session is {self.state.value}")

    def can_accept(self, generation: int, byte_length: int, duration: float) -> bool:
        """Whether a publication of this size would be taken now (the producer's poll for room)."""
        with self.lock:
            return (
                generation == self.generation
                and self.state == SessionState.RUNNING
                and self.store is not None
                and self.store.fits(byte_length, duration)
            )

    def could_ever_fit(self, byte_length: int, duration: float) -> bool:
        with self.lock:
            store = self.store or BoundedSegmentStore(self.directory, self._max_bytes, self._max_duration)
            return store.could_ever_fit(byte_length, duration)

    def _check_file(self, descriptor: Descriptor) -> None:
        if self.store.owns(descriptor.filename):
            raise SegmentRejected("segment filename is already owned")
        path = self.directory / descriptor.filename
        try:
            info = os.lstat(path)
        except OSError:
            raise SegmentRejected("segment file is missing or invalid") from None
        if not stat.S_ISREG(info.st_mode):
            raise SegmentRejected("segment file is missing or invalid")
        if info.st_size != descriptor.byte_length:
            raise SegmentRejected("segment byte length does not match file size")

    def _discard_unowned(self, filename: str) -> None:
        if self.store is not None and self.store.owns(filename):
            return
        try:
            os.unlink(self.directory / filename)
        except OSError:
            pass

    # ---- publication (the producer) ----

    def publish_init(self, generation: int, descriptor: InitSegmentDescriptor) -> bool:
        with self.lock:
            try:
                self._require_generation(generation)
                self._require_state(SessionState.RUNNING)
                if self.init_published:
                    raise SegmentRejected("initialization segment is already published")
                self._check_file(descriptor)
                if not self.store.fits(descriptor.byte_length):
                    self._emit_buffer_state()
                    self._discard_unowned(descriptor.filename)
                    return False
            except SessionError:
                self._discard_unowned(descriptor.filename)
                raise
            self.store.add(descriptor)
            self.init_published = True
            self._emit("init_ready", init_segment=descriptor)
            self._emit_buffer_state()
            return True

    def publish_segment(self, generation: int, descriptor: SegmentDescriptor) -> bool:
        with self.lock:
            try:
                self._require_generation(generation)
                self._require_state(SessionState.RUNNING)
                if not self.init_published:
                    raise SegmentRejected("initialization segment is not published")
                if descriptor.sequence != self.last_sequence + 1:
                    raise SegmentRejected("segment sequence is not contiguous")
                if abs(descriptor.source_start - self.published_end) > POSITION_TOLERANCE:
                    raise SegmentRejected("segment timestamp is not contiguous")
                if abs(descriptor.av_drift_ms) > self.metadata.max_av_drift_ms:
                    raise SegmentRejected("segment exceeds A/V drift tolerance")
                end = descriptor.source_start + descriptor.duration
                if end > self.metadata.source_duration + POSITION_TOLERANCE:
                    raise SegmentRejected("segment exceeds source duration")
                self._check_file(descriptor)
                if not self.store.fits(descriptor.byte_length, descriptor.duration):
                    self._emit_buffer_state()
                    self._discard_unowned(descriptor.filename)
                    return False
            except SessionError:
                self._discard_unowned(descriptor.filename)
                raise
            self.store.add(descriptor)
            self.last_sequence = descriptor.sequence
            self.published_end = end
            self._emit("segment_ready", segment=descriptor)
            self._emit_buffer_state()
            return True

    # ---- the player's side ----

    def acknowledge_segment(self, generation: int, sequence: int) -> SessionStatusResponse:
        with self.lock:
            self._require_generation(generation)
            if self.store is not None:
                removed = self.store.remove_segment(generation, sequence)
                if removed is not None:
                    end = removed.source_start + removed.duration
                    if end > self.acknowledged_end:
                        self.acknowledged_end = end
                    self._emit_buffer_state()
            return self.status()

    def acknowledge_init(self, generation: int) -> SessionStatusResponse:
        with self.lock:
            self._require_generation(generation)
            if self.store is not None and self.store.remove_init(generation) is not None:
                self._emit_buffer_state()
            return self.status()

    def segment_path(self, generation: int, filename: str) -> Path:
        with self.lock:
            if generation != self.generation or self.store is None or not self.store.owns(filename):
                raise SegmentRejected("segment is not retained by this session")
            return self.directory / filename

    def read_segment(self, generation: int, filename: str) -> bytes:
        with self.lock:
            return self.segment_path(generation, filename).read_bytes()

    def pause(self, generation: int) -> SessionStatusResponse:
        with self.lock:
            self._require_generation(generation)
            if self.state != SessionState.PAUSED:
                self._require_state(SessionState.RUNNING)
                self.state = SessionState.PAUSED
                self._emit("paused")
            return self.status()

    def resume(self, generation: int) -> SessionStatusResponse:
        with self.lock:
            self._require_generation(generation)
            if self.state != SessionState.RUNNING:
                self._require_state(SessionState.PAUSED)
                self.state = SessionState.RUNNING
                self._emit("resumed")
            return self.status()

    def seek(self, expected_generation: int, generation: int, position: float) -> SessionStatusResponse:
        with self.lock:
            self._require_generation(expected_generation)
            self._require_state(SessionState.RUNNING, SessionState.PAUSED)
            if not self.metadata.seekable:
                raise SegmentRejected("session is not seekable")
            if generation <= self.generation:
                raise SegmentRejected("seek generation must increase")
            if not 0.0 <= position <= self.metadata.source_duration:
                raise InvalidSeekPosition(
                    f"seek position {position} is outside the source (0 to {self.metadata.source_duration})"
                )
            self._clear_output()
            self.generation = generation
            self.start_position = float(position)
            self.last_sequence = -1
            self.published_end = self.start_position
            self.acknowledged_end = self.start_position
            self.init_published = False
            self._emit_buffer_state()
            return self.status()

    # ---- ends ----

    def end(self, generation: int) -> None:
        with self.lock:
            self._require_generation(generation)
            if self.state == SessionState.ENDED:
                return
            self._require_state(SessionState.RUNNING, SessionState.PAUSED)
            self.state = SessionState.ENDED
            self._emit("ended")

    def fail(self, generation: int, code: str, message: str) -> None:
        with self.lock:
            self._require_generation(generation)
            if self.state == SessionState.FAILED:
                return
            self._require_state(SessionState.RUNNING, SessionState.PAUSED)
            self.state = SessionState.FAILED
            self._emit(
                "terminal_error",
                error_code=code,
                message=message,
                last_safe_position=self.acknowledged_end,
            )
            self._clear_output()

    def stop(self, generation: int) -> SessionStatusResponse:
        with self.lock:
            self._require_generation(generation)
            self.stop_current()
            return self.status()

    def stop_current(self) -> None:
        with self.lock:
            if self.state == SessionState.STOPPED:
                return
            self.state = SessionState.STOPPED
            self.store = None
            self._emit("stopped")
            shutil.rmtree(self.directory, ignore_errors=True)

    def _clear_output(self) -> None:
        if self.store is not None:
            self.store.clear()
        # Temporary files a producer was writing go too; the next generation starts empty.
        try:
            for entry in os.scandir(self.directory):
                if entry.is_file(follow_symlinks=False) or entry.is_symlink():
                    os.unlink(entry.path)
        except OSError:
            pass


def default_session_root() -> Path:
    return Path(tempfile.gettempdir()) / f"quillmarsh-svp-sessions-{os.getpid()}"


class ProcessingSessionRegistry:
    def __init__(self, root: Optional[Path] = None):
        self.root = Path(root) if root is not None else default_session_root()
        self.root.mkdir(mode=0o700, parents=True, exist_ok=True)
        self._sessions: Dict[str, ProcessingSession] = {}
        self._lock = threading.Lock()

    def create(self, request: OpenSessionRequest, metadata: SessionMetadata) -> ProcessingSession:
        session_id = uuid.uuid4().hex
        session = ProcessingSession(session_id, request, metadata, self.root / session_id)
        with self._lock:
            self._sessions[session_id] = session
        return session

    def get(self, session_id: str) -> ProcessingSession:
        with self._lock:
            session = self._sessions.get(session_id)
        if session is None:
            raise SessionNotFound("processing session not found")
        return session

    def remove(self, session_id: str) -> Optional[ProcessingSession]:
        with self._lock:
            return self._sessions.pop(session_id, None)

    def take_all(self) -> List[ProcessingSession]:
        with self._lock:
            sessions = list(self._sessions.values())
            self._sessions.clear()
            return sessions

    def __len__(self) -> int:
        with self._lock:
            return len(self._sessions)

"""Wire models of the processing-session API.

Every model refuses fields it does not define and numbers that are infinite or NaN. The models run on
pydantic 1.10 and 2: the configuration and the cross-field checks are written once for each line.
"""

from __future__ import annotations

import enum
import math
import os
from typing import Any, Dict, List, Literal, Optional

import pydantic
from pydantic import BaseModel, Field, conint

PROTOCOL_VERSION = 1
PYDANTIC_V2 = pydantic.VERSION.startswith("2.")

HEX_DIGITS = frozenset("0123456789abcdef")

# Integers on the wire are integers: no 1.5 read as 1, no "1", no true (both pydantic lines agree on these).
GenerationNumber = conint(strict=True, ge=1)
SequenceNumber = conint(strict=True, ge=0)
PositiveInteger = conint(strict=True, gt=0)


class SessionState(str, enum.Enum):
    OPENING = "opening"
    RUNNING = "running"
    PAUSED = "paused"
    ENDED = "ended"
    FAILED = "failed"
    STOPPED = "stopped"


if PYDANTIC_V2:
    from pydantic import ConfigDict, model_validator

    class WireModel(BaseModel):
        model_config = ConfigDict(extra="forbid", allow_inf_nan=False)

        @model_validator(mode="after")
        def check_cross_field_rules(self):  # noqa: N805 - pydantic's signature
            type(self).check_fields(dict(self.__dict__))
            return self

        @classmethod
        def check_fields(cls, values: Dict[str, Any]) -> None:
            """Rules between fields; raise ValueError with the message the caller sees."""

        def as_dict(self) -> Dict[str, Any]:
            return self.model_dump(mode="json")

else:
    from pydantic import root_validator

    class WireModel(BaseModel):  # type: ignore[no-redef]
        class Config:
            extra = "forbid"
            allow_inf_nan = False

        @root_validator(skip_on_failure=True)
        def check_cross_field_rules(cls, values):  # noqa: N805 - pydantic's signature
            cls.check_fields(values)
            return values

        @classmethod
        def check_fields(cls, values: Dict[str, Any]) -> None:
            """Rules between fields; raise ValueError with the message the caller sees."""

        def as_dict(self) -> Dict[str, Any]:
            import json

            return json.loads(self.json())


def _finite(value: Optional[float], name: str) -> None:
    # Both pydantic lines already refuse these with the config above; a model built with
    # construct() or by a future config change must still not carry them.
    if value is not None and isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number")


def _basename(name: str) -> None:
    if not name or name in (".", "..") or "/" in name or "\\" in name or os.path.basename(name) != name:
        raise ValueError("segment filename must be a basename")


class SessionGraph(WireModel):
    kind: Literal["manager_snapshot"]
    revision: conint(strict=True, ge=1)  # type: ignore[valid-type]
    snapshot_path: str = Field(..., min_length=1)
    snapshot_sha256: str = Field(..., min_length=64, max_length=64)

    @classmethod
    def check_fields(cls, values: Dict[str, Any]) -> None:
        digest = values.get("snapshot_sha256") or ""
        if len(digest) != 64 or not set(digest) <= HEX_DIGITS:
            raise ValueError("snapshot_sha256 must be 64 lowercase hexadecimal digits")


class OpenSessionRequest(WireModel):
    protocol_version: Literal[1]
    generation: GenerationNumber
    file_path: str = Field(..., min_length=1)
    start_position: float = Field(0.0, ge=0)
    graph: SessionGraph
    max_buffer_bytes: PositiveInteger = 134217728
    max_buffer_duration: float = Field(30.0, gt=0)


class OpenSessionResponse(WireModel):
    protocol_version: Literal[1] = PROTOCOL_VERSION
    session_id: str
    generation: GenerationNumber
    state: SessionState


class GenerationCommand(WireModel):
    protocol_version: Literal[1]
    generation: GenerationNumber


class SegmentAcknowledgement(WireModel):
    protocol_version: Literal[1]
    generation: GenerationNumber
    sequence: SequenceNumber


class SeekSessionRequest(WireModel):
    protocol_version: Literal[1]
    expected_generation: GenerationNumber
    generation: GenerationNumber
    position: float = Field(..., ge=0)

    @classmethod
    def check_fields(cls, values: Dict[str, Any]) -> None:
        if values["generation"] <= values["expected_generation"]:
            raise ValueError("seek generation must increase")


class SessionStatusResponse(WireModel):
    protocol_version: Literal[1] = PROTOCOL_VERSION
    session_id: str
    generation: GenerationNumber
    state: SessionState
    buffered_bytes: int = Field(..., ge=0)
    buffered_duration: float = Field(..., ge=0)
    latest_event_sequence: SequenceNumber


class SessionMetadata(WireModel):
    source_duration: float = Field(..., gt=0)
    width: int = Field(..., gt=0)
    height: int = Field(..., gt=0)
    source_fps: float = Field(..., gt=0)
    output_fps: float = Field(..., gt=0)
    mime_type: str = Field(..., min_length=1)
    initial_source_position: float = Field(..., ge=0)
    max_av_drift_ms: float = Field(50.0, ge=0)
    seekable: bool = True

    @classmethod
    def check_fields(cls, values: Dict[str, Any]) -> None:
        if values["initial_source_position"] > values["source_duration"]:
            raise ValueError("initial position exceeds source duration")


class InitSegmentDescriptor(WireModel):
    generation: GenerationNumber
    byte_length: PositiveInteger
    filename: str

    @classmethod
    def check_fields(cls, values: Dict[str, Any]) -> None:
        _basename(values["filename"])


class SegmentDescriptor(WireModel):
    generation: GenerationNumber
    sequence: SequenceNumber
    source_start: float = Field(..., ge=0)
    duration: float = Field(..., gt=0)
    byte_length: PositiveInteger
    filename: str
    independent: bool
    av_drift_ms: float = 0.0

    @classmethod
    def check_fields(cls, values: Dict[str, Any]) -> None:
        _basename(values["filename"])
        _finite(values.get("av_drift_ms"), "av_drift_ms")


EVENT_PAYLOADS: Dict[str, frozenset] = {
    "metadata": frozenset({"metadata"}),
    "init_ready": frozenset({"init_segment"}),
    "segment_ready": frozenset({"segment"}),
    "buffer_state": frozenset({"buffered_bytes", "buffered_duration"}),
    "paused": frozenset(),
    "resumed": frozenset(),
    "ended": frozenset(),
    "stopped": frozenset(),
    "terminal_error": frozenset({"error_code", "message", "last_safe_position"}),
}
PAYLOAD_FIELDS = (
    "metadata",
    "init_segment",
    "segment",
    "buffered_bytes",
    "buffered_duration",
    "error_code",
    "message",
    "last_safe_position",
)


class SessionEvent(WireModel):
    protocol_version: Literal[1] = PROTOCOL_VERSION
    event_sequence: SequenceNumber
    session_id: str
    generation: GenerationNumber
    type: str
    metadata: Optional[SessionMetadata] = None
    init_segment: Optional[InitSegmentDescriptor] = None
    segment: Optional[SegmentDescriptor] = None
    buffered_bytes: Optional[int] = Field(None, ge=0)
    buffered_duration: Optional[float] = Field(None, ge=0)
    error_code: Optional[str] = None
    message: Optional[str] = None
    last_safe_position: Optional[float] = Field(None, ge=0)

    @classmethod
    def check_fields(cls, values: Dict[str, Any]) -> None:
        kind = values["type"]
        if kind not in EVENT_PAYLOADS:
            raise ValueError(f"unknown event type: {kind}")
        carried = EVENT_PAYLOADS[kind]
        for name in PAYLOAD_FIELDS:
            present = values.get(name) is not None
            if name in carried and not present:
                raise ValueError(f"{kind} event requires {name}")
            if name not in carried and present:
                raise ValueError(f"{kind} event does not carry {name}")


class EventBatchResponse(WireModel):
    protocol_version: Literal[1] = PROTOCOL_VERSION
    events: List[SessionEvent]
    next_cursor: int = Field(..., ge=-1)

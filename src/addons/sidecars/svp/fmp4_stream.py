"""Reading fragmented MP4 as the encoder writes it: boxes, the init segment, fragments and their timing."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import BinaryIO, Iterator, List, Optional

MAX_BOX_SIZE = 256 * 1024 * 1024


class Mp4FormatError(ValueError):
    """The byte stream is not the fragmented MP4 the reader expects."""


@dataclass
class Mp4Box:
    type: str
    data: bytes  # the whole box, header included
    header_size: int

    @property
    def payload(self) -> bytes:
        return self.data[self.header_size:]


@dataclass
class Mp4Fragment:
    boxes: List[Mp4Box] = field(default_factory=list)

    @property
    def data(self) -> bytes:
        return b"".join(box.data for box in self.boxes)

    @property
    def moof(self) -> Mp4Box:
        return self.boxes[0]


@dataclass
class Mp4InitSegment:
    boxes: List[Mp4Box]

    @property
    def data(self) -> bytes:
        return b"".join(box.data for box in self.boxes)


@dataclass
class VideoTrack:
    track_id: int
    timescale: int
    codec: str


def _read_exact(stream: BinaryIO, count: int) -> bytes:
    # Pipes hand out short reads; keep reading until the count or the end.
    chunks = []
    remaining = count
    while remaining > 0:
        chunk = stream.read(remaining)
        if not chunk:
            break
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def read_box(stream: BinaryIO) -> Optional[Mp4Box]:
    """One box from the stream, or None at a clean end of the stream."""
    header = _read_exact(stream, 8)
    if not header:
        return None
    if len(header) < 8:
        raise Mp4FormatError("truncated MP4 box header")
    size, raw_type = struct.unpack(">I4s", header)
    box_type = raw_type.decode("latin-1")
    header_size = 8
    if size == 1:
        extended = _read_exact(stream, 8)
        if len(extended) < 8:
            raise Mp4FormatError("truncated extended MP4 box header")
        header += extended
        size = struct.unpack(">Q", extended)[0]
        header_size = 16
    elif size == 0:
        # Runs to the end of the stream, still bounded like every other box.
        body = _read_exact(stream, MAX_BOX_SIZE - header_size + 1)
        if len(body) + header_size > MAX_BOX_SIZE:
            raise Mp4FormatError(f"invalid MP4 box size: {len(body) + header_size}")
        return Mp4Box(box_type, header + body, header_size)
    if size < header_size or size > MAX_BOX_SIZE:
        raise Mp4FormatError(f"invalid MP4 box size: {size}")
    body = _read_exact(stream, size - header_size)
    if len(body) < size - header_size:
        raise Mp4FormatError(f"truncated MP4 {box_type} box")
    return Mp4Box(box_type, header + body, header_size)


def iter_fragmented_mp4(stream: BinaryIO) -> Iterator[object]:
    """Yields the Mp4InitSegment first, then each Mp4Fragment as soon as the next one begins."""
    init_boxes: List[Mp4Box] = []
    fragment: Optional[Mp4Fragment] = None
    init_sent = False
    while True:
        box = read_box(stream)
        if box is None or box.type == "mfra":
            break
        if box.type == "moof":
            if not init_sent:
                if not init_boxes:
                    raise Mp4FormatError("fragmented MP4 has no initialization segment")
                yield Mp4InitSegment(init_boxes)
                init_sent = True
            if fragment is not None:
                yield fragment
            fragment = Mp4Fragment([box])
        elif fragment is not None:
            fragment.boxes.append(box)
        else:
            init_boxes.append(box)
    if not init_sent:
        if not init_boxes:
            raise Mp4FormatError("fragmented MP4 has no initialization segment")
        yield Mp4InitSegment(init_boxes)
    if fragment is not None:
        yield fragment


def iter_child_boxes(payload: bytes) -> Iterator[Mp4Box]:
    """The boxes nested in a container's payload; a malformed child ends the walk with an error."""
    offset = 0
    end = len(payload)
    while offset + 8 <= end:
        size, raw_type = struct.unpack_from(">I4s", payload, offset)
        header_size = 8
        if size == 1:
            if offset + 16 > end:
                raise Mp4FormatError("truncated extended MP4 box header")
            size = struct.unpack_from(">Q", payload, offset + 8)[0]
            header_size = 16
        elif size == 0:
            size = end - offset
        box_type = raw_type.decode("latin-1")
        if size < header_size:
            raise Mp4FormatError(f"invalid MP4 box size: {size}")
        if offset + size > end:
            raise Mp4FormatError(f"truncated MP4 {box_type} box")
        yield Mp4Box(box_type, payload[offset:offset + size], header_size)
        offset += size


def _child(payload: bytes, box_type: str) -> Optional[Mp4Box]:
    for box in iter_child_boxes(payload):
        if box.type == box_type:
            return box
    return None


def _find_descendant(payload: bytes, box_type: str) -> Optional[Mp4Box]:
    # The sample entry (avc1) carries 78 bytes of fields before its children, so the AVC configuration
    # is found by its type where it sits rather than by walking every container.
    index = payload.find(box_type.encode("latin-1"))
    if index < 4:
        return None
    start = index - 4
    size = struct.unpack_from(">I", payload, start)[0]
    if size < 8 or start + size > len(payload):
        return None
    return Mp4Box(box_type, payload[start:start + size], 8)


def _versioned_u32(payload: bytes, what: str) -> int:
    if not payload:
        raise Mp4FormatError(f"truncated MP4 {what} box")
    offset = 20 if payload[0] == 1 else 12
    if len(payload) < offset + 4:
        raise Mp4FormatError(f"truncated MP4 {what} box")
    return struct.unpack_from(">I", payload, offset)[0]


def parse_video_track(init_segment: Mp4InitSegment) -> VideoTrack:
    moov = next((box for box in init_segment.boxes if box.type == "moov"), None)
    if moov is None:
        raise Mp4FormatError("initialization segment has no moov box")
    for trak in iter_child_boxes(moov.payload):
        if trak.type != "trak":
            continue
        mdia = _child(trak.payload, "mdia")
        if mdia is None:
            continue
        hdlr = _child(mdia.payload, "hdlr")
        if hdlr is None or hdlr.payload[8:12] != b"vide":
            continue
        tkhd = _child(trak.payload, "tkhd")
        mdhd = _child(mdia.payload, "mdhd")
        if tkhd is None or mdhd is None:
            raise Mp4FormatError("initialization segment has no video track")
        track_id = _versioned_u32(tkhd.payload, "tkhd")
        timescale = _versioned_u32(mdhd.payload, "mdhd")
        if timescale <= 0:
            raise Mp4FormatError("video track has an invalid timescale")
        avcc = _find_descendant(mdia.payload, "avcC")
        if avcc is None or len(avcc.payload) < 4:
            raise Mp4FormatError("initialization segment has no AVC configuration")
        profile, compatibility, level = avcc.payload[1], avcc.payload[2], avcc.payload[3]
        return VideoTrack(track_id, timescale, f"avc1.{profile:02x}{compatibility:02x}{level:02x}")
    raise Mp4FormatError("initialization segment has no video track")


def find_fragment_decode_time(fragment: Mp4Fragment, track_id: int) -> int:
    for traf in iter_child_boxes(fragment.moof.payload):
        if traf.type != "traf":
            continue
        tfhd = _child(traf.payload, "tfhd")
        if tfhd is None or len(tfhd.payload) < 8:
            continue
        if struct.unpack_from(">I", tfhd.payload, 4)[0] != track_id:
            continue
        tfdt = _child(traf.payload, "tfdt")
        if tfdt is None or not tfdt.payload:
            break
        if tfdt.payload[0] == 1:
            if len(tfdt.payload) >= 12:
                return struct.unpack_from(">Q", tfdt.payload, 4)[0]
        elif len(tfdt.payload) >= 8:
            return struct.unpack_from(">I", tfdt.payload, 4)[0]
        break
    raise Mp4FormatError("fragment has no decode time for the video track")

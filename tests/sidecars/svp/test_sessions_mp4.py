"""Reading the encoder's fragmented MP4: single boxes, the init/fragment split and the video track's timing."""

import struct

import pytest

import fmp4_stream
from fmp4_stream import (
    MAX_BOX_SIZE,
    Mp4Fragment,
    Mp4FormatError,
    Mp4InitSegment,
    find_fragment_decode_time,
    iter_fragmented_mp4,
    parse_video_track,
    read_box,
)
from sessions_helpers import box, fragmented_mp4, stream


@pytest.mark.parametrize(
    "data, kind, length",
    [
        (box(b"free", b"abcd"), "free", 12),
        (struct.pack(">I4sQ", 1, b"mdat", 20) + b"wxyz", "mdat", 20),  # 64-bit size
        (struct.pack(">I4s", 0, b"mdat") + b"to the end", "mdat", 18),  # runs to the end
        (box(b"moov"), "moov", 8),
    ],
)
def test_box_sizes_are_read(data, kind, length):
    read = read_box(stream(data))
    assert read.type == kind
    assert len(read.data) == length
    assert read.payload == data[read.header_size:length]


@pytest.mark.parametrize(
    "data, message",
    [
        (struct.pack(">I4s", 7, b"free"), "invalid MP4 box size: 7"),
        (struct.pack(">I4sQ", 1, b"mdat", 15), "invalid MP4 box size: 15"),
        (struct.pack(">I4sQ", 1, b"mdat", MAX_BOX_SIZE + 1), f"invalid MP4 box size: {MAX_BOX_SIZE + 1}"),
        (struct.pack(">I4s", 0xFFFFFFFF, b"mdat"), "invalid MP4 box size: 4294967295"),
        (b"\x00\x00\x00", "truncated MP4 box header"),
        (struct.pack(">I4s", 1, b"mdat") + b"\x00\x00", "truncated extended MP4 box header"),
        (struct.pack(">I4s", 16, b"moov") + b"abc", "truncated MP4 moov box"),
    ],
)
def test_bad_boxes_are_refused(data, message):
    with pytest.raises(Mp4FormatError) as caught:
        read_box(stream(data))
    assert str(caught.value) == message


def test_a_box_running_to_the_end_is_still_bounded(monkeypatch):
    monkeypatch.setattr(fmp4_stream, "MAX_BOX_SIZE", 64)
    with pytest.raises(Mp4FormatError, match="invalid MP4 box size: 65"):
        read_box(stream(struct.pack(">I4s", 0, b"mdat") + bytes(57)))
    assert len(read_box(stream(struct.pack(">I4s", 0, b"mdat") + bytes(56))).data) == 64


def test_clean_end_of_stream_reads_no_box():
    assert read_box(stream(b"")) is None


def test_boxes_before_the_first_moof_form_the_init_segment_and_mfra_ends_reading():
    data = (box(b"ftyp", b"isom") + box(b"moov", b"m") + box(b"moof", b"1") + box(b"mdat", b"a")
            + box(b"moof", b"2") + box(b"mdat", b"b") + box(b"mdat", b"c") + box(b"mfra") + box(b"moof", b"3"))
    units = list(iter_fragmented_mp4(stream(data)))
    assert isinstance(units[0], Mp4InitSegment)
    assert [b.type for b in units[0].boxes] == ["ftyp", "moov"]
    assert [[b.type for b in p.boxes] for p in units[1:]] == [["moof", "mdat"], ["moof", "mdat", "mdat"]]
    assert all(isinstance(p, Mp4Fragment) for p in units[1:])
    assert units[2].data == box(b"moof", b"2") + box(b"mdat", b"b") + box(b"mdat", b"c")


@pytest.mark.parametrize("data", [box(b"moof") + box(b"mdat"), b""])
def test_no_init_segment_is_an_error(data):
    with pytest.raises(Mp4FormatError, match="fragmented MP4 has no initialization segment"):
        list(iter_fragmented_mp4(stream(data)))


def test_truncated_stream_fails_after_the_complete_units():
    data = box(b"ftyp") + box(b"moov") + box(b"moof") + struct.pack(">I4s", 100, b"mdat") + b"short"
    units = iter_fragmented_mp4(stream(data))
    assert isinstance(next(units), Mp4InitSegment)
    with pytest.raises(Mp4FormatError, match="truncated MP4 mdat box"):
        next(units)


@pytest.fixture(scope="module")
def encoded():
    return fragmented_mp4(seconds=3.0, fps=30)


def test_real_encoder_output_splits_into_one_second_fragments(encoded):
    units = list(iter_fragmented_mp4(stream(encoded)))
    init, fragments = units[0], units[1:]
    joined = b"".join([init.data] + [f.data for f in fragments])
    assert encoded.startswith(joined)
    assert encoded[len(joined) + 4:len(joined) + 8] == b"mfra"  # the random-access index ends the reading
    track = parse_video_track(init)
    assert track.codec.startswith("avc1.") and len(track.codec) == 11
    assert track.codec == track.codec.lower()
    assert track.timescale > 0
    times = [find_fragment_decode_time(f, track.track_id) / track.timescale for f in fragments]
    assert times == pytest.approx([0.0, 1.0, 2.0], abs=0.05)


def test_video_track_is_found_beside_audio():
    data = fragmented_mp4(seconds=2.0, fps=25, audio=True)
    units = list(iter_fragmented_mp4(stream(data)))
    track = parse_video_track(units[0])
    assert track.codec.startswith("avc1.")
    assert find_fragment_decode_time(units[1], track.track_id) == 0
    assert find_fragment_decode_time(units[2], track.track_id) / track.timescale == pytest.approx(1.0, abs=0.05)


def test_fragment_of_another_track_has_no_decode_time(encoded):
    units = list(iter_fragmented_mp4(stream(encoded)))
    track = parse_video_track(units[0])
    with pytest.raises(Mp4FormatError, match="fragment has no decode time for the video track"):
        find_fragment_decode_time(units[1], track.track_id + 7)


def _hdlr(kind: bytes) -> bytes:
    return box(b"hdlr", bytes(8) + kind + bytes(12))


def _versioned(kind: bytes, version: int, value: int) -> bytes:
    offset = 20 if version == 1 else 12
    payload = bytearray(offset + 8)
    payload[0] = version
    struct.pack_into(">I", payload, offset, value)
    return box(kind, bytes(payload))


def _init(*moov_children: bytes) -> Mp4InitSegment:
    return next(iter_fragmented_mp4(stream(box(b"ftyp") + box(b"moov", b"".join(moov_children)))))


def _video_trak(version=0, timescale=90000, track_id=3, avcc=True, handler=b"vide"):
    avc = box(b"avcC", bytes([1, 0x64, 0x00, 0x34, 0xFF])) if avcc else b""
    stbl = box(b"minf", box(b"stbl", box(b"stsd", bytes(8) + box(b"avc1", bytes(78) + avc))))
    mdia = box(b"mdia", _versioned(b"mdhd", version, timescale) + _hdlr(handler) + stbl)
    return box(b"trak", _versioned(b"tkhd", version, track_id) + mdia)


@pytest.mark.parametrize("version", [0, 1])
def test_track_fields_are_read_for_both_header_versions(version):
    track = parse_video_track(_init(_video_trak(version=version, timescale=12800, track_id=5)))
    assert (track.track_id, track.timescale, track.codec) == (5, 12800, "avc1.640034")


def test_first_video_track_wins_over_audio():
    audio = _video_trak(track_id=1, handler=b"soun")
    assert parse_video_track(_init(audio, _video_trak(track_id=2))).track_id == 2


@pytest.mark.parametrize(
    "init, message",
    [
        (next(iter_fragmented_mp4(stream(box(b"ftyp")))), "initialization segment has no moov box"),
        (_init(_video_trak(handler=b"soun")), "initialization segment has no video track"),
        (_init(_video_trak(timescale=0)), "video track has an invalid timescale"),
        (_init(_video_trak(avcc=False)), "initialization segment has no AVC configuration"),
    ],
)
def test_unusable_init_segments(init, message):
    with pytest.raises(Mp4FormatError) as caught:
        parse_video_track(init)
    assert str(caught.value) == message


@pytest.mark.parametrize("version, size", [(0, 4), (1, 8)])
def test_decode_time_of_both_versions(version, size):
    value = 123456
    tfdt = box(b"tfdt", bytes([version, 0, 0, 0]) + value.to_bytes(size, "big"))
    traf = box(b"traf", box(b"tfhd", bytes(4) + (9).to_bytes(4, "big")) + tfdt)
    fragment = list(iter_fragmented_mp4(stream(box(b"moov") + box(b"moof", box(b"mfhd", bytes(8)) + traf))))[1]
    assert find_fragment_decode_time(fragment, 9) == value

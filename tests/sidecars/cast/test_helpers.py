"""The sidecar's pure rules: content types, titles, DIDL-Lite, seek times, volume and SSDP answers."""

from __future__ import annotations

import xml.etree.ElementTree as ET

import pytest

import app as cast_app


@pytest.mark.parametrize("url, expected", [
    ("http://192.0.2.1:8790/a/x.mp4", "video/mp4"),
    ("http://192.0.2.1/a/x.M4V", "video/mp4"),
    ("http://192.0.2.1/a/x.webm", "video/webm"),
    ("http://192.0.2.1/a/x.mkv", "video/x-matroska"),
    ("http://192.0.2.1/a/x.MKV", "video/x-matroska"),
    ("http://192.0.2.1/a/x.avi", "video/x-msvideo"),
    ("http://192.0.2.1/a/x.mov", "video/quicktime"),
    ("http://192.0.2.1/a/x.ts", "video/mp2t"),
    ("http://192.0.2.1/a/song.MP3", "audio/mpeg"),
    ("http://192.0.2.1/a/song.flac", "audio/flac"),
    ("http://192.0.2.1/a/song.wav", "audio/wav"),
    ("http://192.0.2.1/a/song.ogg", "audio/ogg"),
    ("http://192.0.2.1/a/p.jpg", "image/jpeg"),
    ("http://192.0.2.1/a/p.JPEG", "image/jpeg"),
    ("http://192.0.2.1/a/p.png", "image/png"),
    ("http://192.0.2.1/a/p.gif", "image/gif"),
    ("http://192.0.2.1/a/p.webp", "image/webp"),
    ("http://192.0.2.1/hls/index.m3u8", "video/mp4"),
    ("http://192.0.2.1/stream/12", "video/mp4"),
    ("http://192.0.2.1/a.mkv/stream", "video/mp4"),          # only the last segment counts
    ("http://192.0.2.1/a/x.tar.mp3", "audio/mpeg"),          # the last dot-suffix
    ("http://192.0.2.1/a/x.mkv?download=1.mp3#t.avi", "video/x-matroska"),  # query and fragment ignored
])
def test_content_type_from_the_url_path(url, expected):
    assert cast_app.guess_content_type(url) == expected


@pytest.mark.parametrize("title, image_id, expected", [
    ("Holiday", None, "Holiday"),
    ("Holiday", 42, "Holiday"),
    ("", 42, "QuillMarsh #42"),
    (None, 42, "QuillMarsh #42"),
    (None, 0, "QuillMarsh Cast"),
    (None, None, "QuillMarsh Cast"),
    ("", None, "QuillMarsh Cast"),
])
def test_titles(title, image_id, expected):
    assert cast_app.choose_title(title, image_id) == expected


def test_didl_lite_is_one_escaped_line_with_the_namespaces_and_order_receivers_expect():
    text = cast_app.didl_lite("Rock & Roll", "http://192.0.2.1:8790/a/x.MKV?a=1&b=<2>", "video/x-matroska")
    assert "\n" not in text and not text.startswith("<?xml") and "> <" not in text
    assert "<dc:title>Rock &amp; Roll</dc:title>" in text
    assert 'protocolInfo="http-get:*:video/x-matroska:*"' in text
    assert ">http://192.0.2.1:8790/a/x.MKV?a=1&amp;b=&lt;2&gt;</res>" in text
    root = ET.fromstring(text)
    didl = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
    assert root.tag == didl + "DIDL-Lite"
    (item,) = list(root)
    assert item.tag == didl + "item"
    assert item.attrib == {"id": "0", "parentID": "-1", "restricted": "1"}
    assert [child.tag for child in item] == ["{http://purl.org/dc/elements/1.1/}title",
                                             "{urn:schemas-upnp-org:metadata-1-0/upnp/}class", didl + "res"]
    assert item[0].text == "Rock & Roll"
    assert item[1].text == "object.item.videoItem"
    assert item[2].text == "http://192.0.2.1:8790/a/x.MKV?a=1&b=<2>"


def test_didl_lite_with_subtitles_adds_a_second_resource():
    text = cast_app.didl_lite("It's \"quoted\"", "http://h/v.mp4", "video/mp4", "http://h/s.vtt?x='1'")
    assert "<dc:title>It&apos;s &quot;quoted&quot;</dc:title>" in text
    item = ET.fromstring(text)[0]
    resources = item[2:]
    assert [r.attrib["protocolInfo"] for r in resources] == ["http-get:*:video/mp4:*", "http-get:*:text/vtt:*"]
    assert resources[1].text == "http://h/s.vtt?x='1'"


def test_escaping_replaces_the_ampersand_first():
    assert cast_app.xml_escape("&lt;&<>\"'") == "&amp;lt;&amp;&lt;&gt;&quot;&apos;"


@pytest.mark.parametrize("seconds, target", [
    (3725.9, "01:02:05"), (0, "00:00:00"), (59.999, "00:00:59"), (36000, "10:00:00"), (-4, "00:00:00"),
])
def test_seek_targets_are_whole_seconds(seconds, target):
    assert cast_app.seek_target(seconds) == target


@pytest.mark.parametrize("value, level", [(1.5, 1.0), (-0.2, 0.0), (0.25, 0.25), (1, 1.0)])
def test_volume_is_clamped(value, level):
    assert cast_app.clamp_volume(value) == level


@pytest.mark.parametrize("text, seconds", [
    ("01:02:05", 3725), ("1:02:05.500", 3725.5), ("0:00:00", 0), ("NOT_IMPLEMENTED", 0), (None, 0),
])
def test_upnp_clock_values(text, seconds):
    assert cast_app.parse_clock(text) == seconds


@pytest.mark.parametrize("server, model", [
    ("Linux/5.10 UPnP/1.0 DLNADOC/1.50 Renderer/2.0", "Renderer/2.0"),
    ("Linux/5.10 Renderer/2.0 upnp/1.0 dlnadoc/1.50", "Renderer/2.0"),
    ("UPnP/1.0 DLNADOC/1.50", "DLNA Renderer"),
    ("", "DLNA Renderer"),
    (None, "DLNA Renderer"),
])
def test_model_from_the_server_header(server, model):
    assert cast_app.renderer_model(server) == model


def test_an_ssdp_answer_becomes_a_record_and_repeats_are_ignored():
    seen: set = set()
    headers = {"LOCATION": "http://192.0.2.20:1400/desc.xml",
               "USN": "uuid:abc::urn:schemas-upnp-org:device:MediaRenderer:1",
               "SERVER": "Linux/5.10 UPnP/1.0 DLNADOC/1.50 Renderer/2.0",
               "ST": "urn:schemas-upnp-org:device:MediaRenderer:1"}
    assert cast_app.renderer_record(headers, seen) == {
        "id": "dlna-uuid:abc", "name": "Linux/5.10 UPnP/1.0 DLNADOC/1.50 Renderer/2.0", "type": "dlna",
        "model": "Renderer/2.0", "ip": "192.0.2.20", "port": 1400, "location": "http://192.0.2.20:1400/desc.xml"}
    again = dict(headers, USN="uuid:abc::urn:schemas-upnp-org:service:AVTransport:1")
    assert cast_app.renderer_record(again, seen) is None


@pytest.mark.parametrize("headers, expected", [
    ({"location": "http://192.0.2.5/d.xml", "usn": "uuid:x", "_FRIENDLY_NAME": "Den"},
     {"id": "dlna-uuid:x", "name": "Den", "port": 80, "model": "DLNA Renderer"}),
    ({"Location": "http://192.0.2.5:8080/d.xml", "Usn": "uuid:y::x"},
     {"id": "dlna-uuid:y", "name": "DLNA Renderer (192.0.2.5)", "port": 8080}),
    ({"USN": "uuid:z"}, None),                                       # no LOCATION
    ({"LOCATION": "http://192.0.2.5/d.xml", "USN": "::urn:x"}, None),  # empty device id
    ({"LOCATION": "http://192.0.2.5/d.xml"}, None),                  # no USN at all
])
def test_ssdp_answer_variants(headers, expected):
    record = cast_app.renderer_record(headers, set())
    if expected is None:
        assert record is None
    else:
        assert {key: record[key] for key in expected} == expected

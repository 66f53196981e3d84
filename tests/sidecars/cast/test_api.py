"""The sidecar's HTTP interface on the receiver stand-ins, through FastAPI's test client."""

from __future__ import annotations

import sys

import pytest

import app as cast_app
import async_upnp_client
import pychromecast
from conftest import CHROMECAST_UUID, actions, cast_calls

DLNA_ID = "dlna-uuid:abc"
CAST_ID = f"chromecast-{CHROMECAST_UUID}"


def start_dlna(client, **body):
    answer = client.post("/play", json={"device_id": DLNA_ID, "media_url": "http://192.0.2.1:8790/a/x.MKV",
                                        **body})
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_health_reports_both_kinds(client):
    assert client.get("/health").json() == {"status": "ok", "chromecast": True, "dlna": True}


@pytest.mark.parametrize("hidden, expected", [
    ("pychromecast", {"chromecast": False, "dlna": True}),
    ("async_upnp_client", {"chromecast": True, "dlna": False}),
    ("async_upnp_client.search", {"chromecast": True, "dlna": False}),
])
def test_health_without_a_package(client, monkeypatch, hidden, expected):
    monkeypatch.setitem(sys.modules, hidden, None)
    assert client.get("/health").json() == {"status": "ok", **expected}


def test_dlna_renderer_end_to_end(client):
    listed = client.post("/devices/refresh").json()["devices"]
    assert [device["type"] for device in listed] == ["chromecast", "dlna"]
    assert listed[0] == {"id": CAST_ID, "name": "Living Room", "type": "chromecast", "model": "Chromecast Ultra",
                         "ip": "192.0.2.10", "port": 8009, "location": ""}
    assert listed[1] == {"id": DLNA_ID, "name": "Hall TV", "type": "dlna", "model": "Renderer/2.0",
                         "ip": "192.0.2.20", "port": 1400,
                         "location": "http://192.0.2.20:1400/xml/device_description.xml"}
    assert list(listed[1]) == ["id", "name", "type", "model", "ip", "port", "location"]
    (search,) = [call for call in async_upnp_client.CALLS if call["call"] == "async_search"]
    assert search["search_target"] == "urn:schemas-upnp-org:device:MediaRenderer:1" and search["timeout"] == 5
    (discovery,) = cast_calls("discover_chromecasts")
    assert discovery["timeout"] == 10 and cast_calls("stop_discovery")

    answer = start_dlna(client, title="Rock & Roll")
    assert answer == {"success": True, "device_id": DLNA_ID, "device_name": "Hall TV", "device_type": "dlna",
                      "device_host": "192.0.2.20", "media_url": "http://192.0.2.1:8790/a/x.MKV"}
    (transport,) = actions("SetAVTransportURI")
    meta = transport["arguments"]["CurrentURIMetaData"]
    assert transport["arguments"]["CurrentURI"] == "http://192.0.2.1:8790/a/x.MKV"
    assert "\n" not in meta and "<dc:title>Rock &amp; Roll</dc:title>" in meta
    assert 'protocolInfo="http-get:*:video/x-matroska:*"' in meta
    assert [call["action"] for call in actions()][-2:] == ["SetAVTransportURI", "Play"]

    seek = client.post("/control", json={"action": "seek", "value": 3725.9})
    assert seek.status_code == 200
    assert actions("Seek")[-1]["arguments"] == {"InstanceID": 0, "Unit": "REL_TIME", "Target": "01:02:05"}
    assert seek.json() == {"state": "playing", "current_time": 3725.0, "duration": 5400.0, "volume": 0.1,
                           "title": "Rock & Roll"}

    volume = client.post("/control", json={"action": "volume", "value": 1.5})
    assert actions("SetVolume")[-1]["arguments"] == {"InstanceID": 0, "Channel": "Master", "DesiredVolume": 100}
    assert actions("SetVolume")[-1]["level"] == 1.0
    assert volume.json()["volume"] == 1.0

    paused = client.post("/control", json={"action": "pause"}).json()
    assert paused["state"] == "paused"
    assert client.post("/control", json={"action": "play"}).json()["state"] == "playing"

    rewind = client.post("/control", json={"action": "rewind"})
    assert (rewind.status_code, rewind.json()) == (400, {"detail": "Unknown action: rewind"})

    status = client.get("/status").json()
    assert status == {"status": "playing", "active": True, "position": 3725.0, "current_time": 3725.0,
                      "duration": 5400.0, "volume": 1.0, "title": "Rock & Roll", "device_id": DLNA_ID,
                      "device_name": "Hall TV"}

    assert client.post("/stop").json() == {"success": True, "status": "idle"}
    assert actions()[-1]["action"] == "Stop"
    assert client.get("/status").json() == {"status": "idle", "active": False, "current_time": 0, "duration": 0,
                                            "volume": 0, "title": None, "device_id": None, "device_name": None}
    after = client.post("/control", json={"action": "pause"})
    assert (after.status_code, after.json()) == (409, {"detail": "No active cast session"})


def test_dlna_with_subtitles_sends_a_second_resource(client):
    start_dlna(client, subtitle_url="http://192.0.2.1:8790/s.vtt", content_type="video/mp4")
    meta = actions("SetAVTransportURI")[0]["arguments"]["CurrentURIMetaData"]
    assert 'protocolInfo="http-get:*:video/mp4:*"' in meta
    assert '<res protocolInfo="http-get:*:text/vtt:*">http://192.0.2.1:8790/s.vtt</res></item>' in meta


@pytest.mark.parametrize("body, title, content_type", [
    ({"media_url": "http://192.0.2.1/m/song.MP3", "title": "Song"}, "Song", "audio/mpeg"),
    ({"media_url": "http://192.0.2.1/hls/index.m3u8"}, "QuillMarsh Cast", "video/mp4"),
    ({"media_url": "http://192.0.2.1/a/x.mkv", "image_id": 42}, "QuillMarsh #42", "video/x-matroska"),
    ({"media_url": "http://192.0.2.1/a/x.mkv", "content_type": "video/webm"}, "QuillMarsh Cast", "video/webm"),
])
def test_google_cast_play_loads_the_media(client, body, title, content_type):
    answer = client.post("/play", json={"device_id": CAST_ID, **body})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"success": True, "device_id": CAST_ID, "device_name": "Living Room",
                             "device_type": "chromecast", "device_host": "192.0.2.10",
                             "media_url": body["media_url"]}
    (connect,) = cast_calls("get_chromecast_from_host")
    assert connect == {"call": "get_chromecast_from_host", "host": "192.0.2.10", "port": 8009,
                       "uuid": CHROMECAST_UUID, "model_name": None, "friendly_name": "Living Room", "tries": 2,
                       "timeout": 10}
    assert cast_calls("wait")[0]["timeout"] == 10
    (load,) = cast_calls("play_media")
    assert (load["url"], load["content_type"], load["title"]) == (body["media_url"], content_type, title)
    assert load["autoplay"] is True and load["stream_type"] == "BUFFERED" and load["subtitles"] is None
    assert cast_calls("block_until_active")[0]["timeout"] == 30
    assert not cast_calls("enable_subtitle")


def test_google_cast_session_controls(client):
    answer = client.post("/play", json={"device_id": CAST_ID, "media_url": "http://192.0.2.1/a/x.mp4",
                                        "subtitle_url": "http://192.0.2.1/a/x.vtt"})
    assert answer.status_code == 200
    (load,) = cast_calls("play_media")
    assert (load["subtitles"], load["subtitles_lang"], load["subtitles_mime"]) == \
        ("http://192.0.2.1/a/x.vtt", "en-US", "text/vtt")
    assert cast_calls("enable_subtitle")[0]["track_id"] == 1

    assert client.post("/control", json={"action": "pause"}).json()["state"] == "paused"
    assert client.post("/control", json={"action": "resume"}).json()["state"] == "playing"
    seek = client.post("/control", json={"action": "seek", "value": 61.5}).json()
    assert cast_calls("seek")[0]["position"] == 61.5 and seek["current_time"] == 61.5
    volume = client.post("/control", json={"action": "volume", "value": -3}).json()
    assert cast_calls("set_volume")[0]["volume"] == 0.0 and volume["volume"] == 0.0
    assert volume == {"state": "playing", "current_time": 61.5, "duration": 1200.0, "volume": 0.0,
                      "title": "QuillMarsh Cast"}
    status = client.get("/status").json()
    assert status["position"] == status["current_time"] == 61.5
    assert (status["device_id"], status["device_name"]) == (CAST_ID, "Living Room")

    assert client.post("/stop").json() == {"success": True, "status": "idle"}
    assert cast_calls("stop") and cast_calls("disconnect")[0]["timeout"] == 5
    assert client.get("/status").json()["active"] is False


@pytest.mark.parametrize("body, status, detail", [
    ({"action": "seek"}, 400, "Seek requires a value"),
    ({"action": "volume"}, 400, "Volume requires a value"),
    ({"action": "volume", "value": None}, 400, "Volume requires a value"),
    ({"action": "rewind", "value": 3}, 400, "Unknown action: rewind"),
])
def test_control_refusals(client, body, status, detail):
    start_dlna(client)
    before = len(actions())
    answer = client.post("/control", json=body)
    assert (answer.status_code, answer.json()) == (status, {"detail": detail})
    assert len(actions()) == before


@pytest.mark.parametrize("body", [{}, {"value": 3}, {"action": "seek", "value": "soon"}])
def test_control_bodies_that_do_not_fit(client, body):
    start_dlna(client)
    assert client.post("/control", json=body).status_code == 422


def test_control_refuses_a_value_that_is_not_a_number(client):
    start_dlna(client)
    answer = client.post("/control", content=b'{"action":"seek","value":NaN}',
                         headers={"content-type": "application/json"})
    assert answer.status_code == 422
    assert not actions("Seek")


def test_control_without_a_session(client):
    answer = client.post("/control", json={"action": "seek"})
    assert (answer.status_code, answer.json()) == (409, {"detail": "No active cast session"})


@pytest.mark.parametrize("body", [
    {"device_id": DLNA_ID},
    {"media_url": "http://192.0.2.1/a.mp4"},
    {"device_id": DLNA_ID, "media_url": "http://192.0.2.1/a.mp4", "image_id": "many"},
])
def test_play_bodies_that_do_not_fit(client, body):
    answer = client.post("/play", json=body)
    assert answer.status_code == 422
    assert isinstance(answer.json()["detail"], list)
    assert not async_upnp_client.CALLS and not pychromecast.CALLS


def test_a_receiver_that_left_answers_404_and_ends_the_old_session(client, scenario):
    start_dlna(client)
    scenario["dlna"] = []
    client.post("/devices/refresh")
    answer = client.post("/play", json={"device_id": DLNA_ID, "media_url": "http://192.0.2.1/a.mp4"})
    assert (answer.status_code, answer.json()) == (404, {"detail": f"Device not found: {DLNA_ID}"})
    assert actions()[-1]["action"] == "Stop"
    assert client.get("/status").json()["active"] is False


@pytest.mark.parametrize("hidden, device_id, detail", [
    ("pychromecast", CAST_ID, "pychromecast not installed"),
    ("async_upnp_client", DLNA_ID, "async-upnp-client not installed"),
    ("async_upnp_client.client_factory", DLNA_ID, "async-upnp-client not installed"),
])
def test_play_on_a_receiver_whose_package_is_missing(client, monkeypatch, hidden, device_id, detail):
    client.post("/devices/refresh")
    monkeypatch.setitem(sys.modules, hidden, None)
    answer = client.post("/play", json={"device_id": device_id, "media_url": "http://192.0.2.1/a.mp4"})
    assert (answer.status_code, answer.json()) == (503, {"detail": detail})


def test_scan_without_a_package_lists_the_other_kind(client, monkeypatch):
    monkeypatch.setitem(sys.modules, "pychromecast", None)
    assert [d["type"] for d in client.post("/devices/refresh").json()["devices"]] == ["dlna"]


@pytest.mark.parametrize("failure, remaining", [
    ("chromecast_scan_error", ["dlna"]),
    ("dlna_scan_error", ["chromecast"]),
])
def test_a_failed_search_leaves_its_kind_out(client, scenario, caplog, failure, remaining):
    scenario[failure] = True
    cast_app.logger.propagate = True
    try:
        with caplog.at_level("WARNING", logger="cast"):
            devices = client.post("/devices/refresh").json()["devices"]
    finally:
        cast_app.logger.propagate = False
    assert [d["type"] for d in devices] == remaining
    prefix = "Chromecast scan failed: " if failure.startswith("chromecast") else "DLNA scan failed: "
    assert any(record.getMessage().startswith(prefix) for record in caplog.records)


def test_unsupported_device_type(client, fresh_app):
    fresh_app._cache.devices = [{"id": "airplay-1", "name": "Pod", "type": "airplay", "model": "X",
                                 "ip": "192.0.2.30", "port": 7000, "location": ""}]
    fresh_app._cache.scanned_at = fresh_app.monotonic()
    answer = client.post("/play", json={"device_id": "airplay-1", "media_url": "http://192.0.2.1/a.mp4"})
    assert (answer.status_code, answer.json()) == (400, {"detail": "Unsupported device type: airplay"})


@pytest.mark.parametrize("kind, device_id, failing", [
    ("chromecasts", CAST_ID, "connect"),
    ("chromecasts", CAST_ID, "play_media"),
    ("dlna", DLNA_ID, "describe"),
    ("dlna", DLNA_ID, "Play"),
])
def test_a_failed_connection_or_start_is_a_500_and_leaves_no_session(client, scenario, kind, device_id,
                                                                      failing):
    scenario[kind][0]["fail"] = [failing]
    answer = client.post("/play", json={"device_id": device_id, "media_url": "http://192.0.2.1/a.mp4"})
    assert answer.status_code == 500
    assert "detail" not in answer.text
    assert client.get("/status").json()["active"] is False


def test_failures_ending_the_old_session_are_logged_and_play_goes_on(client, scenario):
    scenario["chromecasts"][0]["fail"] = ["stop", "disconnect"]
    assert client.post("/play", json={"device_id": CAST_ID, "media_url": "http://192.0.2.1/a.mp4"}).status_code \
        == 200
    start_dlna(client)
    assert cast_calls("stop") and cast_calls("disconnect")
    assert client.get("/status").json()["device_id"] == DLNA_ID
    assert client.post("/stop").json() == {"success": True, "status": "idle"}


def test_stop_without_a_session(client):
    assert client.post("/stop").json() == {"success": True, "status": "idle"}


def test_dlna_volume_follows_the_renderers_range(client, scenario):
    scenario["dlna"][0]["volume_max"] = 30
    start_dlna(client)
    answer = client.post("/control", json={"action": "volume", "value": 0.5}).json()
    assert actions("SetVolume")[-1]["arguments"]["DesiredVolume"] == 15
    assert answer["volume"] == 0.5


@pytest.mark.parametrize("transport, state", [
    ("PLAYING", "playing"), ("playing", "playing"), ("PAUSED_PLAYBACK", "paused"), ("STOPPED", "idle"),
    ("NO_MEDIA_PRESENT", "idle"), ("TRANSITIONING", "buffering"), ("RECORDING", "idle"),
])
def test_dlna_transport_states(client, transport, state):
    start_dlna(client)
    async_upnp_client.client._STATES["http://192.0.2.20:1400/xml/device_description.xml"]["transport"] = transport
    assert client.get("/status").json()["status"] == state


def test_dlna_status_survives_a_renderer_that_stops_answering(client, scenario):
    start_dlna(client, title="Kept")
    assert client.get("/status").json()["status"] == "playing"
    scenario["dlna"][0]["fail"] = ["GetTransportInfo", "GetPositionInfo", "GetVolume"]
    status = client.get("/status").json()
    # The last state the renderer told stands.
    assert status["active"] is True and status["title"] == "Kept" and status["status"] == "playing"
    assert status["duration"] == 5400.0


@pytest.mark.parametrize("player_state, state", [
    ("PLAYING", "playing"), ("PAUSED", "paused"), ("IDLE", "idle"), ("BUFFERING", "buffering"),
    ("UNKNOWN", "idle"), (None, "idle"),
])
def test_google_cast_player_states(client, fresh_app, player_state, state):
    assert client.post("/play", json={"device_id": CAST_ID, "media_url": "http://192.0.2.1/a.mp4"}).status_code \
        == 200
    fresh_app._session.backend._cast.media_controller.status.player_state = player_state
    assert client.get("/status").json()["status"] == state


def test_google_cast_status_without_media_status(client, fresh_app):
    client.post("/play", json={"device_id": CAST_ID, "media_url": "http://192.0.2.1/a.mp4"})
    fresh_app._session.backend._cast.media_controller.status = None
    fresh_app._session.backend._cast.status = None
    status = client.get("/status").json()
    assert (status["status"], status["current_time"], status["duration"], status["volume"], status["title"]) == \
        ("idle", 0, 0, 0, None)

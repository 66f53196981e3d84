"""The receiver list: scans run on demand, a list stays fresh for 30 s, a running scan is waited for."""

from __future__ import annotations

import threading

import async_upnp_client
import pychromecast
from conftest import cast_calls, wait_until


def scans() -> tuple[int, int]:
    searches = [call for call in async_upnp_client.CALLS if call["call"] == "async_search"]
    return len(cast_calls("discover_chromecasts")), len(searches)


def ids(answer) -> list[str]:
    return [device["id"] for device in answer.json()["devices"]]


def test_the_list_is_cached_for_thirty_seconds(client, scenario, clock):
    first = client.get("/devices")
    assert scans() == (1, 1)
    assert ids(first) == [f"chromecast-{scenario['chromecasts'][0]['uuid']}", "dlna-uuid:abc"]

    scenario["dlna"].append({"location": "http://192.0.2.21/d.xml", "usn": "uuid:def::x", "server": "Box/1"})
    clock.now += 29
    assert client.get("/devices").json() == first.json()
    clock.now += 1          # exactly 30 s old is still fresh
    assert client.get("/devices").json() == first.json()
    assert scans() == (1, 1)

    clock.now += 0.5
    later = client.get("/devices")
    assert scans() == (2, 2)
    assert ids(later)[-1] == "dlna-uuid:def"


def test_refresh_scans_every_time_and_restarts_the_clock(client, scenario, clock):
    client.get("/devices")
    client.post("/devices/refresh")
    client.post("/devices/refresh")
    assert scans() == (3, 3)
    clock.now += 20
    client.get("/devices")
    assert scans() == (3, 3)


def test_a_repeated_usn_in_one_search_is_ignored(client, scenario):
    scenario["dlna"].append(dict(scenario["dlna"][0], usn="uuid:abc::urn:schemas-upnp-org:service:AVTransport:1",
                                 location="http://192.0.2.99/other.xml"))
    scenario["dlna"].append({"usn": "uuid:nolocation::x"})
    devices = client.post("/devices/refresh").json()["devices"]
    assert [d["location"] for d in devices if d["type"] == "dlna"] == [
        "http://192.0.2.20:1400/xml/device_description.xml"]


def test_a_list_request_waits_for_a_running_scan_instead_of_starting_another(client, scenario, monkeypatch,
                                                                              fresh_app):
    gate = threading.Event()
    monkeypatch.setattr(pychromecast, "DISCOVERY_GATE", gate)
    answers = {}
    refresh = threading.Thread(target=lambda: answers.update(refresh=client.post("/devices/refresh")))
    refresh.start()
    listing = None
    try:
        wait_until(lambda: cast_calls("discover_chromecasts"), "the first scan to start")
        listing = threading.Thread(target=lambda: answers.update(listing=client.get("/devices")))
        listing.start()
        wait_until(lambda: (fresh_app._cache.scan_done is not None and fresh_app._cache.scan_done._waiters)
                   or "listing" in answers, "the list request to wait for the scan or answer")
        assert "listing" not in answers
    finally:
        gate.set()
        refresh.join(60)
        if listing is not None:
            listing.join(60)
    assert answers["listing"].json() == answers["refresh"].json()
    assert len(answers["listing"].json()["devices"]) == 2
    assert scans() == (1, 1)


def test_a_list_request_gives_up_waiting_after_its_limit(client, scenario, monkeypatch, fresh_app):
    gate = threading.Event()
    monkeypatch.setattr(pychromecast, "DISCOVERY_GATE", gate)
    monkeypatch.setattr(fresh_app, "SCAN_WAIT_LIMIT", 0.1)
    answers = {}
    refresh = threading.Thread(target=lambda: answers.update(refresh=client.post("/devices/refresh")))
    refresh.start()
    try:
        wait_until(lambda: cast_calls("discover_chromecasts"), "the first scan to start")
        # The scan is still held: the list answers what it has (nothing yet) without a second scan.
        assert client.get("/devices").json() == {"devices": []}
        assert scans() == (1, 1)
    finally:
        gate.set()
        refresh.join(60)
    assert len(answers["refresh"].json()["devices"]) == 2

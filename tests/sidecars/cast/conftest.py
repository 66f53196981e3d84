"""Shared fixtures: a fresh sidecar state, the receiver stand-ins and a scenario per test."""

from __future__ import annotations

import copy

import pytest
from fastapi.testclient import TestClient

import app as cast_app
import async_upnp_client
import async_upnp_client.client
import pychromecast

CHROMECAST_UUID = "6f8b2e9c-1d3a-4c5e-9f7a-0b1c2d3e4f50"

BASE_SCENARIO = {
    "chromecasts": [
        {"uuid": CHROMECAST_UUID, "friendly_name": "Living Room", "model_name": "Chromecast Ultra",
         "host": "192.0.2.10", "port": 8009, "duration": 1200},
    ],
    "dlna": [
        {"location": "http://192.0.2.20:1400/xml/device_description.xml",
         "usn": "uuid:abc::urn:schemas-upnp-org:device:MediaRenderer:1",
         "server": "Linux/5.10 UPnP/1.0 DLNADOC/1.50 Renderer/2.0",
         "st": "urn:schemas-upnp-org:device:MediaRenderer:1",
         "headers": {"_FRIENDLY_NAME": "Hall TV"}, "friendly_name": "Hall TV", "duration": "1:30:00"},
    ],
}


class Clock:
    def __init__(self, start: float = 1000.0):
        self.now = start

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def scenario(monkeypatch):
    current = copy.deepcopy(BASE_SCENARIO)
    monkeypatch.setattr(pychromecast, "SCENARIO", current)
    monkeypatch.setattr(async_upnp_client, "SCENARIO", current)
    monkeypatch.setattr(pychromecast, "CONNECT_GATE", None)
    monkeypatch.setattr(pychromecast, "DISCOVERY_GATE", None)
    monkeypatch.delenv("QUILLMARSH_STANDIN_RECORD", raising=False)
    monkeypatch.delenv("QUILLMARSH_SIDECAR_TOKEN", raising=False)
    pychromecast.reset()
    async_upnp_client.reset()
    async_upnp_client.client.reset_states()
    return current


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(cast_app, "monotonic", fake)
    return fake


@pytest.fixture
def fresh_app(monkeypatch, scenario, clock):
    monkeypatch.setattr(cast_app, "_cache", cast_app.DiscoveryCache())
    monkeypatch.setattr(cast_app, "_session", cast_app.CastSession())
    monkeypatch.setattr(cast_app, "_turns", None)
    return cast_app


@pytest.fixture
def client(fresh_app):
    # One client for the whole test, so that every request is served by the same event loop.
    with TestClient(fresh_app.app, raise_server_exceptions=False) as test_client:
        yield test_client


def actions(name: str | None = None) -> list[dict]:
    return [call for call in async_upnp_client.CALLS
            if call["call"] == "action" and (name is None or call["action"] == name)]


def cast_calls(name: str) -> list[dict]:
    return [call for call in pychromecast.CALLS if call["call"] == name]


def wait_until(condition, what: str, deadline: float = 60.0):
    """Polls until the condition holds; fails naming what never happened."""
    import time
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)

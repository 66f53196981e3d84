"""Only the program talks to the sidecar: with a secret set, every request but GET /health must carry it."""

from __future__ import annotations

import asyncio

import pytest

import app as cast_app
import async_upnp_client
import pychromecast

SECRET = "4f1c9e2b7a60d3e8"
HEADER = "X-Quillmarsh-Sidecar-Token"


@pytest.fixture
def secret(monkeypatch):
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", SECRET)


REQUESTS = [
    ("POST", "/stop", None),
    ("POST", "/play", {"device_id": "dlna-uuid:abc", "media_url": "http://192.0.2.1/a.mp4"}),
    ("POST", "/play", {"nothing": "valid"}),
    ("POST", "/control", {"action": "rewind"}),
    ("POST", "/devices/refresh", None),
    ("GET", "/devices", None),
    ("GET", "/status", None),
    ("POST", "/health", None),
]


@pytest.mark.parametrize("method, path, body", REQUESTS)
@pytest.mark.parametrize("given", [None, "wrong", SECRET + "x", ""])
def test_requests_without_the_secret_are_refused(client, secret, method, path, body, given):
    headers = {HEADER: given} if given is not None else {}
    answer = client.request(method, path, json=body, headers=headers)
    assert (answer.status_code, answer.json()) == (403, {"detail": "Invalid sidecar token"})
    assert not pychromecast.CALLS and not async_upnp_client.CALLS


def test_health_needs_no_secret_and_the_secret_opens_everything_else(client, secret):
    assert client.get("/health").status_code == 200
    headers = {HEADER: SECRET}
    assert client.post("/devices/refresh", headers=headers).status_code == 200
    assert client.post("/play", headers=headers, json={"device_id": "dlna-uuid:abc",
                                                       "media_url": "http://192.0.2.1/a.mp4"}).status_code == 200
    assert client.post("/stop", headers=headers).json() == {"success": True, "status": "idle"}


def test_without_a_secret_nothing_is_checked(client):
    assert client.post("/stop").status_code == 200
    assert client.post("/stop", headers={HEADER: "anything"}).status_code == 200


def test_the_secret_is_checked_before_the_body_is_read(secret):
    sent = []

    async def receive():
        raise AssertionError("the body was read")

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST",
             "scheme": "http", "path": "/play", "raw_path": b"/play", "query_string": b"", "root_path": "",
             "headers": [(b"content-type", b"application/json"), (b"content-length", b"100000")],
             "client": ("127.0.0.1", 5000), "server": ("127.0.0.1", 18006)}
    asyncio.run(cast_app.SidecarTokenMiddleware(cast_app.app.router)(scope, receive, send))
    assert sent[0]["status"] == 403
    assert sent[1]["body"] == b'{"detail":"Invalid sidecar token"}'

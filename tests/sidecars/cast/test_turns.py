"""Plays and stops take turns: a second one waits until the first has answered."""

from __future__ import annotations

import threading

import pytest

import pychromecast
from conftest import CHROMECAST_UUID, wait_until

CAST_ID = f"chromecast-{CHROMECAST_UUID}"
PLAY = ("/play", {"device_id": CAST_ID, "media_url": "http://192.0.2.1/a/x.mp4"})
STOP = ("/stop", None)


@pytest.mark.parametrize("second, active_after", [(PLAY, True), (STOP, False)])
def test_a_second_request_waits_for_the_play_in_progress(client, monkeypatch, fresh_app, second, active_after):
    gate = threading.Event()
    monkeypatch.setattr(pychromecast, "CONNECT_GATE", gate)
    answers = {}

    def send(key, path, body):
        answers[key] = client.post(path, json=body) if body is not None else client.post(path)

    first = threading.Thread(target=send, args=("first", *PLAY))
    first.start()
    later = None
    try:
        wait_until(lambda: any(c["call"] == "get_chromecast_from_host" for c in pychromecast.CALLS),
                   "the first play to start connecting")
        later = threading.Thread(target=send, args=("second", *second))
        later.start()
        connects = lambda: sum(c["call"] == "get_chromecast_from_host" for c in pychromecast.CALLS)  # noqa: E731
        # Queued behind the first, or (when they do not take turns) already past it.
        wait_until(lambda: (fresh_app._turns is not None and fresh_app._turns[1]._waiters)
                   or connects() > 1 or "second" in answers, "the second request to queue or go ahead")
        assert "second" not in answers
        assert [c["call"] for c in pychromecast.CALLS] == ["discover_chromecasts", "stop_discovery",
                                                           "get_chromecast_from_host"]
    finally:
        gate.set()
        first.join(60)
        if later is not None:
            later.join(60)

    assert answers["first"].status_code == 200 and answers["second"].status_code == 200
    calls = [c["call"] for c in pychromecast.CALLS]
    first_play = ["discover_chromecasts", "stop_discovery", "get_chromecast_from_host", "connected", "wait",
                  "play_media", "block_until_active"]
    # The second request ends the first one's session, which therefore existed: nothing plays on unstoppable.
    ending = ["stop", "disconnect"]
    expected = first_play + ending
    if second is PLAY:
        expected += ["get_chromecast_from_host", "connected", "wait", "play_media", "block_until_active"]
    assert calls == expected
    assert client.get("/status").json()["active"] is active_after

"""The sidecar as the add-on platform runs it: uvicorn in its own process, the stand-ins set up through the
environment it inherits, the secret set."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

from conftest import BASE_SCENARIO

SECRET = "0d5e6f7a8b9c"


def wait_for(condition, what: str, deadline: float = 60.0):
    end = time.monotonic() + deadline
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


@pytest.fixture
def sidecar(tmp_path):
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps(BASE_SCENARIO), encoding="utf-8")
    records = tmp_path / "records"
    records.mkdir()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.set_inheritable(True)
    port = listener.getsockname()[1]
    source = os.environ.get("QUILLMARSH_SIDECAR_SOURCE") or str(Path(__file__).resolve().parents[3]
                                                                  / "src/addons/sidecars/cast")
    env = dict(os.environ, QUILLMARSH_STANDIN_CAST_SCENARIO=str(scenario), QUILLMARSH_STANDIN_RECORD=str(records),
               QUILLMARSH_SIDECAR_TOKEN=SECRET, PYTHONUNBUFFERED="1", PYTHONDONTWRITEBYTECODE="1",
               PYTHONPATH=os.pathsep.join([source] + sys.path))
    log = open(tmp_path / "sidecar.log", "wb")
    process = subprocess.Popen([sys.executable, "-B", "-m", "uvicorn", "app:app", "--fd", str(listener.fileno())],
                               cwd=source, env=env, stdout=log, stderr=subprocess.STDOUT,
                               pass_fds=[listener.fileno()], start_new_session=True)
    listener.close()
    client = httpx.Client(base_url=f"http://127.0.0.1:{port}", trust_env=False, timeout=30)

    def healthy():
        if process.poll() is not None:
            raise AssertionError("the sidecar exited: " + (tmp_path / "sidecar.log").read_text(errors="replace"))
        try:
            return client.get("/health").status_code == 200
        except httpx.TransportError:
            return False

    try:
        wait_for(healthy, "the sidecar to answer /health")
        yield client, records, tmp_path / "sidecar.log"
    finally:
        client.close()
        process.terminate()
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(30)
        log.close()


def read_records(path: Path) -> list[dict]:
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]


def test_the_running_sidecar_casts_with_the_secret(sidecar):
    client, records, log = sidecar
    assert client.get("/health").json() == {"status": "ok", "chromecast": True, "dlna": True}
    refused = client.post("/stop")
    assert (refused.status_code, refused.json()) == (403, {"detail": "Invalid sidecar token"})

    headers = {"X-Quillmarsh-Sidecar-Token": SECRET}
    devices = client.post("/devices/refresh", headers=headers).json()["devices"]
    assert [d["id"] for d in devices][1:] == ["dlna-uuid:abc"]
    played = client.post("/play", headers=headers, json={"device_id": "dlna-uuid:abc", "title": "Rock & Roll",
                                                         "media_url": "http://192.0.2.1:8790/a/x.MKV"})
    assert played.status_code == 200 and played.json()["device_name"] == "Hall TV"
    assert client.post("/control", headers=headers, json={"action": "seek", "value": 3725.9}).status_code == 200

    calls = read_records(records / "async_upnp_client.jsonl")
    transport = [c for c in calls if c.get("action") == "SetAVTransportURI"]
    assert "<dc:title>Rock &amp; Roll</dc:title>" in transport[0]["arguments"]["CurrentURIMetaData"]
    assert [c["arguments"]["Target"] for c in calls if c.get("action") == "Seek"] == ["01:02:05"]
    assert [c["call"] for c in read_records(records / "pychromecast.jsonl")][:2] == ["discover_chromecasts",
                                                                                     "stop_discovery"]
    assert client.post("/stop", headers=headers).json() == {"success": True, "status": "idle"}
    assert client.get("/status", headers=headers).json()["active"] is False
    text = log.read_text(errors="replace")
    assert "[cast] Found 1 Chromecast(s)" in text and "[cast] Found 1 DLNA renderer(s)" in text

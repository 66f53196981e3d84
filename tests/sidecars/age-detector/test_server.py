"""The sidecar as the platform runs it: uvicorn in the add-on folder, its own copy of app.py, the secret set."""

from __future__ import annotations

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from conftest import draw_image

SOURCE = os.environ.get("QUILLMARSH_SIDECAR_SOURCE") or os.path.dirname(__import__("app").__file__)
STANDINS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins")
TOKEN = "sidecar-token-7"


def call(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        data = None if body is None else json.dumps(body)
        connection.request(method, path, body=data, headers={"Content-Type": "application/json", **(headers or {})})
        response = connection.getresponse()
        return response.status, json.loads(response.read() or b"null")
    finally:
        connection.close()


@pytest.fixture
def sidecar_process(tmp_path):
    addon = tmp_path / "addon"
    data = tmp_path / "data"
    addon.mkdir()
    pack = data / "models" / "insightface" / "buffalo_l"
    pack.mkdir(parents=True)
    (pack / "det_10g.onnx").write_bytes(b"placed by hand")
    shutil.copy(os.path.join(SOURCE, "app.py"), addon / "app.py")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLMARSH_", "AGE_SCAN"))}
    env.update(PYTHONPATH=STANDINS, PYTHONUNBUFFERED="1", QUILLMARSH_DATA_DIR=str(data),
               QUILLMARSH_SIDECAR_TOKEN=TOKEN, QUILLMARSH_STANDIN_RECORD=str(tmp_path / "record"))
    log = open(tmp_path / "sidecar.log", "w+")
    process = subprocess.Popen([sys.executable, "-B", "-m", "uvicorn", "app:app", "--fd", str(listener.fileno())],
                               cwd=addon, env=env, stdout=log, stderr=subprocess.STDOUT,
                               pass_fds=[listener.fileno()])
    port = listener.getsockname()[1]
    listener.close()
    process.log, process.tmp = log, tmp_path
    try:
        yield process, port
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()


def wait_for_health(port, process, deadline=30.0):
    end = time.monotonic() + deadline
    while True:
        try:
            return call(port, "GET", "/health")
        except OSError:
            if process.poll() is not None or time.monotonic() > end:
                raise
            time.sleep(0.05)


def test_health_first_then_the_secret_then_a_detection(sidecar_process):
    process, port = sidecar_process
    status, health = wait_for_health(port, process)
    assert (status, health) == (200, {"status": "ok",
                                      "backends": {"insightface": False, "mivolo": False, "opencv": False}})
    assert call(port, "POST", "/detect", {"file_path": "/x.png"}) == (403, {"detail": "Invalid sidecar token"})
    image = draw_image(process.tmp / "one.png", faces=[(100, 100, 120, 120, 52)])
    status, body = call(port, "POST", "/detect", {"file_path": image}, {"X-Quillmarsh-Sidecar-Token": TOKEN})
    assert status == 200, body
    assert (body["detected_ages"], body["faces"][0]["bbox"], body["faces"][0]["age_bracket"]) == (
        "52", [88, 88, 232, 232], "50s")
    assert call(port, "GET", "/health")[1]["backends"] == {"insightface": True, "mivolo": False, "opencv": False}
    records = [json.loads(line) for line in open(process.tmp / "record" / "insightface.jsonl")]
    assert records[0]["model_dir"] == str(process.tmp / "data" / "models" / "insightface" / "buffalo_l")
    process.log.seek(0)
    output = process.log.read()
    for line in ("[age-detector] InsightFace face detector loaded (CPU)",
                 "[age-detector] YOLO not available: no pinned weights",
                 "[age-detector] MiVOLO not available: no pinned model revision"):
        assert line in output
    assert not (process.tmp / "addon" / "yolov8n.pt").exists()

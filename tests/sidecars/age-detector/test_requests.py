"""POST /detect request handling: the scan secret, the sidecar secret, and the local-mode answers."""

from __future__ import annotations

import pytest

import insightface


@pytest.mark.parametrize("headers, body", [
    ({}, {"file_path": "/nonexistent.png"}),
    ({}, "not json at all"),
    ({"X-Scan-Secret": "wrong"}, {"file_path": 5, "url": ["x"]}),
    ({"X-Scan-Secret": "s3cret-but-longer"}, {}),
    ({"X-Scan-Secret": ""}, {}),
])
def test_the_scan_secret_is_checked_before_the_body(rig, client, monkeypatch, headers, body):
    monkeypatch.setenv("AGE_SCAN_SECRET", "s3cret")
    kwargs = {"json": body} if isinstance(body, dict) else {"content": body}
    answer = client.post("/detect", headers=headers, **kwargs)
    assert (answer.status_code, answer.json()) == (401, {"detail": "Invalid scan secret"})


def test_the_right_scan_secret_passes_and_unset_it_is_ignored(rig, client, monkeypatch):
    monkeypatch.setenv("AGE_SCAN_SECRET", "s3cret")
    answer = client.post("/detect", headers={"X-Scan-Secret": "s3cret"}, json={})
    assert (answer.status_code, answer.json()) == (422, {"detail": "file_path or url required"})
    monkeypatch.setenv("AGE_SCAN_SECRET", "")
    assert client.post("/detect", json={}).status_code == 422
    monkeypatch.delenv("AGE_SCAN_SECRET")
    assert client.post("/detect", headers={"X-Scan-Secret": "whatever"}, json={}).status_code == 422
    assert client.get("/health").status_code == 200


@pytest.mark.parametrize("method, path, headers, body", [
    ("POST", "/detect", {}, {}),
    ("POST", "/detect", {"X-Quillmarsh-Sidecar-Token": "wrong"}, {"file_path": 1}),
    ("POST", "/detect", {"X-Scan-Secret": "s3cret"}, "not json"),
    ("POST", "/health", {}, {}),
    ("GET", "/docs", {}, None),
])
def test_the_sidecar_secret_comes_first(rig, client, monkeypatch, method, path, headers, body):
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", "token-1")
    monkeypatch.setenv("AGE_SCAN_SECRET", "s3cret")
    kwargs = {} if body is None else ({"json": body} if isinstance(body, dict) else {"content": body})
    answer = client.request(method, path, headers=headers, **kwargs)
    assert (answer.status_code, answer.json()) == (403, {"detail": "Invalid sidecar token"})


def test_with_the_sidecar_secret_health_stays_open_and_the_token_lets_requests_through(rig, client, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_SIDECAR_TOKEN", "token-1")
    assert client.get("/health").json()["status"] == "ok"
    answer = client.post("/detect", headers={"X-Quillmarsh-Sidecar-Token": "token-1"}, json={})
    assert (answer.status_code, answer.json()) == (422, {"detail": "file_path or url required"})


@pytest.mark.parametrize("body", [{}, {"file_path": ""}, {"url": ""}, {"file_path": "", "url": ""},
                                  {"file_path": None, "url": None}])
def test_neither_a_path_nor_an_address(rig, client, body):
    answer = client.post("/detect", json=body)
    assert (answer.status_code, answer.json()) == (422, {"detail": "file_path or url required"})


@pytest.mark.parametrize("body", [[1], "x", {"file_path": {"a": 1}}, {"url": [1]}])
def test_a_body_of_the_wrong_shape_gets_the_frameworks_422(rig, client, body):
    answer = client.post("/detect", json=body)
    assert answer.status_code == 422
    assert isinstance(answer.json()["detail"], list)


def test_missing_and_unreadable_files(rig, client, tmp_path):
    rig.place_pack()
    answer = client.post("/detect", json={"file_path": str(tmp_path / "gone.png")})
    assert (answer.status_code, answer.json()) == (404, {"detail": "Image file not found"})
    text = tmp_path / "notes.png"
    text.write_text("not an image")
    answer = client.post("/detect", json={"file_path": str(text)})
    assert (answer.status_code, answer.json()) == (404, {"detail": f"Failed to load image: {text}"})


def test_loading_waits_for_the_first_detection(rig, client):
    rig.place_pack()
    client.post("/detect", json={})
    client.post("/detect", json={"file_path": "/nonexistent/x.png"})
    assert insightface.CALLS == []
    client.post("/detect", json={"file_path": rig.image(faces=[(10, 10, 60, 60, 20)])})
    assert len([c for c in insightface.CALLS if c["call"] == "FaceAnalysis"]) == 1

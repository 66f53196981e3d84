"""The web service on the CPU: health before and after the first image, predictions, failures, the secret."""

import pytest

import tagger_support

SKIPPED = {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"}
HEALTH_KEYS = ["status", "model_loaded", "requested_device", "requested_provider", "available_providers",
               "registered_providers", "execution_state", "execution_verified", "active_provider",
               "provider_node_counts", "provider_duration_ms", "last_timings_ms", "provider_warning",
               "profile_warning", "model_identity", "runtime_diagnostics", "cuda_failure"]


def test_first_prediction_on_cpu(client_for, model_dir, red_image, tmp_path, ort, temp_dir):
    module, client = client_for(TAGGER_REQUESTED_DEVICE="cpu", QUILLMARSH_DATA_DIR=tmp_path / "data",
                                TAGGER_MODEL_DIR=model_dir, TAGGER_DEPLOYMENT_RUNTIME="cpu",
                                TAGGER_DEPLOYMENT_WARNING="")
    before = client.get("/health")
    assert before.status_code == 200
    body = before.json()
    assert list(body) == HEALTH_KEYS
    assert body["model_loaded"] is False
    assert body["requested_device"] == body["requested_provider"] == "cpu"
    assert body["execution_state"] == "not_run" and body["execution_verified"] is False
    assert body["runtime_diagnostics"] == {} and body["model_identity"] is None
    assert body["available_providers"] == ["CPUExecutionProvider"]

    answer = client.post("/predict", json={"file_path": str(red_image), "image_id": 7})
    assert answer.status_code == 200, answer.text
    prediction = answer.json()
    assert prediction["tags"][0]["name"] == "red_thing"
    assert prediction["tags"][0]["category"] == "general"
    assert prediction["tags"][0]["confidence"] == pytest.approx(0.9996, abs=1e-4)
    assert "blue_thing" not in [tag["name"] for tag in prediction["tags"]]
    assert prediction["rating"] == "pg"
    assert set(prediction["rating_scores"]) == {"general", "sensitive", "questionable", "explicit"}
    assert (prediction["general_count"], prediction["character_count"]) == (1, 0)
    assert set(prediction["timings_ms"]) == {"preprocess", "inference", "postprocess", "total"}

    after = client.get("/health").json()
    assert after["model_loaded"] is True
    assert after["execution_state"] == "cpu" and after["execution_verified"] is True
    assert after["active_provider"] == "CPUExecutionProvider"
    assert after["registered_providers"] == ["CPUExecutionProvider"]
    assert after["provider_node_counts"] == {"CPUExecutionProvider": 4}
    assert set(after["provider_duration_ms"]) == {"CPUExecutionProvider"}
    assert after["provider_warning"] is None and after["profile_warning"] is None
    assert after["cuda_failure"] is None
    assert after["last_timings_ms"] == prediction["timings_ms"]
    model_file = model_dir / "model.onnx"
    assert after["model_identity"] == {"path": str(model_file.resolve()), "name": "vit-v3",
                                       "sha256": tagger_support.sha256_of(model_file),
                                       "bytes": model_file.stat().st_size}
    diagnostics = after["runtime_diagnostics"]
    assert diagnostics["preload"] == {"attempted": False, "succeeded": None, "error": None}
    assert diagnostics["deployment"] == {"desired_revision": None, "installed_revision": None, "runtime": "cpu",
                                         "warning": None}
    assert diagnostics["provider_options"] == {"CPUExecutionProvider": {}}
    assert diagnostics["onnxruntime_version"] == "1.23.2"
    assert diagnostics["ort_debug_output"] is None and diagnostics["cuda_failure"] is None
    assert not [call for call in ort.CALLS if call[0] == "preload_dlls"]
    created = [details for name, details in ort.CALLS if name == "InferenceSession"]
    assert created[0]["providers"] == ["CPUExecutionProvider"]
    assert created[0]["options"]["intra_op_num_threads"] == 4
    assert created[0]["options"]["enable_profiling"] is True
    assert created[0]["enable_fallback"] is False
    assert tagger_support.profile_leftovers(temp_dir) == []

    # later predictions run directly, without a profile
    again = client.post("/predict", json={"file_path": str(tagger_support.write_image(
        tmp_path / "images" / "blue.png", colour=(0, 0, 255)))})
    assert [tag["name"] for tag in again.json()["tags"]] == ["blue_thing"]
    assert client.get("/health").json()["provider_node_counts"] == {"CPUExecutionProvider": 4}


def test_model_found_in_data_dir_and_debug_output(client_for, model_dir, red_image, tmp_path):
    module, client = client_for(TAGGER_REQUESTED_DEVICE="cpu", QUILLMARSH_DATA_DIR=tmp_path / "data",
                                TAGGER_ORT_DEBUG="Yes", TAGGER_THRESHOLD="0.001", TAGGER_CHARACTER_THRESHOLD="0.5")
    prediction = client.post("/predict", json={"file_path": str(red_image)}).json()
    assert [tag["name"] for tag in prediction["tags"]] == ["red_thing", "blue_thing"]
    diagnostics = client.get("/health").json()["runtime_diagnostics"]
    assert "onnxruntime version: 1.23.2" in diagnostics["ort_debug_output"]
    assert diagnostics["ort_debug_error"] is None


@pytest.mark.parametrize("name", ["clip.webm", "clip.MP4", "clip.Mov", "gone.avi", "x.MKV", "dir.png/clip.mkv"])
def test_videos_are_skipped_without_reading(client_for, tmp_path, name, ort):
    module, client = client_for(TAGGER_MODEL_DIR=tmp_path / "nowhere")
    for exists in (False, True):
        path = tmp_path / name
        if exists:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"not a video")
        answer = client.post("/predict", json={"file_path": str(path)})
        assert (answer.status_code, answer.json()) == (200, SKIPPED)
    assert module.STATE.loaded is False
    assert ort.CALLS == [] or all(call[0] == "get_available_providers" for call in ort.CALLS)


def test_failures(client_for, model_dir, tmp_path, caplog):
    module, client = client_for(TAGGER_REQUESTED_DEVICE="cpu", TAGGER_MODEL_DIR=model_dir)
    gone = client.post("/predict", json={"file_path": str(tmp_path / "gone.png")})
    assert (gone.status_code, gone.json()) == (404, {"detail": "Image file not found"})
    text = tmp_path / "x.png"
    text.write_text("this is not an image")
    broken = client.post("/predict", json={"file_path": str(text)})
    assert broken.status_code == 500
    assert "cannot identify image file" in broken.json()["detail"]
    assert "Prediction failed for " + str(text) in caplog.text
    # the sidecar serves on
    good = client.post("/predict", json={"file_path": str(tagger_support.write_image(tmp_path / "ok.png"))})
    assert good.status_code == 200
    refused = client.post("/predict", json={"image_id": 3})
    assert refused.status_code == 422


def test_no_model_answers_503_every_time(client_for, tmp_path, red_image, caplog, hub):
    module, client = client_for(TAGGER_MODEL_DIR=tmp_path / "empty", QUILLMARSH_DATA_DIR=tmp_path / "data")
    for _ in range(2):
        answer = client.post("/predict", json={"file_path": str(red_image)})
        assert (answer.status_code, answer.json()) == (
            503, {"detail": "Tagger model not loaded. Check model directory."})
    assert caplog.text.count("No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir.") == 2
    assert caplog.text.count("Failed to download model: No pinned download for model.onnx in this build") == 2
    assert hub.CALLS == []
    assert client.get("/health").json()["model_loaded"] is False


def test_model_in_home_needs_only_the_model_file(client_for, tmp_path, red_image):
    home_model = tmp_path / "home" / ".quillmarsh" / "models" / "tagger" / "swinv2-v3"
    tagger_support.write_model(home_model)
    module, client = client_for(TAGGER_REQUESTED_DEVICE="cpu")
    assert client.post("/predict", json={"file_path": str(red_image)}).status_code == 200
    assert client.get("/health").json()["model_identity"]["name"] == "swinv2-v3"


def test_threshold_must_be_a_number(load_app):
    with pytest.raises(ValueError):
        load_app(TAGGER_THRESHOLD="high")


ROUTES = [("get", "/health"), ("post", "/health"), ("post", "/predict"), ("get", "/predict"),
          ("post", "/runtime-diagnostic"), ("get", "/nothing")]


@pytest.mark.parametrize("method, path", ROUTES)
@pytest.mark.parametrize("headers", [{}, {"X-Quillmarsh-Sidecar-Token": "wrong"},
                                     {"X-Quillmarsh-Sidecar-Token": "s3cret-token"}])
def test_secret(client_for, tmp_path, method, path, headers):
    module, client = client_for(QUILLMARSH_SIDECAR_TOKEN="s3cret-token", TAGGER_MODEL_DIR=tmp_path / "none")
    # a body the route would refuse on its own still meets the secret first
    answer = client.request(method, path, headers=headers, content=b"{not json")
    open_route = method == "get" and path == "/health"
    if open_route or headers.get("X-Quillmarsh-Sidecar-Token") == "s3cret-token":
        assert answer.status_code != 403
    else:
        assert (answer.status_code, answer.json()) == (403, {"detail": "Invalid sidecar token"})


def test_without_secret_nothing_is_checked(client_for, tmp_path):
    module, client = client_for(TAGGER_MODEL_DIR=tmp_path / "none")
    assert client.post("/predict", content=b"{not json").status_code == 422
    assert client.post("/runtime-diagnostic").status_code == 503
    with_secret = client.post("/predict", json={"file_path": str(tmp_path / "a.webm")},
                              headers={"X-Quillmarsh-Sidecar-Token": "anything"})
    assert with_secret.json() == SKIPPED

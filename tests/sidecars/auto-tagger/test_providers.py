"""Provider choice and the proof of the first inference: CUDA is trusted only when the profile shows it ran."""

import threading
import time

import pytest

import tagger_support

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"


@pytest.fixture
def tagger(client_for, model_dir, red_image):
    def start(device="auto", **env):
        module, client = client_for(TAGGER_REQUESTED_DEVICE=device, TAGGER_MODEL_DIR=model_dir, **env)
        answer = client.post("/predict", json={"file_path": str(red_image)})
        assert answer.status_code == 200, answer.text
        assert answer.json()["tags"][0]["name"] == "red_thing"
        return module, client, client.get("/health").json()

    return start


def _runs(ort):
    return [details["providers"] for name, details in ort.CALLS if name == "run"]


def test_cuda_registered_but_profile_shows_cpu_only(tagger, ort, red_image, temp_dir):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.PROFILE_PROVIDERS = [CPU]
    module, client, health = tagger("auto")
    failure = health["cuda_failure"]
    assert failure["stage"] == "first_inference_verification"
    assert failure["error"] == "completed inference recorded zero CUDA model nodes"
    assert failure["execution_state"] == "cpu" and failure["active_provider"] == CPU
    assert failure["provider_node_counts"] == {CPU: 4}
    assert set(failure["provider_duration_ms"]) == {CPU}
    assert health["registered_providers"] == [CPU]
    assert health["execution_state"] == "cpu" and health["execution_verified"] is True
    assert health["provider_node_counts"] == {CPU: 4}
    assert health["provider_warning"] == (
        "CUDA was registered but observed model execution used CPU only. "
        "CUDA execution failed (completed inference recorded zero CUDA model nodes); using CPUExecutionProvider.")
    assert health["runtime_diagnostics"]["cuda_failure"] == failure
    assert health["runtime_diagnostics"]["preload"] == {"attempted": True, "succeeded": True, "error": None}
    created = [details["providers"] for name, details in ort.CALLS if name == "InferenceSession"]
    assert created == [[CUDA, CPU], [CPU]]
    assert _runs(ort) == [[CUDA, CPU]]

    again = client.post("/predict", json={"file_path": str(red_image)})
    assert again.status_code == 200
    assert _runs(ort) == [[CUDA, CPU], [CPU]]
    assert client.get("/health").json()["cuda_failure"]["stage"] == "first_inference_verification"
    assert tagger_support.profile_leftovers(temp_dir) == []


def test_cuda_session_creation_failure(tagger, ort, temp_dir):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.FAIL_CREATE = [CUDA]
    module, client, health = tagger("cuda")
    failure = health["cuda_failure"]
    assert failure["stage"] == "session_creation"
    assert "CUDAExecutionProvider failed to initialize" in failure["error"]
    assert failure["available_providers"] == [CUDA, CPU]
    assert failure["requested_providers"] == [CUDA, CPU]
    assert failure["preload"] == {"attempted": True, "succeeded": True, "error": None}
    assert health["registered_providers"] == [CPU]
    assert health["execution_state"] == "cpu"
    assert health["provider_warning"].startswith(
        "CUDA provider initialization failed (CUDAExecutionProvider failed to initialize: stand-in failure); "
        "using CPUExecutionProvider.")
    assert health["provider_warning"].endswith("CUDA was requested but observed model execution used CPU only.")
    # the failed session's partial profile is gone too
    assert tagger_support.profile_leftovers(temp_dir) == []


def test_cuda_requested_without_the_provider(tagger, ort):
    module, client, health = tagger("CUDA")
    assert health["requested_device"] == "cuda"
    assert health["provider_warning"].startswith(
        "CUDA was requested but is unavailable; using CPUExecutionProvider.")
    assert health["cuda_failure"] is None
    assert health["registered_providers"] == [CPU]


@pytest.mark.parametrize("device", ["cpu", "gpu", ""])
def test_other_devices_use_the_cpu_without_warning(tagger, ort, device):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    module, client, health = tagger(device)
    assert health["provider_warning"] is None and health["cuda_failure"] is None
    assert health["registered_providers"] == [CPU]
    assert health["runtime_diagnostics"]["preload"]["attempted"] is False
    assert not [call for call in ort.CALLS if call[0] == "preload_dlls"]


def test_cuda_verified(tagger, ort):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    module, client, health = tagger("auto")
    assert health["execution_state"] == "cuda" and health["active_provider"] == CUDA
    assert health["execution_verified"] is True
    assert health["cuda_failure"] is None and health["provider_warning"] is None
    assert health["registered_providers"] == [CUDA, CPU]
    assert health["runtime_diagnostics"]["provider_options"][CUDA]["device_id"] == "0"
    preload = [details for name, details in ort.CALLS if name == "preload_dlls"]
    assert preload and preload[0]["directory"] == ""


def test_mixed_execution(tagger, ort):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.PROFILE_PROVIDERS = [CUDA, CPU]
    module, client, health = tagger("auto")
    assert health["execution_state"] == "mixed"
    assert health["active_provider"] == "MixedExecutionProviders"
    assert health["provider_node_counts"] == {CUDA: 2, CPU: 2}
    assert health["cuda_failure"] is None


def test_cuda_not_registered_fails_session_verification(tagger, ort):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.UNREGISTERED_PROVIDERS = [CUDA]
    module, client, health = tagger("auto")
    failure = health["cuda_failure"]
    reason = ("CUDA session verification failed: live providers and provider options must include "
              "CUDAExecutionProvider on device_id 0")
    assert failure == {"stage": "session_verification", "error": reason, "registered_providers": [CPU],
                       "provider_options": {CPU: {}}, "providers_error": None, "provider_options_error": None}
    assert health["provider_warning"] == reason + "; using CPUExecutionProvider."
    assert health["registered_providers"] == [CPU]


def test_first_inference_failure_on_cuda(tagger, ort):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.FAIL_RUN = [CUDA]
    module, client, health = tagger("auto")
    failure = health["cuda_failure"]
    assert failure["stage"] == "first_inference"
    assert "CUDAExecutionProvider failed while running" in failure["error"]
    assert health["registered_providers"] == [CPU]
    assert health["execution_state"] == "cpu"
    assert "CUDA execution failed (CUDAExecutionProvider failed while running: stand-in failure); using " \
           "CPUExecutionProvider." in health["provider_warning"]
    assert _runs(ort) == [[CUDA, CPU], [CPU]]


def test_preload_failure_is_a_warning(tagger, ort):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.PRELOAD_ERROR = "libcudnn.so.9 missing"
    module, client, health = tagger("auto")
    assert health["provider_warning"] == "Unable to preload packaged CUDA libraries: libcudnn.so.9 missing"
    assert health["runtime_diagnostics"]["preload"] == {"attempted": True, "succeeded": False,
                                                        "error": "libcudnn.so.9 missing"}
    assert health["execution_state"] == "cuda"


@pytest.mark.parametrize("profile, warning", [
    (["none"], "ONNX Runtime profiling did not identify which provider executed model nodes."),
    (["invalid"], "Unable to read ONNX Runtime execution profile: "),
])
def test_unreadable_profiles(tagger, ort, temp_dir, profile, warning):
    ort.PROFILE_PROVIDERS = profile
    module, client, health = tagger("cpu")
    assert health["execution_state"] == "unknown" and health["execution_verified"] is False
    assert health["active_provider"] is None and health["provider_node_counts"] == {}
    assert health["profile_warning"].startswith(warning)
    assert tagger_support.profile_leftovers(temp_dir) == []


def test_two_prediction_slots(tagger, ort, red_image, monkeypatch):
    ort.AVAILABLE_PROVIDERS = [CUDA, CPU]
    ort.PROFILE_PROVIDERS = [CPU]
    module, client, health = tagger("auto")
    entered, release = [], threading.Event()
    original = module.preprocess

    def held(path):
        entered.append(path)
        assert release.wait(120)
        return original(path)

    monkeypatch.setattr(module, "preprocess", held)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(
        client.post("/predict", json={"file_path": str(red_image)}))) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        deadline = time.monotonic() + 60
        while len(entered) < 2:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        # both slots are taken: a third prediction cannot start until one is given back
        assert module._prediction_slots.acquire(blocking=False) is False
    finally:
        release.set()
        for thread in threads:
            thread.join(120)
    assert [answer.status_code for answer in answers] == [200, 200, 200]
    assert len(entered) == 3

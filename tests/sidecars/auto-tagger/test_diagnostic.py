"""The strict CUDA diagnostic: one at a time, only with a model, and its verdict from the real probe runs."""

import os
import threading
import time

import pytest

import tagger_support

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"


@pytest.fixture
def loaded(client_for, model_dir, red_image, monkeypatch):
    monkeypatch.setenv("PATH", os.pathsep.join([str(tagger_support.FAKE_GPU), os.environ.get("PATH", "")]))

    def start(**env):
        module, client = client_for(TAGGER_REQUESTED_DEVICE="cpu", TAGGER_MODEL_DIR=model_dir, **env)
        assert client.post("/predict", json={"file_path": str(red_image)}).status_code == 200
        return module, client

    return start


def _wait_for(condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


def test_before_a_model_is_loaded(client_for, model_dir):
    module, client = client_for(TAGGER_MODEL_DIR=model_dir)
    answer = client.post("/runtime-diagnostic")
    assert (answer.status_code, answer.json()) == (503, {"detail": "No loaded Auto Tagger model to probe"})


def test_a_second_diagnostic_is_refused_while_one_runs(loaded, monkeypatch):
    module, client = loaded()
    entered, release = threading.Event(), threading.Event()
    calls = []

    def held_probe(arguments, timeout):
        calls.append(arguments)
        entered.set()
        assert release.wait(120)
        return {"status": "failed", "exit_code": 1, "error": "held", "probe": None, "stdout": "",
                "stderr": "cuda error", "highlights": "cuda error"}

    monkeypatch.setattr(module, "run_probe", held_probe)
    results = {}
    first = threading.Thread(target=lambda: results.setdefault("first", client.post("/runtime-diagnostic")))
    first.start()
    try:
        assert entered.wait(60)
        second = client.post("/runtime-diagnostic")
        assert (second.status_code, second.json()) == (409, {"detail": "CUDA diagnostic is already running"})
    finally:
        release.set()
        first.join(120)
    assert results["first"].status_code == 200
    assert results["first"].json()["status"] == "failed"
    # the lock was let go: a third one runs
    assert client.post("/runtime-diagnostic").status_code == 200
    assert len(calls) == 4


def test_cuda_not_verified_on_this_machine(loaded, tmp_path):
    module, client = loaded()
    report = client.post("/runtime-diagnostic")
    assert report.status_code == 200
    body = report.json()
    assert body["status"] == "failed"
    assert body["exit_code"] == 1
    assert body["inventory"]["status"] == "completed"
    inventory = body["inventory"]["probe"]["runtime"]
    assert inventory["nvidia_smi"] == {"available": True, "output": "NVIDIA Stand-in RTX, 550.54.14, 8.9, 24564 MiB",
                                       "error": None}
    assert inventory["ort_import"] == "succeeded"
    assert "onnxruntime version" in inventory["ort_debug_output"]
    primary = body["primary"]
    assert primary["status"] == "completed" and primary["exit_code"] == 0
    assert body["probe"] == primary["probe"]
    assert body["probe"]["execution"]["provider_node_counts"] == {CPU: 4}
    assert body["probe"]["runtime"]["wrapper_fallback_disabled"] is True
    strict = body["strict_stage"]
    assert strict["status"] == "completed"
    assert strict["probe"]["runtime"]["cpu_fallback_disabled"] is True
    assert CUDA in body["highlights"]
    assert len(body["highlights"]) <= 16384
    assert body["stdout"] == primary["stdout"] and body["stderr"] == primary["stderr"]


def test_cuda_verified(loaded, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_STANDIN_ORT_PROVIDERS", f"{CUDA},{CPU}")
    module, client = loaded()
    body = client.post("/runtime-diagnostic").json()
    assert body["status"] == "completed" and body["exit_code"] == 0
    assert body["probe"]["execution"]["provider_node_counts"] == {CUDA: 4}
    assert body["strict_stage"] is None


def test_cuda_failing_in_the_strict_stage(loaded, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_STANDIN_ORT_PROVIDERS", f"{CUDA},{CPU}")
    monkeypatch.setenv("QUILLMARSH_STANDIN_ORT_PROFILE", CPU)
    monkeypatch.setenv("QUILLMARSH_STANDIN_ORT_FAIL_RUN", CUDA)
    module, client = loaded()
    body = client.post("/runtime-diagnostic").json()
    assert body["status"] == "failed"
    assert body["primary"]["exit_code"] == 1
    assert body["probe"]["execution"]["error_type"] == "EPFail"
    assert body["strict_stage"]["exit_code"] == 1
    assert body["exit_code"] == 1
    assert "CUDAExecutionProvider failed while running: stand-in failure" in body["highlights"]


def test_inventory_eats_the_deadline(loaded, monkeypatch):
    module, client = loaded()
    monkeypatch.setattr(module, "DIAGNOSTIC_DEADLINE_SECONDS", 0.0)
    body = client.post("/runtime-diagnostic").json()
    assert body["status"] == "failed" and body["exit_code"] is None and body["probe"] is None
    assert body["primary"] == {"status": "timed_out", "timeout_seconds": 0, "exit_code": None,
                               "error": "Runtime inventory consumed the diagnostic deadline", "probe": None,
                               "stdout": "", "stderr": "", "highlights": ""}
    assert body["strict_stage"] is None


@pytest.mark.parametrize("primary_code, cuda_nodes, strict, status, expected", [
    (0, 4, None, "completed", 0),
    (3, 4, None, "failed", 3),
    (0, 0, {"status": "timed_out", "exit_code": None}, "failed", None),
    (0, 0, {"status": "failed", "exit_code": 3}, "failed", 3),
    (0, 0, {"status": "completed", "exit_code": 0}, "failed", 1),
    (2, 0, {"status": "completed", "exit_code": 0}, "failed", 2),
])
def test_verdict(loaded, monkeypatch, primary_code, cuda_nodes, strict, status, expected):
    module, client = loaded()
    counts = {CUDA: cuda_nodes} if cuda_nodes else {CPU: 4}
    report = {"execution": {"provider_node_counts": counts, "error": None}}

    def fake_probe(arguments, timeout):
        if "--inventory-only" in arguments:
            return {"status": "completed", "exit_code": 0, "probe": {}, "stdout": "", "stderr": "", "highlights": ""}
        if "--disable-cpu-fallback" in arguments:
            assert strict is not None, "no strict stage expected"
            return {**strict, "probe": None, "stdout": "", "stderr": "", "highlights": "strict cuda line"}
        return {"status": "completed" if primary_code == 0 else "failed", "exit_code": primary_code,
                "probe": report, "stdout": "", "stderr": "", "highlights": "primary cuda line"}

    monkeypatch.setattr(module, "run_probe", fake_probe)
    body = client.post("/runtime-diagnostic").json()
    assert (body["status"], body["exit_code"]) == (status, expected)
    assert body["highlights"] == ("primary cuda line" if strict is None else "primary cuda line\nstrict cuda line")
    assert (body["strict_stage"] is None) == (strict is None)


def test_probe_runs_are_bounded_and_time_out(load_app, tmp_path, monkeypatch):
    module = load_app()
    script = tmp_path / "noisy_probe.py"
    script.write_text(
        "import sys, time\n"
        "sys.stdout.buffer.write(b'\\xff\\xfe' + b'x' * 70000 + b'\\n{\"partial\": 1}\\n')\n"
        "sys.stdout.flush()\n"
        "sys.stderr.write('cuDNN failed\\x00 to load\\n')\n"
        "sys.stderr.flush()\n"
        "if '--hang' in sys.argv:\n"
        "    time.sleep(600)\n")
    monkeypatch.setattr(module, "PROBE_SCRIPT", script)
    done = module.run_probe([], 60)
    assert done["status"] == "completed" and done["exit_code"] == 0
    assert done["probe"] == {"partial": 1}
    assert len(done["stdout"]) == 65536 and "\n... diagnostic output omitted ...\n" in done["stdout"]
    assert done["highlights"] == "cuDNN failed to load"
    hung = module.run_probe(["--hang"], 2)
    assert hung["status"] == "timed_out" and hung["exit_code"] is None and hung["timeout_seconds"] == 2
    assert hung["probe"] in (None, {"partial": 1})  # how far it got before the limit depends on the load
    monkeypatch.setattr(module.sys, "executable", str(tmp_path / "no-python"))
    failed = module.run_probe([], 5)
    assert failed["status"] == "failed" and failed["exit_code"] is None
    assert failed["error"].startswith("Failed to launch CUDA diagnostic: ")


def test_probe_without_a_report(load_app, tmp_path, monkeypatch):
    module = load_app()
    script = tmp_path / "quiet_probe.py"
    script.write_text("import sys\nprint('CUDA error: nothing to report')\nsys.exit(4)\n")
    monkeypatch.setattr(module, "PROBE_SCRIPT", script)
    result = module.run_probe([], 60)
    assert result["status"] == "invalid_output" and result["exit_code"] == 4 and result["probe"] is None
    assert result["error"]
    assert result["highlights"] == "CUDA error: nothing to report"

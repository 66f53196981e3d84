"""The runtime probe script run as its own process."""

import json
import subprocess
import sys

import pytest

import app
import tagger_support

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"


def _fake_distribution(site, name, version, files):
    """An installed distribution's metadata with its file list, and the files it lists."""
    info = site / f"{name.replace('-', '_')}-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    records = []
    for relative, data in files:
        if data is not None:
            target = site / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        records.append(f"{relative},,")
    (info / "RECORD").write_text("\n".join(records) + "\n")


def run_probe(tmp_path, *arguments, path_dirs=(tagger_support.FAKE_GPU,), extra_pythonpath=(), standins=True,
              **variables):
    env = tagger_support.probe_environment(tmp_path, path_dirs=path_dirs, extra_pythonpath=extra_pythonpath,
                                           **variables)
    if not standins:
        env["PYTHONPATH"] = env["PYTHONPATH"].replace(str(tagger_support.STANDINS), str(tmp_path / "empty"))
    completed = subprocess.run([sys.executable, str(tagger_support.SIDECAR / "runtime_probe.py"), *map(str, arguments)],
                               capture_output=True, text=True, env=env, timeout=120)
    return completed


def _final_report(stdout):
    start = stdout.index("\n{") + 1 if "\n{" in stdout else 0
    return json.loads(stdout[start:])


def test_inventory_only(tmp_path):
    site = tmp_path / "site"
    _fake_distribution(site, "nvidia-cudnn-cu12", "9.1.0.70", [
        ("nvidia/cudnn/lib/libcudnn.so.9", b"\x7fELF cudnn"),
        ("nvidia/cudnn/lib/libcudnn_ops.so", b"\x7fELF ops"),
        ("nvidia/cudnn/lib/missing.so", None),
        ("nvidia/cudnn/include/cudnn.h", b"header"),
    ])
    _fake_distribution(site, "Onnxruntime_GPU", "1.23.2", [("onnxruntime/capi/onnxruntime.pyd", b"MZ")])
    _fake_distribution(site, "requests", "2.0", [("requests/thing.so", b"x")])
    completed = run_probe(tmp_path, "--inventory-only", "--debug-info", extra_pythonpath=[site])
    assert completed.returncode == 0, completed.stderr
    first_line, rest = completed.stdout.split("\n", 1)
    early = json.loads(first_line)
    assert early["inventory_only"] is True and early["runtime"]["ort_import"] == "pending"
    assert list(early) == sorted(early)
    final = _final_report(rest)
    runtime = final["runtime"]
    assert final["inventory_only"] is True
    assert runtime["ort_import"] == "succeeded"
    assert runtime["nvidia_smi"] == {"available": True, "output": "NVIDIA Stand-in RTX, 550.54.14, 8.9, 24564 MiB",
                                     "error": None}
    assert runtime["packages"]["nvidia-cudnn-cu12"] == "9.1.0.70"
    assert runtime["packages"]["onnxruntime-gpu"] == "1.23.2"
    assert "requests" not in runtime["packages"]
    assert list(runtime["packages"]) == sorted(runtime["packages"])
    libraries = [(entry["package"], entry["name"], entry["exists"], entry["bytes"])
                 for entry in runtime["native_libraries"]]
    assert libraries == [("Onnxruntime_GPU", "onnxruntime.pyd", True, 2),
                         ("nvidia-cudnn-cu12", "libcudnn.so.9", True, 10),
                         ("nvidia-cudnn-cu12", "libcudnn_ops.so", True, 8),
                         ("nvidia-cudnn-cu12", "missing.so", False, None)]
    assert runtime["native_libraries"][1]["path"] == str((site / "nvidia/cudnn/lib/libcudnn.so.9").resolve())
    assert "onnxruntime version: 1.23.2" in runtime["ort_debug_output"]
    assert runtime["preload"] == {"attempted": True, "succeeded": True, "error": None}
    assert runtime["available_providers"] == [CPU]
    assert final["runtime"]["python_executable"] == sys.executable
    assert completed.stdout.rstrip().endswith("}")
    assert '\n  "runtime": {' in completed.stdout  # two-space indentation, sorted keys


@pytest.mark.parametrize("path_dirs, failing, expected", [
    ((), None, {"available": False, "output": None, "error": "nvidia-smi not found"}),
    ((tagger_support.FAKE_GPU,), "1", {"available": True, "output": None,
                                       "error": "NVIDIA-SMI has failed because it couldn't communicate with the "
                                                "NVIDIA driver."}),
])
def test_nvidia_smi_absent_or_failing(tmp_path, path_dirs, failing, expected):
    variables = {"QUILLMARSH_STANDIN_NVIDIA_SMI_FAIL": failing} if failing else {}
    completed = run_probe(tmp_path, "--inventory-only", path_dirs=path_dirs, **variables)
    assert completed.returncode == 0
    assert _final_report(completed.stdout.split("\n", 1)[1])["runtime"]["nvidia_smi"] == expected


def test_inventory_without_the_runtime(tmp_path):
    completed = run_probe(tmp_path, "--inventory-only", standins=False)
    assert completed.returncode == 1
    final = _final_report(completed.stdout.split("\n", 1)[1])
    assert final["runtime"]["ort_import"] == "failed"
    assert "onnxruntime" in final["runtime"]["ort_import_error"]


def test_cpu_run(tmp_path):
    model = tagger_support.write_model(tmp_path / "models" / "vit-v3") / "model.onnx"
    completed = run_probe(tmp_path, model, "--provider", "cpu", "--optimization", "basic", "--verbose")
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert sorted(report) == ["execution", "model", "runtime", "strict_stage"]
    assert report["model"] == {"path": str(model.resolve()), "name": "vit-v3",
                               "sha256": tagger_support.sha256_of(model), "bytes": model.stat().st_size,
                               "input_name": "input", "input_shape": ["batch", 448, 448, 3],
                               "input_type": "tensor(float)"}
    execution = report["execution"]
    assert execution["provider_node_counts"] == {CPU: 4}
    assert execution["error"] is None and execution["inference_ms"] >= 0
    runtime = report["runtime"]
    assert runtime["requested_providers"] == [CPU] and runtime["registered_providers"] == [CPU]
    assert runtime["preload"] == {"attempted": False, "succeeded": None, "error": None}
    assert runtime["optimization"] == "basic" and runtime["wrapper_fallback_disabled"] is False
    assert runtime["cpu_fallback_disabled"] is False
    assert report["strict_stage"] is None
    assert tagger_support.profile_leftovers(tmp_path / "probe-tmp") == []


@pytest.mark.parametrize("providers, extra, code, strict_ran", [
    (CPU, ["--strict-on-zero-cuda"], 1, True),
    (CPU, [], 0, False),
    (CPU, ["--strict-on-zero-cuda", "--disable-wrapper-fallback"], 1, True),
    (f"{CUDA},{CPU}", ["--strict-on-zero-cuda", "--disable-wrapper-fallback"], 0, False),
])
def test_cuda_runs(tmp_path, providers, extra, code, strict_ran):
    model = tagger_support.write_model(tmp_path / "models" / "vit-v3") / "model.onnx"
    completed = run_probe(tmp_path, model, *extra, QUILLMARSH_STANDIN_ORT_PROVIDERS=providers)
    assert completed.returncode == code, completed.stderr
    # the runtime's wrapper prints its own fallback notes before the report
    report = app.find_report(completed.stdout)
    assert report["runtime"]["requested_providers"] == [CUDA, CPU]
    assert (report["strict_stage"] is not None) == strict_ran
    if strict_ran:
        strict = report["strict_stage"]
        assert strict["requested_providers"] == [CUDA] and strict["cpu_ep_fallback_disabled"] is True
        assert strict["execution"]["error"] or not strict["execution"]["provider_node_counts"].get(CUDA)
    else:
        assert report["execution"]["provider_node_counts"] == {(CUDA if CUDA in providers else CPU): 4}
    assert tagger_support.profile_leftovers(tmp_path / "probe-tmp") == []


def test_unsupported_input_type_and_missing_model(tmp_path):
    import onnx
    from onnx import TensorProto, helper

    folder = tmp_path / "models" / "odd"
    folder.mkdir(parents=True)
    graph = helper.make_graph([helper.make_node("Identity", ["input"], ["output"])], "odd",
                              [helper.make_tensor_value_info("input", TensorProto.STRING, [1])],
                              [helper.make_tensor_value_info("output", TensorProto.STRING, [1])])
    onnx.save(helper.make_model(graph), str(folder / "model.onnx"))
    completed = run_probe(tmp_path, folder / "model.onnx", "--provider", "cpu")
    assert completed.returncode == 1
    execution = json.loads(completed.stdout)["execution"]
    assert execution["error"] == "Unsupported model input type: tensor(string)"
    missing = run_probe(tmp_path, tmp_path / "none.onnx", "--provider", "cpu")
    assert missing.returncode == 1
    assert json.loads(missing.stdout)["execution"]["error"]


def test_model_path_is_required(tmp_path):
    assert run_probe(tmp_path).returncode != 0


def test_stand_in_records_calls(tmp_path):
    model = tagger_support.write_model(tmp_path / "models" / "vit-v3") / "model.onnx"
    record = tmp_path / "record"
    completed = run_probe(tmp_path, model, "--disable-wrapper-fallback", QUILLMARSH_STANDIN_RECORD=record,
                          QUILLMARSH_STANDIN_ORT_PROVIDERS=f"{CUDA},{CPU}")
    assert completed.returncode == 0, completed.stderr
    calls = [json.loads(line) for line in (record / "onnxruntime.jsonl").read_text().splitlines()]
    names = [call["call"] for call in calls]
    assert names.index("preload_dlls") < names.index("InferenceSession") < names.index("run")
    created = next(call for call in calls if call["call"] == "InferenceSession")
    assert created["providers"] == [CUDA, CPU] and created["enable_fallback"] is False
    assert created["options"]["logid"] == ""

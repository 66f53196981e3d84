"""Strict ONNX Runtime diagnostic for the Auto Tagger.

Runs one model inference on a chosen execution provider and reports, as JSON on standard output, what the
runtime offered, what the session registered and which provider its profile says executed the model nodes.
With --inventory-only it reports the installed runtime, GPU and native libraries without loading a model.
Exit status: 0 for a successful run, 1 for a failed one.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import hashlib
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path, PurePath

CUDA_PROVIDER = "CUDAExecutionProvider"
CPU_PROVIDER = "CPUExecutionProvider"
DEBUG_OUTPUT_LIMIT = 65536
NVIDIA_SMI_TIMEOUT_SECONDS = 10
NATIVE_SUFFIXES = (".dll", ".dylib", ".pyd", ".so")
OPTIMIZATION_LEVELS = {"all": "ORT_ENABLE_ALL", "basic": "ORT_ENABLE_BASIC", "disabled": "ORT_DISABLE_ALL"}
INPUT_TYPES = {
    "tensor(float)": "float32",
    "tensor(float16)": "float16",
    "tensor(double)": "float64",
    "tensor(int64)": "int64",
    "tensor(int32)": "int32",
    "tensor(uint8)": "uint8",
    "tensor(int8)": "int8",
}


def _normalised_name(name: str) -> str:
    return name.lower().replace("_", "-").replace(".", "-")


def installed_runtime_packages() -> dict:
    """Versions of numpy, the runtime builds and every nvidia-* distribution, sorted by name."""
    found = {}
    for dist in metadata.distributions():
        name = dist.metadata.get("Name") if dist.metadata else None
        if not name:
            continue
        key = _normalised_name(name)
        if key in ("numpy", "onnxruntime", "onnxruntime-gpu") or key.startswith("nvidia-"):
            found.setdefault(key, dist.version)
    return dict(sorted(found.items()))


def native_libraries() -> list:
    entries = {}
    for dist in metadata.distributions():
        name = dist.metadata.get("Name") if dist.metadata else None
        if not name:
            continue
        key = name.lower().replace("_", "-")
        if not (key.startswith("nvidia-") or key.startswith("onnxruntime")):
            continue
        for listed in dist.files or []:
            file_name = PurePath(str(listed)).name
            if not (file_name.endswith(NATIVE_SUFFIXES) or ".so." in file_name):
                continue
            located = Path(str(dist.locate_file(listed)))
            exists = located.exists()
            path = str(located.resolve()) if exists else str(located)
            if path in entries:
                continue
            size = None
            if exists:
                with contextlib.suppress(OSError):
                    size = located.stat().st_size
            entries[path] = {"package": name, "name": file_name, "path": path, "exists": exists, "bytes": size}
    return sorted(entries.values(), key=lambda item: (item["package"], item["name"], item["path"]))


def nvidia_smi() -> dict:
    program = shutil.which("nvidia-smi")
    if not program:
        return {"available": False, "output": None, "error": "nvidia-smi not found"}
    try:
        completed = subprocess.run(
            [program, "--query-gpu=name,driver_version,compute_cap,memory.total", "--format=csv,noheader"],
            capture_output=True, text=True, errors="replace", timeout=NVIDIA_SMI_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return {"available": True, "output": None,
                "error": f"nvidia-smi did not finish within {NVIDIA_SMI_TIMEOUT_SECONDS} seconds"}
    except OSError as exc:
        return {"available": True, "output": None, "error": str(exc)}
    if completed.returncode != 0:
        message = completed.stderr.strip() or completed.stdout.strip()
        return {"available": True, "output": None,
                "error": message or f"nvidia-smi exited with status {completed.returncode}"}
    return {"available": True, "output": completed.stdout.strip(), "error": None}


def inventory() -> dict:
    return {
        "python": platform.python_version(),
        "python_executable": sys.executable,
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": installed_runtime_packages(),
        "native_libraries": native_libraries(),
        "nvidia_smi": nvidia_smi(),
    }


def summarise_profile(path: str) -> tuple:
    """Node counts and total durations (ms) per provider from an ONNX Runtime profile file."""
    with open(path, "r", encoding="utf-8") as source:
        data = json.load(source)
    events = data.get("traceEvents", []) if isinstance(data, dict) else data
    if not isinstance(events, list):
        raise ValueError("profile holds no event list")
    counts: dict = {}
    durations_us: dict = {}
    for event in events:
        if not isinstance(event, dict) or event.get("cat") != "Node":
            continue
        args = event.get("args") or {}
        provider = args.get("provider") if isinstance(args, dict) else None
        if not provider:
            continue
        counts[provider] = counts.get(provider, 0) + 1
        durations_us[provider] = durations_us.get(provider, 0) + float(event.get("dur") or 0)
    durations = {name: round(value / 1000.0, 3) for name, value in durations_us.items()}
    return dict(sorted(counts.items())), dict(sorted(durations.items()))


def remove_profiles(prefix: str, path: str | None = None) -> None:
    candidates = set(glob.glob(glob.escape(prefix) + "*.json"))
    if path:
        candidates.add(path)
    for candidate in candidates:
        with contextlib.suppress(OSError):
            os.remove(candidate)


def capture_debug_info(ort) -> tuple:
    """ONNX Runtime's own debug print-out (trimmed, its last 65536 characters), or the reason it failed."""
    buffer = io.StringIO()
    try:
        with contextlib.redirect_stdout(buffer):
            ort.print_debug_info()
    except Exception as exc:  # an older runtime has no such function; say so instead of failing the probe
        return None, f"{type(exc).__name__}: {exc}"
    return buffer.getvalue().strip()[-DEBUG_OUTPUT_LIMIT:], None


def file_digest(path: str) -> tuple:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as source:
        for chunk in iter(lambda: source.read(1 << 20), b""):
            digest.update(chunk)
            size += len(chunk)
    return digest.hexdigest(), size


def _no_wrapper_fallback_session(ort):
    # The Python wrapper retries a failed CUDA session on the CPU provider on its own and hides the failure;
    # its switch is only reachable before the session is created.
    class Session(ort.InferenceSession):
        def _create_inference_session(self, *args, **kwargs):
            self._enable_fallback = False
            return super()._create_inference_session(*args, **kwargs)

    return Session


def _zero_input(np, model_input) -> tuple:
    input_type = model_input.type
    if input_type not in INPUT_TYPES:
        raise TypeError(f"Unsupported model input type: {input_type}")
    shape = [dim if isinstance(dim, int) and dim > 0 else 1 for dim in (model_input.shape or [])]
    return np.zeros(shape, dtype=getattr(np, INPUT_TYPES[input_type])), shape


def run_stage(ort, np, model_path: str, providers: list, optimization: str, disable_cpu_fallback: bool,
              disable_wrapper_fallback: bool, verbose: bool) -> dict:
    prefix = os.path.join(tempfile.gettempdir(), f"quillmarsh-runtime-probe-{os.getpid()}-{time.time_ns()}")
    options = ort.SessionOptions()
    options.enable_profiling = True
    options.profile_file_prefix = prefix
    options.graph_optimization_level = getattr(ort.GraphOptimizationLevel, OPTIMIZATION_LEVELS[optimization])
    if disable_cpu_fallback:
        options.add_session_config_entry("session.disable_cpu_ep_fallback", "1")
    if verbose:
        options.log_severity_level = 0
        options.log_verbosity_level = 1
        options.logid = "quillmarsh-runtime-probe"
    stage = {
        "requested_providers": [entry[0] if isinstance(entry, tuple) else entry for entry in providers],
        "registered_providers": None,
        "provider_options": None,
        "cpu_ep_fallback_disabled": bool(disable_cpu_fallback),
        "wrapper_fallback_disabled": bool(disable_wrapper_fallback),
        "model_input": None,
        "execution": {"inference_ms": None, "provider_node_counts": {}, "provider_duration_ms": {},
                      "error_type": None, "error": None},
    }
    execution = stage["execution"]
    session = None
    profile_path = None
    try:
        session_class = _no_wrapper_fallback_session(ort) if disable_wrapper_fallback else ort.InferenceSession
        session = session_class(model_path, sess_options=options, providers=providers)
        if disable_wrapper_fallback:
            session.disable_fallback()
        stage["registered_providers"] = list(session.get_providers())
        stage["provider_options"] = dict(session.get_provider_options() or {})
        model_input = session.get_inputs()[0]
        stage["model_input"] = {"input_name": model_input.name, "input_shape": list(model_input.shape or []),
                                "input_type": model_input.type}
        feed, _ = _zero_input(np, model_input)
        started = time.perf_counter()
        session.run(None, {model_input.name: feed})
        execution["inference_ms"] = round((time.perf_counter() - started) * 1000.0, 3)
    except Exception as exc:
        execution["error_type"] = type(exc).__name__
        execution["error"] = str(exc)
    finally:
        if session is not None:
            try:
                profile_path = session.end_profiling() or None
                if profile_path:
                    counts, durations = summarise_profile(profile_path)
                    execution["provider_node_counts"] = counts
                    execution["provider_duration_ms"] = durations
            except Exception as exc:
                if execution["error"] is None:
                    execution["error_type"] = type(exc).__name__
                    execution["error"] = f"Unable to read ONNX Runtime execution profile: {exc}"
        remove_profiles(prefix, profile_path)
    return stage


def _cuda_nodes(execution: dict) -> int:
    return int((execution.get("provider_node_counts") or {}).get(CUDA_PROVIDER, 0) or 0)


def _print_report(report: dict, one_line: bool = False) -> None:
    if one_line:
        print(json.dumps(report, sort_keys=True), flush=True)
    else:
        print(json.dumps(report, sort_keys=True, indent=2), flush=True)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description="Check which ONNX Runtime provider really runs a model.")
    parser.add_argument("model", nargs="?", help="path of the .onnx model")
    parser.add_argument("--inventory-only", action="store_true")
    parser.add_argument("--provider", choices=("cuda", "cpu"), default="cuda")
    parser.add_argument("--optimization", choices=("all", "basic", "disabled"), default="all")
    parser.add_argument("--disable-cpu-fallback", action="store_true")
    parser.add_argument("--disable-wrapper-fallback", action="store_true")
    parser.add_argument("--strict-on-zero-cuda", action="store_true")
    parser.add_argument("--debug-info", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    return parser


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if not args.inventory_only and not args.model:
        parser.error("a model path is required unless --inventory-only is given")

    details = inventory()
    if args.inventory_only:
        _print_report({"inventory_only": True, "runtime": {**details, "ort_import": "pending"}}, one_line=True)
    try:
        import numpy as np
        import onnxruntime as ort
    except Exception as exc:
        details["ort_import"] = "failed"
        details["ort_import_error"] = f"{type(exc).__name__}: {exc}"
        if args.inventory_only:
            _print_report({"inventory_only": True, "runtime": details})
        else:
            _print_report({"model": None, "runtime": details,
                           "execution": {"inference_ms": None, "provider_node_counts": {},
                                         "provider_duration_ms": {}, "error_type": type(exc).__name__,
                                         "error": str(exc)},
                           "strict_stage": None})
        return 1
    details["ort_import"] = "succeeded"

    preload = {"attempted": args.provider == "cuda", "succeeded": None, "error": None}
    if preload["attempted"]:
        if hasattr(ort, "preload_dlls"):
            try:
                ort.preload_dlls(directory="")
                preload["succeeded"] = True
            except Exception as exc:
                preload["succeeded"] = False
                preload["error"] = str(exc)
        else:
            preload["succeeded"] = False
            preload["error"] = "onnxruntime.preload_dlls is not available in this runtime"

    debug_output, debug_error = (None, None)
    if args.debug_info:
        debug_output, debug_error = capture_debug_info(ort)

    if args.provider == "cuda":
        providers = [(CUDA_PROVIDER, {"device_id": 0}), CPU_PROVIDER]
    else:
        providers = [CPU_PROVIDER]
    try:
        available = list(ort.get_available_providers())
    except Exception as exc:
        available = []
        debug_error = debug_error or f"{type(exc).__name__}: {exc}"
    details.update({
        "onnxruntime": getattr(ort, "__version__", None),
        "available_providers": available,
        "requested_providers": [entry[0] if isinstance(entry, tuple) else entry for entry in providers],
        "preload": preload,
        "optimization": args.optimization,
        "cpu_fallback_disabled": bool(args.disable_cpu_fallback),
        "ort_debug_output": debug_output,
        "ort_debug_error": debug_error,
    })
    if args.inventory_only:
        _print_report({"inventory_only": True, "runtime": details})
        return 0

    model_path = str(Path(args.model).resolve())
    model = {"path": model_path, "name": Path(model_path).parent.name or Path(model_path).name,
             "sha256": None, "bytes": None}
    try:
        model["sha256"], model["bytes"] = file_digest(model_path)
    except OSError as exc:
        model["error"] = str(exc)

    stage = run_stage(ort, np, model_path, providers, args.optimization, args.disable_cpu_fallback,
                      args.disable_wrapper_fallback, args.verbose)
    if stage["model_input"]:
        model.update(stage["model_input"])
    details["registered_providers"] = stage["registered_providers"]
    details["provider_options"] = stage["provider_options"]
    details["wrapper_fallback_disabled"] = stage["wrapper_fallback_disabled"]
    execution = stage["execution"]

    strict = None
    if args.provider == "cuda" and args.strict_on_zero_cuda and _cuda_nodes(execution) == 0:
        strict = run_stage(ort, np, model_path, [(CUDA_PROVIDER, {"device_id": 0})], args.optimization, True,
                           args.disable_wrapper_fallback, args.verbose)

    _print_report({"model": model, "runtime": details, "execution": execution, "strict_stage": strict})
    if execution.get("error"):
        return 1
    if strict is not None and (strict["execution"].get("error") or _cuda_nodes(strict["execution"]) == 0):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A small ONNX Runtime: it evaluates ReduceMean, MatMul, Add and Sigmoid graphs with numpy.

The model is the real .onnx file, read with the onnx package. Execution providers are names only; which ones
the machine "offers", which fail and what the written profile claims are chosen by the test, either through
the module attributes below (set in-process) or through environment variables (for a sidecar started as its
own process). A module attribute left at None defers to its environment variable.

Module attribute / environment variable:

- AVAILABLE_PROVIDERS / QUILLMARSH_STANDIN_ORT_PROVIDERS: comma-separated providers that
  get_available_providers() lists (default "CPUExecutionProvider").
- UNREGISTERED_PROVIDERS / QUILLMARSH_STANDIN_ORT_UNREGISTERED: providers that are silently left out of a
  session that asked for them (session creation succeeds without them).
- FAIL_CREATE / QUILLMARSH_STANDIN_ORT_FAIL_CREATE: providers whose presence among the requested ones makes
  session creation raise RuntimeError (after leaving a partial profile file behind when profiling is on).
- FAIL_RUN / QUILLMARSH_STANDIN_ORT_FAIL_RUN: providers that raise EPFail from run() while they are the
  session's first provider.
- PROFILE_PROVIDERS / QUILLMARSH_STANDIN_ORT_PROFILE: the providers that the profile's "Node" events name,
  comma-separated and assigned to the graph's nodes in turn; empty means the session's first provider;
  "none" writes no Node events; "invalid" writes a profile that is not JSON.
- PRELOAD_ERROR / QUILLMARSH_STANDIN_ORT_PRELOAD_ERROR: preload_dlls() raises RuntimeError with this text.
- VERSION / QUILLMARSH_STANDIN_ORT_VERSION: the version reported (default "1.23.2").
- QUILLMARSH_STANDIN_RECORD: a folder; every call appends one JSON line to <folder>/onnxruntime.jsonl.

CALLS (a list) records every call in-process as (name, details) pairs.
"""

from __future__ import annotations

import json
import os
import threading
import time

import numpy as np

AVAILABLE_PROVIDERS = None
UNREGISTERED_PROVIDERS = None
FAIL_CREATE = None
FAIL_RUN = None
PROFILE_PROVIDERS = None
PRELOAD_ERROR = None
VERSION = None

CALLS: list = []
_calls_lock = threading.Lock()

ALL_PROVIDERS = ["CUDAExecutionProvider", "CPUExecutionProvider"]


def _setting(attribute: str, variable: str, default):
    value = globals()[attribute]
    if value is not None:
        return value
    text = os.environ.get(variable)
    return default if text is None else text


def _provider_list(attribute: str, variable: str, default: str = "") -> list:
    value = _setting(attribute, variable, default)
    if isinstance(value, str):
        value = [part.strip() for part in value.split(",")]
    return [name for name in value if name]


def _record(name: str, **details) -> None:
    with _calls_lock:
        CALLS.append((name, details))
    folder = os.environ.get("QUILLMARSH_STANDIN_RECORD")
    if folder:
        os.makedirs(folder, exist_ok=True)
        line = json.dumps({"call": name, **details}, default=str)
        with _calls_lock, open(os.path.join(folder, "onnxruntime.jsonl"), "a", encoding="utf-8") as out:
            out.write(line + "\n")


def _version() -> str:
    return str(_setting("VERSION", "QUILLMARSH_STANDIN_ORT_VERSION", "1.23.2"))


def __getattr__(name):
    if name == "__version__":
        return _version()
    raise AttributeError(name)


def get_version_string() -> str:
    return _version()


def get_device() -> str:
    return "GPU" if "CUDAExecutionProvider" in get_available_providers() else "CPU"


def get_available_providers() -> list:
    providers = _provider_list("AVAILABLE_PROVIDERS", "QUILLMARSH_STANDIN_ORT_PROVIDERS", "CPUExecutionProvider")
    _record("get_available_providers", providers=providers)
    return list(providers)


def get_all_providers() -> list:
    return list(ALL_PROVIDERS)


def preload_dlls(cuda: bool = True, cudnn: bool = True, msvc: bool = True, directory=None) -> None:
    _record("preload_dlls", cuda=cuda, cudnn=cudnn, msvc=msvc, directory=directory)
    error = _setting("PRELOAD_ERROR", "QUILLMARSH_STANDIN_ORT_PRELOAD_ERROR", "")
    if error:
        raise RuntimeError(error)


def print_debug_info() -> None:
    print(f"onnxruntime version: {_version()}")
    print(f"available providers: {', '.join(get_available_providers())}")
    print("loaded native libraries: (stand-in, none)")


class EPFail(RuntimeError):
    """An execution provider failed while running (the wrapper may fall back)."""


class InvalidArgument(ValueError):
    pass


class GraphOptimizationLevel:
    ORT_DISABLE_ALL = 0
    ORT_ENABLE_BASIC = 1
    ORT_ENABLE_EXTENDED = 2
    ORT_ENABLE_ALL = 99


class SessionOptions:
    def __init__(self):
        self.graph_optimization_level = GraphOptimizationLevel.ORT_ENABLE_ALL
        self.intra_op_num_threads = 0
        self.inter_op_num_threads = 0
        self.enable_profiling = False
        self.profile_file_prefix = "onnxruntime_profile_"
        self.log_severity_level = 2
        self.log_verbosity_level = 0
        self.logid = ""
        self._config: dict = {}

    def add_session_config_entry(self, key: str, value: str) -> None:
        self._config[str(key)] = str(value)

    def get_session_config_entry(self, key: str) -> str:
        return self._config[key]

    def describe(self) -> dict:
        return {
            "graph_optimization_level": self.graph_optimization_level,
            "intra_op_num_threads": self.intra_op_num_threads,
            "enable_profiling": self.enable_profiling,
            "profile_file_prefix": self.profile_file_prefix,
            "log_severity_level": self.log_severity_level,
            "log_verbosity_level": self.log_verbosity_level,
            "logid": self.logid,
            "config": dict(self._config),
        }


class NodeArg:
    def __init__(self, name: str, shape: list, type_: str):
        self.name = name
        self.shape = shape
        self.type = type_

    def __repr__(self):
        return f"NodeArg(name={self.name!r}, type={self.type!r}, shape={self.shape!r})"


_ELEMENT_TYPES = {1: "tensor(float)", 2: "tensor(uint8)", 3: "tensor(int8)", 6: "tensor(int32)",
                  7: "tensor(int64)", 10: "tensor(float16)", 11: "tensor(double)", 9: "tensor(bool)",
                  8: "tensor(string)"}
_NUMPY_TYPES = {"tensor(float)": np.float32, "tensor(uint8)": np.uint8, "tensor(int8)": np.int8,
                "tensor(int32)": np.int32, "tensor(int64)": np.int64, "tensor(float16)": np.float16,
                "tensor(double)": np.float64, "tensor(bool)": np.bool_}


def _value_info_arg(info) -> NodeArg:
    tensor = info.type.tensor_type
    shape = []
    for dim in tensor.shape.dim:
        if dim.HasField("dim_value"):
            shape.append(int(dim.dim_value))
        elif dim.HasField("dim_param"):
            shape.append(dim.dim_param)
        else:
            shape.append(None)
    return NodeArg(info.name, shape, _ELEMENT_TYPES.get(tensor.elem_type, f"tensor(type{tensor.elem_type})"))


def _provider_name(entry) -> str:
    return entry[0] if isinstance(entry, (tuple, list)) else str(entry)


class Session:
    pass


class InferenceSession(Session):
    """Mirrors the Python wrapper: a fallback to the CPU provider that the wrapper may take on an EP failure."""

    def __init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, **kwargs):
        self._model_path = path_or_bytes
        self._sess_options = sess_options or SessionOptions()
        self._enable_fallback = True
        self._fallback_providers = ["CPUExecutionProvider"]
        self._events: list = []
        self._profile_start_ns = time.time_ns()
        self._profiling_ended = False
        requested = list(providers) if providers else ["CPUExecutionProvider"]
        try:
            self._create_inference_session(requested, provider_options)
        except (ValueError, RuntimeError) as exc:
            if self._enable_fallback and any(_provider_name(p) != "CPUExecutionProvider" for p in requested):
                print(f"EP Error {exc} when using {requested}")
                print(f"Falling back to {self._fallback_providers} and retrying.")
                self._create_inference_session(self._fallback_providers, None)
                self.disable_fallback()
                return
            raise

    def _create_inference_session(self, providers, provider_options, disabled_optimizers=None):
        import onnx
        from onnx import numpy_helper

        names = [_provider_name(p) for p in providers]
        options = {}
        for index, entry in enumerate(providers):
            given = entry[1] if isinstance(entry, (tuple, list)) and len(entry) > 1 else {}
            if provider_options and index < len(provider_options):
                given = provider_options[index]
            options[_provider_name(entry)] = dict(given or {})
        _record("InferenceSession", model=str(self._model_path), providers=names,
                options=self._sess_options.describe(), enable_fallback=self._enable_fallback)
        available = get_available_providers()
        for name in names:
            if name not in ALL_PROVIDERS:
                raise ValueError(f"Unknown Provider Type: {name}")
        failing = set(_provider_list("FAIL_CREATE", "QUILLMARSH_STANDIN_ORT_FAIL_CREATE"))
        failed = [name for name in names if name in failing]
        if failed:
            if self._sess_options.enable_profiling:
                # The profiler had started before the provider gave up, as the real runtime's does.
                with open(f"{self._sess_options.profile_file_prefix}_partial.json", "w", encoding="utf-8") as out:
                    out.write("[")
            raise RuntimeError(f"{failed[0]} failed to initialize: stand-in failure")
        dropped = set(_provider_list("UNREGISTERED_PROVIDERS", "QUILLMARSH_STANDIN_ORT_UNREGISTERED"))
        registered = [name for name in names if name in available and name not in dropped]
        if "CPUExecutionProvider" not in registered and \
                self._sess_options._config.get("session.disable_cpu_ep_fallback") != "1":
            registered.append("CPUExecutionProvider")
        if not registered:
            raise RuntimeError("No execution provider could be registered and the CPU fallback is disabled")
        model = onnx.load(self._model_path) if isinstance(self._model_path, (str, os.PathLike)) \
            else onnx.load_from_string(self._model_path)
        graph = model.graph
        self._initializers = {init.name: numpy_helper.to_array(init) for init in graph.initializer}
        self._inputs = [_value_info_arg(info) for info in graph.input if info.name not in self._initializers]
        self._outputs = [_value_info_arg(info) for info in graph.output]
        self._nodes = list(graph.node)
        self._providers = registered
        self._provider_options = {}
        for name in registered:
            values = {"device_id": "0"} if name == "CUDAExecutionProvider" else {}
            values.update({key: str(value) for key, value in options.get(name, {}).items()})
            self._provider_options[name] = values

    def disable_fallback(self) -> None:
        self._enable_fallback = False

    def enable_fallback(self) -> None:
        self._enable_fallback = True

    def get_providers(self) -> list:
        return list(self._providers)

    def get_provider_options(self) -> dict:
        return {name: dict(values) for name, values in self._provider_options.items()}

    def set_providers(self, providers=None, provider_options=None) -> None:
        self._create_inference_session(list(providers or ["CPUExecutionProvider"]), provider_options)

    def get_inputs(self) -> list:
        return list(self._inputs)

    def get_outputs(self) -> list:
        return list(self._outputs)

    def get_session_options(self) -> SessionOptions:
        return self._sess_options

    def get_profiling_start_time_ns(self) -> int:
        return self._profile_start_ns

    def run(self, output_names, input_feed, run_options=None):
        try:
            return self._run(output_names, input_feed)
        except EPFail as exc:
            if self._enable_fallback:
                print(f"EP Error: {exc} using {self._providers}")
                print(f"Falling back to {self._fallback_providers} and retrying.")
                self.set_providers(self._fallback_providers)
                self.disable_fallback()
                return self._run(output_names, input_feed)
            raise

    def _run(self, output_names, input_feed):
        _record("run", providers=list(self._providers), inputs=sorted(input_feed))
        failing = set(_provider_list("FAIL_RUN", "QUILLMARSH_STANDIN_ORT_FAIL_RUN"))
        if self._providers and self._providers[0] in failing:
            raise EPFail(f"{self._providers[0]} failed while running: stand-in failure")
        values = dict(self._initializers)
        for arg in self._inputs:
            if arg.name not in input_feed:
                raise InvalidArgument(f"Missing Input: {arg.name}")
            array = np.asarray(input_feed[arg.name])
            expected = _NUMPY_TYPES.get(arg.type)
            if expected is not None and array.dtype != expected:
                raise InvalidArgument(f"Unexpected input data type. Actual: ({array.dtype}) , expected: ({arg.type})")
            if len(array.shape) != len(arg.shape):
                raise InvalidArgument(f"Invalid rank for input: {arg.name} Got: {len(array.shape)} "
                                      f"Expected: {len(arg.shape)}")
            values[arg.name] = array
        named = self._profile_names()
        for index, node in enumerate(self._nodes):
            started = time.perf_counter_ns()
            values[node.output[0]] = _evaluate(node, [values[name] for name in node.input])
            duration_us = max(1, (time.perf_counter_ns() - started) // 1000)
            if named:
                self._events.append({"cat": "Node", "name": node.name or f"{node.op_type}_{index}",
                                     "ts": (time.time_ns() - self._profile_start_ns) // 1000, "dur": duration_us,
                                     "ph": "X", "args": {"op_name": node.op_type,
                                                         "provider": named[index % len(named)]}})
        wanted = output_names or [arg.name for arg in self._outputs]
        return [values[name] for name in wanted]

    def _profile_names(self) -> list:
        names = _provider_list("PROFILE_PROVIDERS", "QUILLMARSH_STANDIN_ORT_PROFILE")
        if names == ["none"]:
            return []
        return names or self._providers[:1]

    def end_profiling(self) -> str:
        if not self._sess_options.enable_profiling or self._profiling_ended:
            return ""
        self._profiling_ended = True
        path = f"{self._sess_options.profile_file_prefix}_{time.strftime('%Y-%m-%d_%H-%M-%S')}.json"
        setting = _provider_list("PROFILE_PROVIDERS", "QUILLMARSH_STANDIN_ORT_PROFILE")
        with open(path, "w", encoding="utf-8") as out:
            if setting == ["invalid"]:
                out.write("[{\"cat\": \"Session\", ")
            else:
                session_event = {"cat": "Session", "name": "model_run", "ts": 0, "dur": 1, "ph": "X", "args": {}}
                json.dump([session_event] + self._events, out)
        _record("end_profiling", path=path)
        return path


def _evaluate(node, inputs):
    attributes = {attribute.name: attribute for attribute in node.attribute}
    if node.op_type == "ReduceMean":
        axes = tuple(attributes["axes"].ints) if "axes" in attributes else None
        if len(inputs) > 1:
            axes = tuple(int(axis) for axis in inputs[1])
        keepdims = bool(attributes["keepdims"].i) if "keepdims" in attributes else True
        return np.mean(inputs[0], axis=axes, keepdims=keepdims).astype(inputs[0].dtype)
    if node.op_type == "MatMul":
        return np.matmul(inputs[0], inputs[1])
    if node.op_type == "Add":
        return inputs[0] + inputs[1]
    if node.op_type == "Sigmoid":
        return (1.0 / (1.0 + np.exp(-inputs[0]))).astype(inputs[0].dtype)
    raise NotImplementedError(f"Could not find an implementation for {node.op_type} node")

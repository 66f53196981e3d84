"""Stand-in for torch: tensors are thin numpy wrappers, enough for the sidecars that call it.

Speaks: `tensor`, `from_numpy`, `zeros_like`, `no_grad`, `float16`, `float32`, `device`, `cuda.is_available()`,
and on tensors `.to(dtype=..., device=...)`, `.item()`, `.tolist()`, `.numpy()`, `.cpu()`, indexing, `.shape`,
`.dtype`, `.device`.

Configuration:
- `cuda.STANDIN_AVAILABLE` (module attribute, pytest): True or False decides `cuda.is_available()`; None (the
  default) leaves it to the environment.
- QUILLMARSH_STANDIN_CUDA: "1" makes `cuda.is_available()` answer True; anything else, or unset, False.
- QUILLMARSH_STANDIN_RECORD: a folder; every `cuda.is_available()` call appends a JSON line to
  <folder>/torch.jsonl.
"""

from __future__ import annotations

import json
import os
import types

import numpy as np

__version__ = "0.0.0+standin"


class dtype:
    def __init__(self, name: str, numpy_type):
        self.name = name
        self.numpy_type = numpy_type

    def __repr__(self) -> str:
        return f"torch.{self.name}"


float16 = dtype("float16", np.float16)
float32 = dtype("float32", np.float32)
float64 = dtype("float64", np.float64)
int64 = dtype("int64", np.int64)
half, float, double, long = float16, float32, float64, int64
_BY_NUMPY = {np.dtype(d.numpy_type): d for d in (float16, float32, float64, int64)}


class device:
    def __init__(self, kind="cpu"):
        self.type = str(getattr(kind, "type", kind)).split(":", 1)[0]

    def __eq__(self, other) -> bool:
        return self.type == device(other).type

    def __hash__(self) -> int:
        return hash(self.type)

    def __repr__(self) -> str:
        return f"device(type='{self.type}')"

    def __str__(self) -> str:
        return self.type


def _record(call: str, **fields) -> None:
    folder = os.environ.get("QUILLMARSH_STANDIN_RECORD")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "torch.jsonl"), "a", encoding="utf-8") as handle:
            handle.write(json.dumps({"call": call, **fields}) + "\n")


class Tensor:
    def __init__(self, array, device_=None):
        self.array = np.asarray(array)
        self.device = device(device_ or "cpu")

    @property
    def shape(self):
        return self.array.shape

    @property
    def dtype(self):
        return _BY_NUMPY.get(self.array.dtype, self.array.dtype)

    def to(self, *args, **kwargs) -> "Tensor":
        target_dtype, target_device = kwargs.get("dtype"), kwargs.get("device")
        for arg in args:
            if isinstance(arg, dtype):
                target_dtype = arg
            else:
                target_device = arg
        array = self.array.astype(target_dtype.numpy_type) if target_dtype is not None else self.array
        if target_device is not None and device(target_device).type == "cuda" and not cuda.is_available():
            raise RuntimeError("Torch not compiled with CUDA enabled")
        return Tensor(array, target_device if target_device is not None else self.device)

    def cpu(self) -> "Tensor":
        return Tensor(self.array, "cpu")

    def numpy(self):
        return self.array

    def item(self):
        return self.array.item()

    def tolist(self):
        return self.array.tolist()

    def __getitem__(self, index) -> "Tensor":
        return Tensor(self.array[index], self.device)

    def __len__(self) -> int:
        return len(self.array)

    def __iter__(self):
        return (Tensor(a, self.device) for a in self.array)

    def __repr__(self) -> str:
        return f"tensor({self.array!r})"


def tensor(data, dtype=None, device=None) -> Tensor:
    array = np.asarray(data)
    if dtype is not None:
        array = array.astype(dtype.numpy_type)
    return Tensor(array, device)


def from_numpy(array) -> Tensor:
    return Tensor(array)


def zeros_like(other: Tensor, dtype=None, device=None) -> Tensor:
    array = np.zeros_like(other.array, dtype=dtype.numpy_type if dtype is not None else None)
    return Tensor(array, device if device is not None else other.device)


class no_grad:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __call__(self, func):
        return func


inference_mode = no_grad


def _cuda_is_available() -> bool:
    if cuda.STANDIN_AVAILABLE is not None:
        answer = bool(cuda.STANDIN_AVAILABLE)
    else:
        answer = os.environ.get("QUILLMARSH_STANDIN_CUDA") == "1"
    _record("cuda.is_available", answer=answer)
    return answer


cuda = types.SimpleNamespace(STANDIN_AVAILABLE=None, is_available=_cuda_is_available,
                             device_count=lambda: 1 if _cuda_is_available() else 0)

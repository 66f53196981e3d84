"""The stand-ins' own switches, which the other sidecars' tests and the installed add-ons rely on."""

from __future__ import annotations

import json

import numpy as np
import pytest

import torch


@pytest.mark.parametrize("attribute, env, expected", [
    (None, None, False), (None, "1", True), (None, "0", False), (None, "true", False),
    (True, None, True), (False, "1", False),
])
def test_torch_cuda_availability(monkeypatch, attribute, env, expected):
    monkeypatch.setattr(torch.cuda, "STANDIN_AVAILABLE", attribute)
    if env is None:
        monkeypatch.delenv("QUILLMARSH_STANDIN_CUDA", raising=False)
    else:
        monkeypatch.setenv("QUILLMARSH_STANDIN_CUDA", env)
    assert torch.cuda.is_available() is expected


def test_torch_records_and_converts(monkeypatch, tmp_path):
    monkeypatch.setattr(torch.cuda, "STANDIN_AVAILABLE", None)
    monkeypatch.setenv("QUILLMARSH_STANDIN_RECORD", str(tmp_path))
    monkeypatch.setenv("QUILLMARSH_STANDIN_CUDA", "1")
    torch.cuda.is_available()
    assert [json.loads(l) for l in open(tmp_path / "torch.jsonl")] == [{"call": "cuda.is_available", "answer": True}]
    t = torch.tensor(np.ones((1, 3, 2, 2))).to(dtype=torch.float16, device="cuda")
    assert (t.dtype, str(t.device)) == (torch.float16, "cuda")
    z = torch.zeros_like(t)
    assert z.shape == (1, 3, 2, 2) and z.dtype == torch.float16 and not z.numpy().any()
    assert torch.tensor([2.5, 1.0])[0].item() == 2.5
    monkeypatch.setenv("QUILLMARSH_STANDIN_CUDA", "0")
    with pytest.raises(RuntimeError):
        t.to("cuda")

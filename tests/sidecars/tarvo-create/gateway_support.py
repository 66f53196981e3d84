"""Fixtures of the studio gateway suites: a studio session on a fresh fake backend, and prompt graphs."""

from __future__ import annotations

import copy
import json
from typing import Any, Optional

import controller_support as cs

OMIT = cs.fake_comfy_module().OMIT


def studio_prompt(face: str = "portrait of a lighthouse keeper", scene: str = "stormy coast") -> dict:
    """A prompt graph shaped like the bundled studio workflow."""
    return copy.deepcopy({
        "1": {"class_type": "UNETLoader", "inputs": {"unet_name": "tarvo-base.safetensors", "weight_dtype": "default"}},
        "2": {"class_type": "CLIPLoader", "inputs": {"clip_name": "tarvo-text.safetensors", "type": "stable_diffusion"}},
        "3": {"class_type": "VAELoader", "inputs": {"vae_name": "tarvo-vae.safetensors"}},
        "4": {"class_type": "TarvoSeedPlan", "inputs": {"text_seed": 1, "sampler_seed": 2, "filename_seed": 3}},
        "5": {"class_type": "TarvoText", "inputs": {"prefix": "", "text": face, "suffix": "", "seed": ["4", 0]}},
        "6": {"class_type": "TarvoPromptConditioning", "inputs": {
            "clip": ["2", 0], "face": ["5", 0], "scene": scene, "separator": ", ", "negative": "blurry",
            "prompt_sets_json": "[]", "prompt_set_index": 0}},
        "7": {"class_type": "TarvoSampler", "inputs": {"model": ["1", 0], "positive": ["6", 0], "negative": ["6", 1],
                                                       "seed": ["4", 1], "steps": 28, "cfg": 4.5,
                                                       "sampler_name": "euler"}},
        "8": {"class_type": "VAEDecode", "inputs": {"samples": ["7", 0], "vae": ["3", 0]}},
        "9": {"class_type": "TarvoImageSave", "inputs": {"images": ["8", 0], "filename_prefix": "tarvo",
                                                         "overwrite_mode": True}},
        "10": {"class_type": "SaveImage", "inputs": {"images": ["8", 0], "filename_prefix": "tarvo-draft"}},
    })


def save_prompt(prefix: Any = "bar") -> dict:
    """The smallest prompt: a decode feeding a SaveImage node "9"."""
    inputs = {"images": ["8", 0]}
    if prefix is not None:
        inputs["filename_prefix"] = prefix
    return {"8": {"class_type": "VAEDecode", "inputs": {"samples": ["7", 0], "vae": ["3", 0]}},
            "9": {"class_type": "SaveImage", "inputs": inputs}}


def editor_graph(destination: Any = None, *, final: Optional[dict] = None) -> dict:
    """An editor graph; `final` maps node ids to their qrv_final_output property."""
    extra: dict = {"ds": {"scale": 1, "offset": [0, 0]}}
    if destination is not None:
        extra["qrv_output_destination"] = destination
    nodes = [{"id": int(node_id), "type": "SaveImage", "properties": {"qrv_final_output": flag}}
             for node_id, flag in (final or {}).items()]
    return {"nodes": nodes, "links": [], "extra": extra}


def submission(prompt: Any, workflow: Any = None, **members) -> dict:
    body = {"prompt": prompt, "client_id": "page-chosen", **members}
    if workflow is not None:
        body["extra_data"] = {"extra_pnginfo": {"workflow": workflow}}
    return body


class GatewayCase(cs.FakeBackendCase):
    """A studio session on a fresh fake backend; requests go to /studio/{sid}/ in process."""

    def setUp(self) -> None:
        super().setUp()
        self.sid = self.new_session()["id"]
        self.base = f"/studio/{self.sid}/"
        self.prefix = f"/api/create/studio/{self.sid}/"
        self.fake.clear_log()

    def new_session(self, workspace: Optional[bool] = None) -> dict:
        """A further session; the readiness requests of its creation leave the backend's log."""
        session = super().new_session(workspace)
        self.fake.clear_log()
        return session

    @property
    def session(self) -> dict:
        return self.c.sessions[self.sid]

    def studio(self, method: str, route: str, sid: Optional[str] = None, **kw):
        base = self.base if sid is None else f"/studio/{sid}/"
        return self.client.request(method, base + route, **kw)

    def submit(self, body: Any, sid: Optional[str] = None, **kw):
        content = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return self.studio("POST", "prompt", sid, content=content, headers={"content-type": "application/json"}, **kw)

    def backend_routes(self, method: Optional[str] = None) -> list:
        return [e["route"] for e in self.fake.requests(method=method)]

    def upload(self, name: str = "photo.png", data: bytes = b"\x89PNG\r\n\x1a\nimage", sid: Optional[str] = None):
        return self.studio("POST", "upload/image", sid, files={"image": (name, data, "image/png")},
                           data={"subfolder": "../elsewhere", "type": "output", "overwrite": "true"})

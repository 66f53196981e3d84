"""A stand-in ComfyUI backend for the Tarvo Create tests.

It speaks the part of the backend's HTTP and WebSocket API that the controller and its studio gateway use, on a
free loopback port, with and without a leading "/api". Tests script its state through plain attributes and read
back every request it received.

In-process use:

    fake = FakeComfy()            # or FakeComfy(classes=[...]) to choose the node catalogue
    fake.start()                  # own thread, free 127.0.0.1 port; fake.origin, fake.port
    ...
    fake.stop()                   # or: with FakeComfy() as fake: ...

As a process (what a "local installation" runs):

    python3 -m fake_comfy --listen 127.0.0.1 --port N [--cpu]

Scriptable failures: `failures` maps a route key to one of
    {"status": int, "body": str|bytes, "headers": {...}}   an answer of its own (also a 200 with a canned body)
    {"redirect": url}                                     a 302 to that address
    {"non_json": True}                                    200 with a body that is not JSON
    {"stall": seconds}                                    wait, then answer normally (or as the other members say)
    {"drop": True}                                        close the TCP connection without an answer
plus an optional "times": n (the failure is removed after n uses). A route key is the request path without its
leading "/" and a leading "api/" ("queue", "history/<id>", "view", "api/jobs/<id>/cancel", "ws"), optionally
preceded by a method ("POST queue"); "history/*" matches every route below "history/", "*" every route.

Reading back: `log` (every request: method, path, route, query, headers, body), `ws_log` (socket connects,
disconnects, refusals, drops and messages from clients), `prompts` (bodies posted to `prompt`), `interrupts`,
`cancelled`. Moving prompts along: `queue_prompt`, `set_running`, `complete`, `fail`.
"""

import argparse
import asyncio
import base64
import copy
import json
import mimetypes
import os
import re
import signal
import socket
import sys
import threading
import time
import uuid
from pathlib import Path

from starlette.requests import Request
from starlette.responses import Response
from starlette.websockets import WebSocket, WebSocketDisconnect

FAKE_DIR = Path(__file__).resolve().parent


class _Omit:
    def __repr__(self):
        return "OMIT"


# Use as `next_prompt_id` (answer without a prompt id) or as complete()'s `status` (history record without status).
OMIT = _Omit()

FALLBACK_REQUIRED_CLASSES = [
    "CLIPLoader", "SaveImage", "TarvoImageSave", "TarvoPromptConditioning", "TarvoSampler", "TarvoSeedPlan",
    "TarvoText", "UNETLoader", "VAEDecode", "VAELoader",
]
FALLBACK_MODELS = [
    {"id": "base-unet", "folder": "unet", "filename": "tarvo-base.safetensors"},
    {"id": "text-encoder", "folder": "clip", "filename": "tarvo-text.safetensors"},
    {"id": "vae", "folder": "vae", "filename": "tarvo-vae.safetensors"},
]
# Classes a default backend offers beyond the required ones; EvilNode stands for any node outside the studio.
EXTRA_CLASSES = ["PreviewImage", "LoadImage", "TarvoSubjectMaskPreview", "TarvoToneLab", "TarvoLoRAStack", "EvilNode"]
OUTPUT_CLASSES = {"SaveImage", "PreviewImage", "TarvoImageSave", "TarvoSubjectMaskPreview"}
PROMPT_ID_LIKE = re.compile(r"^[A-Za-z0-9_-]+$")


def _read_json(path):
    try:
        return json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def source_defaults():
    """(required classes, model entries) from the controller's source folder, else the fixed fallback lists."""
    classes, models = list(FALLBACK_REQUIRED_CLASSES), copy.deepcopy(FALLBACK_MODELS)
    source = os.environ.get("QUILLMARSH_CREATE_SOURCE")
    if source:
        runtime = _read_json(Path(source) / "runtime.json")
        if isinstance(runtime, dict) and isinstance(runtime.get("required_node_classes"), list) \
                and runtime["required_node_classes"]:
            classes = [str(c) for c in runtime["required_node_classes"]]
        sources = _read_json(Path(source) / "model_sources.json")
        if isinstance(sources, dict) and isinstance(sources.get("models"), list) and sources["models"]:
            models = [m for m in sources["models"]
                      if isinstance(m, dict) and isinstance(m.get("folder"), str) and isinstance(m.get("filename"), str)]
    return classes, models


def node_info(class_name, models=None):
    """A catalogue entry shaped like the backend's, with a `path` member five levels down."""
    models = models or {}
    required = {}
    loader_inputs = {"UNETLoader": ("unet_name", "unet"), "CLIPLoader": ("clip_name", "clip"),
                     "VAELoader": ("vae_name", "vae"), "TarvoLoRAStack": ("lora_name", "loras")}
    if class_name in loader_inputs:
        name, folder = loader_inputs[class_name]
        required[name] = [list(models.get(folder, [])), {}]
    if class_name in ("TarvoText", "TarvoPromptConditioning"):
        required["text"] = ["STRING", {"multiline": True, "default": ""}]
    if class_name in ("SaveImage", "TarvoImageSave"):
        required["images"] = ["IMAGE", {}]
        required["filename_prefix"] = ["STRING", {"default": "ComfyUI"}]
    if class_name == "LoadImage":
        required["image"] = [list(models.get("input", [])), {"image_upload": True}]
    pack = "nodes" if class_name in ("CLIPLoader", "SaveImage", "PreviewImage", "LoadImage", "UNETLoader",
                                     "VAEDecode", "VAELoader", "EvilNode") else "custom_nodes.tarvonodes"
    return {
        "input": {"required": required, "optional": {}},
        "input_order": {"required": list(required), "optional": []},
        "output": [], "output_is_list": [], "output_name": [],
        "name": class_name, "display_name": class_name, "description": "", "python_module": pack,
        "category": "tarvo" if class_name.startswith("Tarvo") else "loaders",
        "output_node": class_name in OUTPUT_CLASSES, "deprecated": False, "experimental": False,
        "x_source": {"module": {"files": {"main": {"path": "/opt/comfy/" + pack.replace(".", "/") + "/nodes.py"}}}},
    }


INDEX_HTML = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<base href="/">
<title>ComfyUI</title>
<link rel="stylesheet" href="/assets/x.css">
<script type="module" src="/scripts/app.js"></script>
</head>
<body><div id="graph"></div><img src="/assets/logo.png" alt=""></body>
</html>
"""
APP_JS = """import { api } from "/scripts/api.js";
const socket = new WebSocket("/ws?clientId=" + api.clientId);
fetch("/api/object_info").then((r) => r.json());
"""
X_CSS = """body { background: url("/assets/bg.png"); }
@import url("/assets/more.css");
"""


def default_static():
    return {
        "index.html": ("text/html", INDEX_HTML.encode()),
        "scripts/app.js": ("text/javascript", APP_JS.encode()),
        "scripts/api.js": ("text/javascript", b'export const api = { clientId: "x" };\n'),
        "assets/x.css": ("text/css", X_CSS.encode()),
        "assets/logo.png": ("image/png", b"\x89PNG\r\n\x1a\nlogo"),
        "favicon.ico": ("image/x-icon", b"\x00\x00\x01\x00"),
        "materialdesignicons.min.css": ("text/css", b".mdi{}\n"),
        "extensions/core/clipspace.js": ("text/javascript", b'import "/scripts/app.js";\n'),
        "extensions/tarvonodes/app.js": ("text/javascript", b'import { app } from "/scripts/app.js";\n'),
        "extensions/strangepack/main.js": ("text/javascript", b'fetch("/internal/secret");\n'),
    }


def image(filename, subfolder="", type="output"):
    """One entry of a node output's `images` list."""
    return {"filename": filename, "subfolder": subfolder, "type": type}


def preview_frame(data, image_format="PNG"):
    """A binary socket message the way the backend sends a preview: event 1, image type (1 JPEG, 2 PNG), bytes."""
    kind = 2 if image_format.upper() == "PNG" else 1
    return (1).to_bytes(4, "big") + kind.to_bytes(4, "big") + bytes(data)


def _json_bytes(obj):
    return json.dumps(obj).encode()


def _json_response(obj, status=200, headers=None):
    return Response(_json_bytes(obj), status_code=status, media_type="application/json", headers=headers)


def route_key(path):
    """The route of a request path: no leading "/", one leading "api/" removed, the jobs API kept under "api/"."""
    route = path.lstrip("/")
    if route == "api" or route.startswith("api/"):
        route = route[4:]
    if route == "jobs" or route.startswith("jobs/"):
        route = "api/" + route
    return route


def _parse_multipart(content_type, body):
    """[(field name, file name or None, bytes)] of a multipart/form-data body."""
    match = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not match:
        return []
    delimiter = b"--" + match.group(1).encode("latin-1")
    fields = []
    for part in body.split(delimiter)[1:]:
        if part.startswith(b"--"):
            break
        part = part[2:] if part.startswith(b"\r\n") else part
        head, _, data = part.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        disposition = ""
        for line in head.decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                disposition = line
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        fields.append((name.group(1) if name else "", filename.group(1) if filename else None, data))
    return fields


class _Client:
    """One accepted socket: its messages go out in order through a queue served on the server's loop."""

    def __init__(self, client_id, websocket, send):
        self.client_id = client_id
        self.websocket = websocket
        self.queue = asyncio.Queue()
        proto = getattr(send, "__self__", None)
        self.transport = getattr(proto, "transport", None)


def wait_until(condition, timeout=60.0, interval=0.02, message="the condition"):
    """The tests' one wait: polls `condition()` until it is true (and returns its value), or fails at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(interval)


class FakeComfy:
    def __init__(self, classes=None, *, host="127.0.0.1", port=0):
        required, model_entries = source_defaults()
        self.host, self._wanted_port = host, port
        self.port = None
        self.lock = threading.RLock()
        self.required_classes = required
        self.models = {}
        for entry in model_entries:
            names = self.models.setdefault(entry["folder"], [])
            if entry["filename"] not in names:
                names.append(entry["filename"])
        self.models.setdefault("loras", [])
        self.models.setdefault("checkpoints", [])
        if classes is None:
            classes = required + [c for c in EXTRA_CLASSES if c not in required]
        self.object_info = {name: node_info(name, self.models) for name in classes}
        self.embeddings = []
        self.extensions = ["/extensions/core/clipspace.js", "/extensions/tarvonodes/app.js",
                           "/extensions/strangepack/main.js"]
        self.features = {"supports_preview_metadata": True, "max_upload_size": 104857600}
        self.system_stats = {
            "system": {
                "os": "posix", "python_version": sys.version.split()[0], "embedded_python": False,
                "comfyui_version": "0.0.0-fake", "argv": ["main.py"], "ram_total": 1 << 34, "ram_free": 1 << 33,
                "storage": {"models": {"checkpoints": {"path": "/opt/comfy/models/checkpoints", "files": 0}}},
            },
            "devices": [{"name": "cpu", "type": "cpu", "index": None, "vram_total": 0, "vram_free": 0}],
            "paths": {"full_path": "/opt/comfy", "directory": "/opt/comfy", "api_key": "k", "token": "t"},
        }
        self.queue_running = []
        self.queue_pending = []
        self.history = {}
        self.files = {}
        self.static = default_static()
        self.settings = {}
        self.userdata = {}
        self.failures = {}
        self.next_prompt_id = None
        self.queue_on_prompt = True
        self.jobs_cancel_supported = True
        self.upload_answer = None
        self.view_ranges = False
        self.ws_refuse_status = None
        self.ws_drop_connection = False
        self.ws_status_on_connect = True
        self.log = []
        self.ws_log = []
        self.prompts = []
        self.interrupts = []
        self.cancelled = []
        self._number = 0
        self._clients = []
        self._loop = None
        self._server = None
        self._thread = None
        self._stopping = False

    # ---- life cycle ----

    @property
    def origin(self):
        return "http://%s:%d" % (self.host, self.port)

    @property
    def ws_origin(self):
        return "ws://%s:%d" % (self.host, self.port)

    def start(self):
        import uvicorn

        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Accepted connections inherit this: without it a header write and a body write meet delayed ACKs.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind((self.host, self._wanted_port))
        sock.listen(128)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        config = uvicorn.Config(self, lifespan="off", log_level="critical", access_log=False, loop="asyncio",
                                ws_ping_interval=None)
        self._server = uvicorn.Server(config)
        ready = threading.Event()
        failed = []

        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            self._loop = loop
            try:
                serve = loop.create_task(self._server.serve(sockets=[sock]))

                async def watch():
                    while not self._server.started and not serve.done():
                        await asyncio.sleep(0.01)
                    ready.set()

                loop.create_task(watch())
                loop.run_until_complete(serve)
            except BaseException as error:  # noqa: B902 - reported to start()
                failed.append(error)
            finally:
                ready.set()
                for task in asyncio.all_tasks(loop):
                    task.cancel()
                try:
                    loop.run_until_complete(asyncio.sleep(0))
                except BaseException:  # noqa: B902
                    pass
                loop.close()
                sock.close()

        self._thread = threading.Thread(target=run, name="fake-comfy", daemon=True)
        self._thread.start()
        ready.wait(30)
        if failed or not self._server.started:
            raise RuntimeError("the fake backend did not start: %r" % (failed,))
        return self

    def stop(self):
        if not self._thread:
            return
        self._stopping = True
        self._server.should_exit = True
        self.close_ws(code=1001)
        self._thread.join(3)
        if self._thread.is_alive():
            self._server.force_exit = True
            self._thread.join(10)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- helpers for tests ----

    def requests(self, route=None, method=None):
        """Logged requests, optionally only those of one route key and method."""
        with self.lock:
            return [e for e in self.log
                    if (route is None or e["route"] == route) and (method is None or e["method"] == method)]

    def clear_log(self):
        with self.lock:
            self.log.clear()
            self.ws_log.clear()

    def add_file(self, filename, data, subfolder="", type="output"):
        with self.lock:
            self.files[(type, subfolder, filename)] = bytes(data)
        return image(filename, subfolder, type)

    def queue_prompt(self, prompt_id=None, prompt=None, *, running=False, extra=None):
        """Put a row in the queue as if some client had posted it; answers the prompt id."""
        with self.lock:
            self._number += 1
            prompt_id = prompt_id or str(uuid.uuid4())
            row = [self._number, prompt_id, prompt or {}, extra or {}, []]
            (self.queue_running if running else self.queue_pending).append(row)
        return prompt_id

    def set_running(self, prompt_id):
        """Move a pending prompt to the running list."""
        with self.lock:
            for row in list(self.queue_pending):
                if row[1] == prompt_id:
                    self.queue_pending.remove(row)
                    self.queue_running.append(row)
                    return True
        return False

    def _take_row(self, prompt_id):
        with self.lock:
            for rows in (self.queue_running, self.queue_pending):
                for row in list(rows):
                    if row[1] == prompt_id:
                        rows.remove(row)
                        return row
        return None

    def complete(self, prompt_id, outputs, *, status=None, extra_node_outputs=None, node_outputs=None):
        """Move a prompt from the queue into history as completed with `outputs` (node id -> {"images": ...}).

        `extra_node_outputs` / `node_outputs` (node id -> members) are merged into the node outputs, e.g.
        {"9": {"tarvo_final_prompt": ["a cat"]}}. `status` replaces the default success status; OMIT leaves the
        record without one."""
        outputs = copy.deepcopy(outputs or {})
        for extra in (extra_node_outputs, node_outputs):
            for node_id, members in (extra or {}).items():
                outputs.setdefault(str(node_id), {}).update(copy.deepcopy(members))
        now = int(time.time() * 1000)
        if status is None:
            status = {"status_str": "success", "completed": True, "messages": [
                ["execution_start", {"prompt_id": prompt_id, "timestamp": now}],
                ["execution_cached", {"nodes": [], "prompt_id": prompt_id, "timestamp": now}],
                ["execution_success", {"prompt_id": prompt_id, "timestamp": now}]]}
        return self._to_history(prompt_id, outputs, status)

    def fail(self, prompt_id, message="Generation failed.", *, interrupted=False, exception_type="RuntimeError"):
        """Move a prompt into history as failed (execution_error) or interrupted (execution_interrupted)."""
        kind = "execution_interrupted" if interrupted else "execution_error"
        details = {"prompt_id": prompt_id, "node_id": "1", "node_type": "TarvoSampler", "executed": [],
                   "timestamp": int(time.time() * 1000)}
        if not interrupted:
            details.update({"exception_message": message, "exception_type": exception_type, "traceback": [],
                            "current_inputs": {}, "current_outputs": {}})
        status = {"status_str": "error", "completed": False,
                  "messages": [["execution_start", {"prompt_id": prompt_id}], [kind, details]]}
        return self._to_history(prompt_id, {}, status)

    def _to_history(self, prompt_id, outputs, status):
        with self.lock:
            row = self._take_row(prompt_id) or [0, prompt_id, {}, {}, []]
            record = {"prompt": row, "outputs": outputs,
                      "meta": {node_id: {"node_id": node_id, "display_node": node_id, "parent_node": None,
                                         "real_node_id": node_id} for node_id in outputs}}
            if status is not OMIT:
                record["status"] = status
            self.history[prompt_id] = record
            return record

    # ---- sockets, callable from any thread ----

    def ws_clients(self):
        with self.lock:
            return [c.client_id for c in self._clients]

    def _targets(self, client_id):
        with self.lock:
            return [c for c in self._clients if client_id is None or c.client_id == client_id]

    def _hand_over(self, client_id, item):
        targets = self._targets(client_id)
        loop = self._loop
        for client in targets:
            loop.call_soon_threadsafe(client.queue.put_nowait, item)
        return len(targets)

    def send_event(self, obj, client_id=None):
        """Send a JSON text message to one client id (every connection with it) or to all; answers how many."""
        return self._hand_over(client_id, ("text", json.dumps(obj)))

    def send_text(self, text, client_id=None):
        return self._hand_over(client_id, ("text", text))

    def send_binary(self, data, client_id=None):
        return self._hand_over(client_id, ("bytes", bytes(data)))

    def close_ws(self, client_id=None, code=1000):
        """Close sockets from the backend's side with a close frame."""
        return self._hand_over(client_id, ("close", code))

    def drop_ws(self, client_id=None):
        """Cut sockets' TCP connections without a close frame, as a crashed backend would."""
        return self._hand_over(client_id, ("drop", None))

    # ---- ASGI ----

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            await self._http(scope, receive, send)
        elif scope["type"] == "websocket":
            await self._websocket(scope, receive, send)

    def _failure(self, method, route):
        with self.lock:
            parts = route.split("/")
            candidates = [route] + ["/".join(parts[:i]) + "/*" for i in range(len(parts) - 1, 0, -1)] + ["*"]
            for candidate in candidates:
                for key in (method + " " + candidate, candidate):
                    failure = self.failures.get(key)
                    if failure is None:
                        continue
                    if "times" in failure:
                        failure["times"] -= 1
                        if failure["times"] <= 0:
                            del self.failures[key]
                    return failure
        return None

    async def _stall(self, seconds):
        deadline = time.monotonic() + float(seconds)
        while time.monotonic() < deadline and not self._stopping:
            await asyncio.sleep(min(0.05, max(0.0, deadline - time.monotonic())))

    @staticmethod
    def _abort(send):
        transport = getattr(getattr(send, "__self__", None), "transport", None)
        if transport is not None:
            transport.abort()
            return True
        return False

    def _record(self, request, method, body):
        entry = {"method": method, "path": request.url.path, "route": route_key(request.url.path),
                 "query": dict(request.query_params), "query_string": request.url.query,
                 "headers": {k.lower(): v for k, v in request.headers.items()}, "body": body,
                 "time": time.time()}
        with self.lock:
            self.log.append(entry)
        return entry

    async def _http(self, scope, receive, send):
        request = Request(scope, receive)
        body = await request.body()
        if request.url.path.startswith("/__fake/"):
            response = self._control(request.method, request.url.path, body)
            await response(scope, receive, send)
            return
        self._record(request, request.method, body)
        route = route_key(request.url.path)
        method = "GET" if request.method == "HEAD" else request.method
        failure = self._failure(method, route)
        if failure is not None:
            if failure.get("stall"):
                await self._stall(failure["stall"])
            if failure.get("drop"):
                if self._abort(send):
                    return
            response = self._failure_response(failure)
            if response is not None:
                await response(scope, receive, send)
                return
        try:
            response = self._dispatch(method, route, request, body)
        except (ValueError, KeyError, TypeError) as error:
            response = _json_response({"error": {"type": "invalid_request", "message": str(error)}}, 400)
        await response(scope, receive, send)

    @staticmethod
    def _failure_response(failure):
        if "redirect" in failure:
            return Response(b"", status_code=int(failure.get("status", 302)), headers={"location": failure["redirect"]})
        if failure.get("non_json"):
            return Response(failure.get("body", b"<html>not json</html>"), status_code=int(failure.get("status", 200)),
                            media_type="application/json")
        if "status" in failure:
            payload = failure.get("body", b"")
            if isinstance(payload, (dict, list)):
                payload = _json_bytes(payload)
            headers = dict(failure.get("headers") or {})
            media_type = None if any(k.lower() == "content-type" for k in headers) else "text/plain"
            return Response(payload, status_code=int(failure["status"]), headers=headers, media_type=media_type)
        return None

    def _dispatch(self, method, route, request, body):
        query = request.query_params
        with self.lock:
            if method == "GET":
                if route in ("", "index.html"):
                    return self._static("index.html")
                if route == "object_info":
                    return _json_response(self.object_info)
                if route.startswith("object_info/"):
                    name = route[len("object_info/"):]
                    return _json_response({name: self.object_info[name]} if name in self.object_info else {})
                if route == "models":
                    return _json_response(sorted(self.models))
                if route.startswith("models/"):
                    folder = route[len("models/"):]
                    if folder not in self.models:
                        return Response(b"", status_code=404)
                    return _json_response(self.models[folder])
                simple = {"embeddings": self.embeddings, "extensions": self.extensions, "features": self.features,
                          "system_stats": self.system_stats, "settings": self.settings,
                          "users": {"storage": "server", "migrated": True}}
                if route in simple:
                    return _json_response(simple[route])
                if route == "queue":
                    return _json_response({"queue_running": self.queue_running, "queue_pending": self.queue_pending})
                if route == "prompt":
                    remaining = len(self.queue_running) + len(self.queue_pending)
                    return _json_response({"exec_info": {"queue_remaining": remaining}})
                if route == "history":
                    items = list(self.history.items())
                    if query.get("max_items", "").isdigit():
                        items = items[-int(query["max_items"]):] if int(query["max_items"]) else []
                    return _json_response(dict(items))
                if route.startswith("history/"):
                    prompt_id = route[len("history/"):]
                    return _json_response({prompt_id: self.history[prompt_id]} if prompt_id in self.history else {})
                if route == "view":
                    return self._view(request)
                if route.startswith("settings/"):
                    key = route[len("settings/"):]
                    return _json_response(self.settings.get(key))
                if route == "userdata":
                    return _json_response(sorted(self.userdata))
                if route.startswith("userdata/"):
                    name = route[len("userdata/"):]
                    if name not in self.userdata:
                        return Response(b"", status_code=404)
                    return Response(self.userdata[name], media_type="application/json")
                if route == "api/jobs" or route.startswith("api/jobs/"):
                    return self._jobs_read(route)
                if route in self.static:
                    return self._static(route)
                return Response(b"404: Not Found", status_code=404, media_type="text/plain")
            if method == "POST":
                if route == "prompt":
                    return self._prompt(body)
                if route == "queue":
                    return self._queue_change(json.loads(body or b"{}"), self.queue_pending)
                if route == "history":
                    change = json.loads(body or b"{}")
                    if change.get("clear"):
                        self.history.clear()
                    for prompt_id in change.get("delete", []):
                        self.history.pop(prompt_id, None)
                    return Response(b"", status_code=200)
                if route == "interrupt":
                    self.interrupts.append(json.loads(body) if body else {})
                    return Response(b"", status_code=200)
                if route == "upload/image":
                    return self._upload(request, body)
                if route == "settings":
                    self.settings.update(json.loads(body or b"{}"))
                    return Response(b"", status_code=200)
                if route.startswith("settings/"):
                    self.settings[route[len("settings/"):]] = json.loads(body or b"null")
                    return Response(b"", status_code=200)
                if route.startswith("userdata/"):
                    self.userdata[route[len("userdata/"):]] = body
                    return _json_response({"path": route[len("userdata/"):]})
                if route == "api/jobs/cancel" or (route.startswith("api/jobs/") and route.endswith("/cancel")):
                    return self._cancel(route, body)
            if method == "DELETE" and route.startswith("userdata/"):
                self.userdata.pop(route[len("userdata/"):], None)
                return Response(b"", status_code=204)
        return Response(b"405: Method Not Allowed", status_code=405, media_type="text/plain") \
            if self._known(route) else Response(b"404: Not Found", status_code=404, media_type="text/plain")

    def _known(self, route):
        return route.split("/")[0] in ("prompt", "queue", "history", "interrupt", "upload", "settings",
                                       "userdata", "object_info", "models", "view", "api")

    def _static(self, name):
        content_type, data = self.static[name]
        return Response(data, media_type=content_type)

    def _view(self, request):
        query = request.query_params
        key = (query.get("type", "output"), query.get("subfolder", ""), query.get("filename", ""))
        if key not in self.files:
            return Response(b"404: Not Found", status_code=404, media_type="text/plain")
        data = self.files[key]
        media_type = mimetypes.guess_type(key[2])[0] or "application/octet-stream"
        headers = {"content-disposition": 'filename="%s"' % key[2]}
        wanted = request.headers.get("range")
        if self.view_ranges:
            headers["accept-ranges"] = "bytes"
            match = re.fullmatch(r"bytes=(\d*)-(\d*)", (wanted or "").strip())
            if match and (match.group(1) or match.group(2)):
                if match.group(1):
                    start = int(match.group(1))
                    end = min(int(match.group(2)), len(data) - 1) if match.group(2) else len(data) - 1
                else:
                    start, end = max(0, len(data) - int(match.group(2))), len(data) - 1
                if start >= len(data) or start > end:
                    return Response(b"", status_code=416, headers={"content-range": "bytes */%d" % len(data)})
                headers["content-range"] = "bytes %d-%d/%d" % (start, end, len(data))
                return Response(data[start:end + 1], status_code=206, media_type=media_type, headers=headers)
        return Response(data, media_type=media_type, headers=headers)

    def _prompt(self, body):
        submitted = json.loads(body)
        if not isinstance(submitted, dict):
            raise ValueError("the prompt body must be an object")
        if isinstance(self.next_prompt_id, list) and self.next_prompt_id:
            answered = self.next_prompt_id.pop(0)
        elif self.next_prompt_id is not None and not isinstance(self.next_prompt_id, list):
            answered, self.next_prompt_id = self.next_prompt_id, None
        else:
            answered = submitted.get("prompt_id") or str(uuid.uuid4())
        self._number += 1
        prompt = submitted.get("prompt") if isinstance(submitted.get("prompt"), dict) else {}
        outputs = [node_id for node_id, node in prompt.items()
                   if isinstance(node, dict) and node.get("class_type") in OUTPUT_CLASSES]
        self.prompts.append({"prompt_id": None if answered is OMIT else answered, "number": self._number,
                             "body": submitted})
        if self.queue_on_prompt and isinstance(answered, str):
            extra = dict(submitted.get("extra_data") or {})
            if "client_id" in submitted:
                extra["client_id"] = submitted["client_id"]
            self.queue_pending.append([self._number, answered, prompt, extra, outputs])
        answer = {"number": self._number, "node_errors": {}}
        if answered is not OMIT:
            answer["prompt_id"] = answered
        return _json_response(answer)

    def _queue_change(self, change, rows):
        if change.get("clear"):
            rows.clear()
        for prompt_id in change.get("delete", []):
            for row in list(rows):
                if row[1] == prompt_id:
                    rows.remove(row)
        return Response(b"", status_code=200)

    def _jobs_read(self, route):
        if not self.jobs_cancel_supported:
            return Response(b"404: Not Found", status_code=404, media_type="text/plain")
        jobs = [{"id": r[1], "status": "in_progress"} for r in self.queue_running] + \
               [{"id": r[1], "status": "pending"} for r in self.queue_pending] + \
               [{"id": k, "status": "completed" if v.get("status", {}).get("completed", True) else "failed"}
                for k, v in self.history.items()]
        if route == "api/jobs":
            return _json_response({"jobs": jobs})
        job_id = route[len("api/jobs/"):]
        for job in jobs:
            if job["id"] == job_id:
                return _json_response(job)
        return _json_response({"error": "Job not found"}, 404)

    def _cancel(self, route, body):
        if not self.jobs_cancel_supported:
            return Response(b"404: Not Found", status_code=404, media_type="text/plain")
        if route == "api/jobs/cancel":
            ids = (json.loads(body or b"{}") or {}).get("prompt_ids") or []
        else:
            ids = [route[len("api/jobs/"):-len("/cancel")]]
        for prompt_id in ids:
            self.cancelled.append(prompt_id)
            if any(row[1] == prompt_id for row in self.queue_running):
                self.fail(prompt_id, interrupted=True)
            else:
                self._queue_change({"delete": [prompt_id]}, self.queue_pending)
        return _json_response({"cancelled": ids})

    def _upload(self, request, body):
        fields = _parse_multipart(request.headers.get("content-type"), body)
        values = {name: data.decode("utf-8", "replace") for name, filename, data in fields if filename is None}
        uploads = [(filename, data) for name, filename, data in fields if name == "image" and filename is not None]
        if not uploads:
            return Response(b"", status_code=400)
        filename, data = uploads[0]
        folder_type = values.get("type") or "input"
        subfolder = values.get("subfolder") or ""
        self.files[(folder_type, subfolder, filename)] = data
        if self.upload_answer is not None:
            return _json_response(self.upload_answer)
        return _json_response({"name": filename, "subfolder": subfolder, "type": folder_type})

    # ---- sockets ----

    async def _refuse(self, scope, send, status):
        if "websocket.http.response" in scope.get("extensions", {}):
            await send({"type": "websocket.http.response.start", "status": status,
                        "headers": [(b"content-type", b"text/plain")]})
            await send({"type": "websocket.http.response.body", "body": b"refused"})
            return
        proto = getattr(send, "__self__", None)
        await send({"type": "websocket.close", "code": 1008})
        if proto is not None and hasattr(proto, "initial_response"):
            import http
            proto.initial_response = (http.HTTPStatus(status), [("Content-Type", "text/plain")], b"refused")

    async def _websocket(self, scope, receive, send):
        websocket = WebSocket(scope, receive, send)
        client_id = websocket.query_params.get("clientId") or uuid.uuid4().hex
        self._record(websocket, "WEBSOCKET", b"")
        failure = self._failure("GET", route_key(scope["path"]))
        refuse = self.ws_refuse_status
        if failure is not None:
            if failure.get("stall"):
                await self._stall(failure["stall"])
            refuse = failure.get("status", refuse)
        if self.ws_drop_connection or (failure or {}).get("drop"):
            with self.lock:
                self.ws_log.append({"event": "dropped", "client_id": client_id})
            self._abort(send)
            return
        if route_key(scope["path"]) != "ws" or refuse:
            with self.lock:
                self.ws_log.append({"event": "refused", "client_id": client_id, "status": refuse or 404})
            await self._refuse(scope, send, int(refuse or 404))
            return
        await websocket.accept()
        client = _Client(client_id, websocket, send)
        with self.lock:
            self._clients.append(client)
            self.ws_log.append({"event": "connect", "client_id": client_id,
                                "headers": {k.lower(): v for k, v in websocket.headers.items()}})
            remaining = len(self.queue_running) + len(self.queue_pending)
        if self.ws_status_on_connect:
            client.queue.put_nowait(("text", json.dumps(
                {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": remaining}}, "sid": client_id}})))
        sender = asyncio.ensure_future(self._ws_sender(client))
        code = None
        try:
            while True:
                message = await websocket.receive()
                if message["type"] == "websocket.disconnect":
                    code = message.get("code")
                    break
                entry = {"event": "message", "client_id": client_id}
                if message.get("text") is not None:
                    entry["text"] = message["text"]
                else:
                    entry["bytes"] = message.get("bytes")
                with self.lock:
                    self.ws_log.append(entry)
        except (WebSocketDisconnect, RuntimeError, OSError):
            pass
        finally:
            sender.cancel()
            with self.lock:
                if client in self._clients:
                    self._clients.remove(client)
                self.ws_log.append({"event": "disconnect", "client_id": client_id, "code": code})

    async def _ws_sender(self, client):
        try:
            while True:
                kind, payload = await client.queue.get()
                if kind == "text":
                    await client.websocket.send_text(payload)
                elif kind == "bytes":
                    await client.websocket.send_bytes(payload)
                elif kind == "close":
                    await client.websocket.close(code=payload)
                    return
                elif kind == "drop":
                    if client.transport is not None:
                        client.transport.abort()
                    return
        except (RuntimeError, OSError, WebSocketDisconnect):
            return
        except Exception:  # noqa: BLE001 - a closing connection raises the server's own types
            return

    # ---- control routes of a process fake ----

    def _control(self, method, path, body):
        if path == "/__fake/log" and method == "GET":
            with self.lock:
                log = [dict(e, body=e["body"].decode("utf-8", "replace"),
                            body_b64=base64.b64encode(e["body"]).decode()) for e in self.log]
                ws_log = [dict(e, bytes=base64.b64encode(e["bytes"]).decode()) if isinstance(e.get("bytes"), bytes)
                          else e for e in self.ws_log]
                return _json_response({"log": log, "ws_log": ws_log, "prompts": self.prompts,
                                       "interrupts": self.interrupts, "cancelled": self.cancelled,
                                       "ws_clients": self.ws_clients(), "pid": os.getpid(),
                                       "queue_running": self.queue_running, "queue_pending": self.queue_pending,
                                       "history": self.history})
        if path == "/__fake/script" and method == "POST":
            self.script(json.loads(body or b"{}"))
            return _json_response({"ok": True})
        return Response(b"", status_code=404)

    def script(self, changes):
        """Apply a JSON script: dict attributes are merged, others replaced. Special members: "files" (a list of
        {"filename", "subfolder", "type", "text" or "base64"}), "complete" (a list of complete() arguments),
        "send_event" (a list of {"event", "client_id"}), "clear_log" (true)."""
        with self.lock:
            for key, value in changes.items():
                if key == "files":
                    for f in value:
                        data = base64.b64decode(f["base64"]) if "base64" in f else f.get("text", "").encode()
                        self.add_file(f["filename"], data, f.get("subfolder", ""), f.get("type", "output"))
                elif key == "complete":
                    for c in value:
                        self.complete(c["prompt_id"], c.get("outputs", {}), status=c.get("status"),
                                      extra_node_outputs=c.get("extra_node_outputs"))
                elif key == "send_event":
                    for e in value:
                        self.send_event(e["event"], e.get("client_id"))
                elif key == "clear_log":
                    self.log.clear()
                    self.ws_log.clear()
                elif key.startswith("_") or not hasattr(self, key) or callable(getattr(self, key)):
                    raise KeyError("unknown fake state member " + key)
                elif isinstance(getattr(self, key), dict) and isinstance(value, dict):
                    getattr(self, key).update(value)
                else:
                    setattr(self, key, value)


# ---- process mode ----

def _write_record(path, port):
    record = {"argv": sys.argv, "env": dict(os.environ), "pid": os.getpid(), "ppid": os.getppid(),
              "pgid": os.getpgid(0), "sid": os.getsid(0), "cwd": os.getcwd(), "executable": sys.executable,
              "port": port}
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fake_comfy")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8188)
    parser.add_argument("--cpu", action="store_true")
    args, _unknown = parser.parse_known_args(argv)
    ignore_term = os.environ.get("FAKE_COMFY_IGNORE_TERM") == "1"
    done = threading.Event()
    if ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    fake = FakeComfy(host=args.listen, port=args.port)
    fake.cpu = args.cpu
    try:
        fake.start()
    except OSError as error:
        print("fake_comfy: cannot listen on %s:%d: %s" % (args.listen, args.port, error), file=sys.stderr)
        return 1
    record = os.environ.get("FAKE_COMFY_RECORD")
    if record:
        _write_record(record, fake.port)
    print("fake_comfy listening on %s" % fake.origin, flush=True)
    while not done.wait(0.5):
        if fake._thread is None or not fake._thread.is_alive():
            return 1
    fake.stop()
    return 0


MAIN_PY = '''"""ComfyUI stand-in: runs the test fake backend with this folder's command line."""
import sys

sys.dont_write_bytecode = True  # the fake's own folder lies in the source tree

import folder_paths  # a module of this folder, found because the folder is the script's own

sys.path.insert(0, {fake_dir!r})
import fake_comfy  # noqa: E402

if __name__ == "__main__":
    folder_paths.check()
    sys.exit(fake_comfy.main())
'''


def make_local_installation(folder):
    """Write a ComfyUI-like folder whose main.py runs this fake; answers the folder's Path."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "main.py").write_text(MAIN_PY.format(fake_dir=str(FAKE_DIR)), encoding="utf-8")
    (folder / "folder_paths.py").write_text(
        "import os\n\n\ndef check():\n    assert os.path.isfile(os.path.join(os.getcwd(), 'main.py')), "
        "'run main.py from its folder'\n", encoding="utf-8")
    (folder / "requirements.txt").write_text("", encoding="utf-8")
    for sub in ("comfy", "custom_nodes/tarvonodes", "models/unet", "models/clip", "models/vae", "input", "output",
                "temp", "web"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    (folder / "comfy" / "__init__.py").write_text("", encoding="utf-8")
    (folder / "custom_nodes" / "tarvonodes" / "__init__.py").write_text("NODE_CLASS_MAPPINGS = {}\n",
                                                                         encoding="utf-8")
    return folder


if __name__ == "__main__":
    sys.exit(main())

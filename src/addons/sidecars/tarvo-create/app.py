"""Tarvo Create: the creation controller.

A loopback service that drives one ComfyUI backend (managed, a local
installation, or an existing origin), hands out studio sessions, keeps each
session's jobs in step with the backend and serves the studio gateway.
"""

# ==== controller core ====

from __future__ import annotations

import argparse
import asyncio
import base64
import ctypes
import hashlib
import hmac
import inspect
import json
import logging
import mimetypes
import os
import re
import secrets
import signal
import subprocess
import sys
import time
import uuid
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any, Callable, Optional
from urllib.parse import quote, urlsplit

import httpx
import pydantic
import websockets
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, Response, StreamingResponse
from pydantic import BaseModel, StrictBool, StrictStr

ADDON_DIR = Path(__file__).resolve().parent
if str(ADDON_DIR) not in sys.path:
    sys.path.insert(0, str(ADDON_DIR))

ADDON_ID = "tarvo-create"
SESSION_TTL = 86400
MAX_BODY = 33554432
MAX_PROMPT = 4194304
MAX_JOBS = 256
MAX_NODES = 512
MAX_PREVIEWS = 128
MAX_DOCUMENTS = 128
MAX_SESSION_OPTIONS = 1024
MAX_JOB_ERROR = 2000
CAPABILITY_RE = re.compile(r"[A-Za-z0-9_-]{43}")
PROMPT_ID_RE = re.compile(r"[A-Za-z0-9_-]{1,128}")
MANAGED_HOST = "127.0.0.1"
MANAGED_PORT = 18010
MANAGED_BACKEND_URL = f"http://{MANAGED_HOST}:{MANAGED_PORT}"
MODES = ("managed", "existing", "local")
RUNTIMES = ("cuda", "cpu", "mps")
PROFILES = ("base", "workflow", "all")
BACKEND_STOP_GRACE = 10.0
RECONCILE_GRACE = 10.0
SEED_LIMIT = 2 ** 53
OUTPUT_EXTENSIONS = (".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tiff", ".tif")
SAVE_CLASSES = ("SaveImage", "TarvoImageSave")
SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN"
SIDECAR_TOKEN_HEADER = b"x-quillmarsh-sidecar-token"
NO_STORE = {"Cache-Control": "private, no-store", "X-Content-Type-Options": "nosniff"}
SCRUBBED_NAME_PARTS = ("TOKEN", "API_KEY", "PASSWORD", "SECRET")

STATE_OUTSIDE_REPO = "Tarvo Create state must live outside the repository."
SESSION_NOT_FOUND = "Studio session not found."
SESSION_EXPIRED = "Studio session expired. Open a new studio."
SHUTTING_DOWN = "The creator add-on is shutting down."
BACKEND_UNAVAILABLE = "ComfyUI is unavailable. Check the backend and retry."
BACKEND_REDIRECTED = "ComfyUI redirected outside the configured backend."
BACKEND_BAD_JSON = "ComfyUI returned invalid JSON."
BACKEND_BAD_QUEUE = "ComfyUI returned an invalid queue."
PORT_OCCUPIED = "Port 18010 is occupied by a backend this controller does not own."
WORKFLOW_UNAVAILABLE = "The bundled v5 workflow is unavailable. Reinstall Tarvo Create."
BACKEND_INCOMPLETE = "The backend is missing required workflow nodes or models."
BACKEND_START_FAILED = "ComfyUI could not start. Check its installation and Python executable."
NOT_READY = "ComfyUI is not ready for this workflow."
OUTPUT_NOT_FOUND = "Completed studio output not found."
JOB_VANISHED = "The backend no longer reports this prompt. It may have restarted or cleared history."
CANCEL_QUEUE_REFUSED = "ComfyUI could not remove this studio's queued prompts."
CANCEL_UNSUPPORTED = "This backend lacks prompt-specific interruption. Its running prompt was left unchanged."
CANCEL_RUNNING_REFUSED = "ComfyUI could not cancel the running studio prompt."
CANCEL_QUEUE_LEFT = "ComfyUI did not remove all of this studio's queued prompts."


def now() -> float:
    """The controller's clock; one place so that tests can move it."""
    return time.time()


def new_capability() -> str:
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode("ascii")


class ApiError(Exception):
    """An answer {"detail": ...} with the given status."""

    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status = status
        self.status_code = status
        self.detail = detail


class StartupRefused(Exception):
    """A condition that stops the controller at start; its text goes to standard error."""


def is_safe_relative(name: str, *, allow_slash: bool = True) -> bool:
    if not isinstance(name, str) or not name:
        return False
    if "\\" in name or "\x00" in name or name.startswith("/"):
        return False
    if re.match(r"[A-Za-z]:", name):
        return False
    if not allow_slash and "/" in name:
        return False
    return all(part not in ("", ".", "..") for part in name.split("/"))


# ---- compatibility: the few places where the supported library releases differ ----

PYDANTIC_2 = int(pydantic.VERSION.split(".")[0]) >= 2
WEBSOCKETS_MAJOR = int(websockets.__version__.split(".")[0])
FASTAPI_LIFESPAN = "lifespan" in inspect.signature(FastAPI.__init__).parameters

if PYDANTIC_2:
    class StrictModel(BaseModel):
        model_config = pydantic.ConfigDict(extra="forbid")
else:
    class StrictModel(BaseModel):
        class Config:
            extra = "forbid"


def make_http_client() -> httpx.AsyncClient:
    # trust_env=False keeps proxy settings of the environment away from the loopback backend.
    return httpx.AsyncClient(timeout=httpx.Timeout(60.0, connect=5.0), follow_redirects=False, trust_env=False)


def ws_connect(url: str, headers: Optional[dict] = None, *, open_timeout: float = 5.0, max_size: int = MAX_BODY):
    """Open a client WebSocket to the backend; use with `async with` or await it."""
    if WEBSOCKETS_MAJOR >= 14:
        from websockets.asyncio.client import connect
        extra: dict = {"additional_headers": headers}
        if WEBSOCKETS_MAJOR >= 15:
            extra["proxy"] = None
        return connect(url, open_timeout=open_timeout, max_size=max_size, compression=None, **extra)
    # The backend is on this machine: compressing what is relayed (previews of a megabyte) only costs time.
    return websockets.connect(url, extra_headers=headers, open_timeout=open_timeout, max_size=max_size,
                              compression=None)


# ---- installer (managed set-up); the controller keeps answering without it ----

try:
    from installer import Installer, SetupRefused  # type: ignore
except Exception:  # the set-up module is missing or broken: report it, keep the rest working
    Installer = None  # type: ignore

    class SetupRefused(Exception):  # type: ignore
        def __init__(self, status_code: int, detail: str):
            super().__init__(detail)
            self.status_code = status_code
            self.detail = detail


class _NoInstaller:
    """Stands in when installer.py cannot be loaded, so status and the other modes still work."""

    default_runtime = "cuda"
    supported_runtimes = list(RUNTIMES)
    default_profile = "workflow"

    def __init__(self, addon_dir: Path, state_dir: Path):
        self.state_dir = state_dir

    def status(self) -> dict:
        return {"state": "error", "phase": "", "progress": 0.0, "bytes_done": 0, "bytes_total": 0,
                "files_done": 0, "files_total": 0, "error": "The managed set-up is unavailable. Reinstall Tarvo Create.",
                "runtime": None, "profile": None}

    def catalog(self) -> dict:
        return {"pinned": False, "profiles": {}, "models": []}

    def disk(self) -> dict:
        try:
            st = os.statvfs(self.state_dir)
            return {"path": str(self.state_dir), "free_bytes": st.f_bavail * st.f_frsize,
                    "total_bytes": st.f_blocks * st.f_frsize}
        except OSError:
            return {"path": str(self.state_dir), "free_bytes": 0, "total_bytes": 0}

    def start(self, runtime, profile, hf_token=None, civitai_api_key=None, model_root=None) -> dict:
        raise SetupRefused(409, "This build carries no pinned ComfyUI release. Connect to an existing ComfyUI "
                                "or register a local installation.")

    def cancel(self) -> dict:
        return self.status()

    def ready(self):
        return None

    def profile(self):
        return None

    def close(self) -> None:
        pass


# ---- state directory and its files ----

def _inside_git_checkout(path: Path) -> bool:
    return any(os.path.lexists(p / ".git") for p in (path, *path.parents))


def resolve_state_dir(addon_dir: Path) -> Path:
    env = os.environ
    if env.get("QUILLMARSH_CREATE_STATE_DIR"):
        raw = Path(env["QUILLMARSH_CREATE_STATE_DIR"])
    elif env.get("QUILLMARSH_PACKAGES_DIR"):
        raw = Path(env["QUILLMARSH_PACKAGES_DIR"]) / "tarvo-create-runtime"
    else:
        base = env.get("XDG_DATA_HOME") or str(Path.home() / ".local" / "share")
        raw = Path(base) / "quillmarsh" / "tarvo-create"
    state = raw.expanduser().resolve()
    # The program rewrites the add-on folder at every start; state kept beside it (or in a
    # checkout) would be overwritten or committed.
    root = Path(addon_dir).resolve().parent.parent
    if state == root or root in state.parents or _inside_git_checkout(state):
        raise StartupRefused(STATE_OUTSIDE_REPO)
    state.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(state, 0o700)
    return state


def compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _ignore_constant(_name: str) -> None:
    return None


# A "\uD800".."\uDFFF" escape in JSON text, or the lone surrogate itself in a decoded text.
_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89abcdefABCDEF]")
_SURROGATE_IN_TEXT = re.compile(r"\\u[dD][89abcdefABCDEF]|[\ud800-\udfff]")
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _replace_surrogates(value: Any) -> Any:
    """The value with every lone surrogate replaced by U+FFFD (iterative: nesting may be deep)."""
    fix = lambda text: _LONE_SURROGATE.sub("\ufffd", text)  # noqa: E731
    holder = [value]
    stack: list = [(holder, 0)]
    while stack:
        container, key = stack.pop()
        item = container[key]
        if isinstance(item, str):
            container[key] = fix(item)
        elif isinstance(item, list):
            stack.extend((item, index) for index in range(len(item)))
        elif isinstance(item, dict):
            fixed = {fix(k): v for k, v in item.items()}
            container[key] = fixed
            stack.extend((fixed, k) for k in fixed)
    return holder[0]


def load_json(data: Any) -> Any:
    """Parses JSON text or bytes into values that can always be answered and stored again: NaN and the
    infinities (which JSON lacks) read as null, a lone UTF-16 surrogate reads as U+FFFD. Raises
    ValueError for anything that is not JSON, also for nesting too deep to parse."""
    try:
        value = json.loads(data, parse_constant=_ignore_constant)
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None
    pattern = _SURROGATE_IN_TEXT if isinstance(data, str) else _SURROGATE_ESCAPE
    if pattern.search(data):
        value = _replace_surrogates(value)
    return value


def write_json_atomic(path: Path, value: Any) -> None:
    try:
        data = compact_json(value).encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate has no UTF-8 form; its escape keeps the file readable and the value intact.
        data = json.dumps(value, separators=(",", ":"), ensure_ascii=True).encode("ascii")
    tmp = path.with_name(path.name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)
    os.chmod(path, 0o600)


def read_json(path: Path) -> Any:
    """A missing or unreadable file, or one that is not JSON, reads as None."""
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError, RecursionError):
        return None


def read_json_object(path: Path) -> dict:
    value = read_json(path)
    return value if isinstance(value, dict) else {}


# ---- configuration ----

# A host name (letters of any script, digits, "-", "_", ".") or an IPv6 address (urlsplit has checked
# it inside its brackets); anything else could not be sent to the backend or stored.
_ORIGIN_HOST_RE = re.compile(r"[\w.-]+|[0-9a-f:.]+")


def _bad_origin() -> ApiError:
    return ApiError(400, "Use a ComfyUI origin without credentials, paths, queries, or fragments.")


def normalize_origin(value: Any) -> str:
    """The backend origin as "scheme://host[:port]", or ApiError 400 with the reason."""
    if not isinstance(value, str) or not value.strip():
        raise ApiError(400, "Enter the existing ComfyUI backend origin explicitly.")
    if any(ch in value for ch in "\\%") or any(ch.isspace() or ord(ch) < 32 or ord(ch) == 127 for ch in value):
        raise _bad_origin()
    try:
        parts = urlsplit(value)
    except ValueError:  # an unclosed or invalid "[...]" host
        raise _bad_origin() from None
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or "://" not in value:
        raise ApiError(400, "Enter an HTTP or HTTPS ComfyUI origin.")
    if "@" in parts.netloc or parts.path not in ("", "/") or "?" in value or "#" in value:
        raise _bad_origin()
    host = parts.hostname
    if not host or not _ORIGIN_HOST_RE.fullmatch(host):
        raise _bad_origin()
    try:
        port = parts.port
    except ValueError:
        raise ApiError(400, "Invalid backend port.") from None
    if port is not None and not 1 <= port <= 65535:
        raise ApiError(400, "Invalid backend port.")
    hostport = parts.netloc.lower()
    if port is None and hostport.endswith(":"):
        raise ApiError(400, "Invalid backend port.")
    try:  # the client must be able to address it (an international name must encode)
        httpx.Request("GET", f"{scheme}://{hostport}/")
    except (httpx.InvalidURL, UnicodeError, ValueError):
        raise _bad_origin() from None
    return f"{scheme}://{hostport}"


class ConfigRequest(StrictModel):
    mode: StrictStr
    backend_url: Optional[StrictStr] = None
    comfy_directory: Optional[StrictStr] = None
    python_executable: Optional[StrictStr] = None


class SetupRequest(StrictModel):
    runtime: StrictStr
    profile: StrictStr
    hf_token: Optional[StrictStr] = None
    civitai_api_key: Optional[StrictStr] = None
    model_root: Optional[StrictStr] = None


def local_installation(comfy_directory: Any, python_executable: Any) -> tuple:
    """Checked absolute paths of a local ComfyUI folder and its Python, or ApiError 400."""
    if not isinstance(comfy_directory, str) or not comfy_directory.strip():
        raise ApiError(400, "Enter the folder of the local ComfyUI installation.")
    if not isinstance(python_executable, str) or not python_executable.strip():
        raise ApiError(400, "Enter the Python executable of the local ComfyUI installation.")
    folder = Path(comfy_directory).expanduser()
    python = Path(python_executable).expanduser()
    if not folder.is_absolute() or not python.is_absolute():
        raise ApiError(400, "Enter absolute paths for the local ComfyUI installation.")
    if not folder.is_dir() or not (folder / "main.py").is_file():
        raise ApiError(400, "The local ComfyUI folder must exist and hold main.py.")
    if not python.is_file() or not os.access(python, os.X_OK):
        raise ApiError(400, "The Python executable of the local ComfyUI installation does not exist.")
    return str(folder), str(python)


def config_from_file(raw: dict) -> dict:
    """The persisted configuration, or StartupRefused when it cannot be used."""
    mode = raw.get("mode", "managed")
    if mode not in MODES:
        raise StartupRefused(f"Tarvo Create configuration names an unknown backend mode: {mode!r}.")
    if mode == "existing":
        try:
            url = normalize_origin(raw.get("backend_url"))
        except ApiError as exc:
            raise StartupRefused(f"Tarvo Create configuration has an invalid backend URL: {exc.detail}") from None
        return {"mode": mode, "backend_url": url}
    url = raw.get("backend_url", MANAGED_BACKEND_URL)
    if url != MANAGED_BACKEND_URL:
        raise StartupRefused(f"Tarvo Create configuration has an invalid backend URL for {mode} mode: {url!r}.")
    config = {"mode": mode, "backend_url": MANAGED_BACKEND_URL}
    if mode == "local":
        folder, python = raw.get("comfy_directory"), raw.get("python_executable")
        if not isinstance(folder, str) or not isinstance(python, str) or not folder or not python:
            raise StartupRefused("Tarvo Create configuration lacks the local ComfyUI folder or Python executable.")
        config["comfy_directory"] = folder
        config["python_executable"] = python
    return config


# ---- backend process ----

PR_SET_PDEATHSIG = 1
try:
    _LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:  # pragma: no cover - every Linux C library has prctl
    _LIBC = None


def scrubbed_environment() -> dict:
    """The backend's environment: no secrets, no Python path overrides of ours."""
    env = {name: value for name, value in os.environ.items()
           if not any(part in name.upper() for part in SCRUBBED_NAME_PARTS)
           and name not in ("PYTHONPATH", "PYTHONHOME")}
    env["PYTHONUNBUFFERED"] = "1"
    return env


def _backend_preexec(parent_pid: int) -> Callable[[], None]:
    def run() -> None:
        # Runs in the child between fork and exec: its own group (so a stop reaches the whole
        # backend) and SIGTERM when the controller's thread that spawned it dies, even by SIGKILL.
        os.setpgid(0, 0)
        if _LIBC is not None:
            _LIBC.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        if os.getppid() != parent_pid:
            os._exit(1)
    return run


def _group_alive(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _signal_group(pgid: int, sig: int) -> None:
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


async def _port_answers(host: str, port: int) -> bool:
    try:
        _reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 2.0)
    except (OSError, asyncio.TimeoutError):
        return False
    writer.close()
    try:
        await writer.wait_closed()
    except OSError:
        pass
    return True


# ---- sessions: ids, outputs, final flags and execution metadata ----

def output_id(prompt_id: str, node_id: str, filename: str, subfolder: str) -> str:
    text = json.dumps([prompt_id, node_id, filename, subfolder], ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()[:32]


def media_type_of(filename: str) -> str:
    return mimetypes.guess_type(filename)[0] or "application/octet-stream"


def _plain_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def editor_node(workflow: Any, node_id: str) -> Optional[dict]:
    """The editor-graph node of a prompt node id, following "outer:inner" ids through subgraphs."""
    if not isinstance(workflow, dict):
        return None
    definitions = workflow.get("definitions")
    subgraphs = definitions.get("subgraphs") if isinstance(definitions, dict) else None
    by_id = {}
    if isinstance(subgraphs, list):
        for graph in subgraphs:
            if isinstance(graph, dict) and isinstance(graph.get("id"), (str, int)):
                by_id[str(graph["id"])] = graph
    nodes = workflow.get("nodes")
    parts = str(node_id).split(":")
    for depth, part in enumerate(parts):
        if not isinstance(nodes, list):
            return None
        found = None
        for node in nodes:
            if isinstance(node, dict) and str(node.get("id")) == part:
                found = node
                break
        if found is None:
            return None
        if depth == len(parts) - 1:
            return found
        graph = by_id.get(str(found.get("type")))
        nodes = graph.get("nodes") if isinstance(graph, dict) else None
    return None


def node_property(workflow: Any, node_id: str, name: str) -> Any:
    node = editor_node(workflow, node_id)
    props = node.get("properties") if isinstance(node, dict) else None
    return props.get(name) if isinstance(props, dict) else None


def final_flag(node_id: str, class_type: Any, workflow: Any) -> bool:
    if class_type not in SAVE_CLASSES:
        return False
    flag = node_property(workflow, node_id, "qrv_final_output")
    if isinstance(flag, bool):
        return flag
    return class_type == "TarvoImageSave"


class _Resolver:
    """Resolves sampler inputs through links; each node is resolved once, a cycle gives null.

    Iterative, so that a chain of linked seed nodes as long as a prompt allows cannot exhaust the stack.
    """

    SEED_INPUTS = {"SeedNode": ("seed",), "TarvoSeedPlan": ("text_seed", "sampler_seed", "filename_seed")}

    def __init__(self, prompt: dict):
        self.prompt = prompt
        self.done: dict = {}
        self.active: set = set()

    @staticmethod
    def _as_link(value: Any) -> Optional[tuple]:
        if isinstance(value, list) and len(value) == 2 and isinstance(value[0], (str, int)) \
                and not isinstance(value[0], bool) and _plain_int(value[1]):
            return str(value[0]), value[1]
        return None

    def value(self, value: Any) -> Any:
        if value is None or isinstance(value, (str, int, float, bool)):
            return value
        link = self._as_link(value)
        return self.link(*link) if link is not None else None

    def _open(self, node_id: str) -> Optional[list]:
        """A frame [node id, class, inputs, input names, resolved values, slot awaited] for a seed
        node, marked active; None (and cached as null) for anything else."""
        node = self.prompt.get(node_id)
        kind = node.get("class_type") if isinstance(node, dict) else None
        if kind not in self.SEED_INPUTS:
            self.done[node_id] = None
            return None
        inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
        self.active.add(node_id)
        return [node_id, kind, inputs, self.SEED_INPUTS[kind], [], None]

    @staticmethod
    def _result(kind: str, values: list) -> tuple:
        if kind == "SeedNode":
            return ("seed", values[0])
        if all(_plain_int(s) and 0 <= s < SEED_LIMIT for s in values):
            return ("plan", values)
        return ("plan", None)

    def node(self, node_id: str) -> Any:
        if node_id in self.done:
            return self.done[node_id]
        if node_id in self.active:
            return None
        first = self._open(node_id)
        stack = [first] if first is not None else []
        while stack:
            frame = stack[-1]
            _node_id, kind, inputs, names, values, _slot = frame
            if len(values) < len(names):
                raw = inputs.get(names[len(values)])
                link = self._as_link(raw)
                if link is None:
                    values.append(self.value(raw))  # a literal, or null
                elif link[0] in self.done or link[0] in self.active:
                    values.append(self._slot(self.done.get(link[0]), link[1]))
                else:
                    child = self._open(link[0])
                    if child is None:
                        values.append(None)
                    else:
                        frame[5] = link[1]
                        stack.append(child)
                continue
            stack.pop()
            self.active.discard(frame[0])
            result = self._result(kind, values)
            self.done[frame[0]] = result
            if stack:
                stack[-1][4].append(self._slot(result, stack[-1][5]))
        return self.done.get(node_id)

    @staticmethod
    def _slot(kind: Any, slot: int) -> Any:
        if kind is None:
            return None
        if kind[0] == "seed":
            return kind[1] if slot == 0 else None
        seeds = kind[1]
        if seeds is None or not 0 <= slot <= 5:
            return None
        text_seed, sampler_seed, filename_seed = seeds
        if slot == 0:
            return text_seed
        if slot == 5:
            return str(filename_seed)
        return (sampler_seed + (0, 2, 3, 4)[slot - 1]) % SEED_LIMIT

    def link(self, node_id: str, slot: int) -> Any:
        return self._slot(self.node(node_id), slot)


def execution_metadata(prompt_id: str, record: dict, prompt: Any, workflow: Any) -> dict:
    meta: dict = {"prompt_id": prompt_id}
    prompt = prompt if isinstance(prompt, dict) else {}
    outputs = record.get("outputs") if isinstance(record.get("outputs"), dict) else {}
    for node_id, out in outputs.items():
        if not isinstance(out, dict) or node_property(workflow, node_id, "qrv_prompt_role") == "face":
            continue
        for key, member in (("tarvo_final_prompt", "prompt"), ("tarvo_final_negative_prompt", "negative_prompt")):
            value = out.get(key)
            if isinstance(value, list) and value and isinstance(value[0], str):
                meta[member] = value[0]
                meta[member + "_source"] = "executed_output"
        node = prompt.get(node_id)
        if "prompt" not in meta and isinstance(node, dict) and node.get("class_type") == "TarvoPromptConditioning":
            texts = out.get("text")
            if isinstance(texts, list):
                first = next((t for t in texts if isinstance(t, str)), None)
                if first is not None:
                    meta["prompt"] = first
                    meta["prompt_source"] = "executed_output"
        sets = out.get("tarvo_prompt_set")
        if isinstance(sets, list) and sets and _plain_int(sets[0]):
            meta["prompt_set"] = sets[0]
    sampler = next((n for n in prompt.values() if isinstance(n, dict) and n.get("class_type") == "TarvoSampler"), None)
    if sampler is not None:
        inputs = sampler.get("inputs") if isinstance(sampler.get("inputs"), dict) else {}
        resolver = _Resolver(prompt)
        for name, member in (("seed", "seed"), ("noise_seed", "seed"), ("steps", "steps"), ("cfg", "cfg"),
                             ("cfg_start", "cfg"), ("sampler_name", "sampler")):
            if name in inputs:
                value = resolver.value(inputs[name])
                if value is not None:
                    meta[member] = value
    return meta


def public_session(session: dict) -> dict:
    workspace = bool(session.get("workspace"))
    jobs = []
    for job in session.get("jobs", {}).values():
        hidden = ("history_reconciled", "prompt", "workflow") if workspace else ("history_reconciled",)
        jobs.append({k: v for k, v in job.items() if k not in hidden})
    outputs = []
    for output in session.get("outputs", {}).values():
        hidden = ("workflow", "prompt", "execution", "metadata") if workspace else ()
        outputs.append({k: v for k, v in output.items() if k not in hidden})
    return {
        "id": session["id"],
        "backend_url": session.get("backend_url"),
        "studio_path": f"/api/create/studio/{session['id']}/",
        "expires_at": session.get("expires_at"),
        "workspace": workspace,
        "latest_run_revision": session.get("latest_run_revision", 0),
        "jobs": jobs,
        "outputs": outputs,
        "previews": list(session.get("previews", {}).values()),
    }


def _queue_ids(queue: dict, member: str) -> list:
    rows = queue.get(member, [])
    if not isinstance(rows, list):
        raise ApiError(502, BACKEND_BAD_QUEUE)
    ids = []
    for row in rows:
        if isinstance(row, (list, tuple)) and len(row) >= 2 and isinstance(row[1], str):
            ids.append(row[1])
    return ids


# ---- the controller ----

class Controller:
    def __init__(self, addon_dir: Path = ADDON_DIR):
        self.addon_dir = Path(addon_dir)
        self.state_dir = resolve_state_dir(self.addon_dir)
        self.closing = False
        self.cancel_lock = asyncio.Lock()
        self.backend_lock = asyncio.Lock()
        # Callables (plain or async) run at shutdown, e.g. by the studio gateway for its relays.
        self.close_callbacks: list = []

        instance = read_json_object(self.state_dir / "instance.json")
        instance_id = instance.get("id")
        if not (isinstance(instance_id, str) and re.fullmatch(r"[0-9a-f]{32}", instance_id)):
            instance_id = secrets.token_hex(16)
            write_json_atomic(self.state_dir / "instance.json", {"id": instance_id})
        self.instance_id = instance_id

        self.config = config_from_file(read_json_object(self.state_dir / "config.json"))
        self.save_config()
        for name in ("sessions.json", "workspaces.json"):
            try:
                os.chmod(self.state_dir / name, 0o600)
            except FileNotFoundError:
                pass

        self.runtime = read_json_object(self.addon_dir / "runtime.json")
        classes = self.runtime.get("required_node_classes")
        self.required_classes = sorted({c for c in classes if isinstance(c, str)}) if isinstance(classes, list) else []
        self.model_sources = read_json_object(self.addon_dir / "model_sources.json")

        self.sessions: dict = {}
        raw_sessions = read_json_object(self.state_dir / "sessions.json")
        stamp = now()
        for sid, record in raw_sessions.items():
            if not CAPABILITY_RE.fullmatch(sid) or not isinstance(record, dict) or record.get("id") != sid:
                continue
            expires = record.get("expires_at")
            if not isinstance(expires, (int, float)) or isinstance(expires, bool) or expires <= stamp:
                continue
            self.sessions[sid] = record
        if len(self.sessions) != len(raw_sessions):
            self.save_sessions()
        self.workspaces: dict = {k: v for k, v in read_json_object(self.state_dir / "workspaces.json").items()
                                 if isinstance(v, dict)}

        installer_class = Installer if Installer is not None else _NoInstaller
        try:
            self.installer = installer_class(self.addon_dir, self.state_dir)
        except Exception as exc:  # a broken set-up module must not take the other modes down
            print(f"Tarvo Create: the managed set-up is unavailable: {exc}", file=sys.stderr, flush=True)
            self.installer = _NoInstaller(self.addon_dir, self.state_dir)

        self.http = make_http_client()
        self._proc: Optional[subprocess.Popen] = None
        self._stopping = False
        self._backend_error: Optional[str] = None

    # -- configuration and persistence --

    def backend_url(self) -> str:
        return self.config["backend_url"]

    def backend_key(self) -> str:
        text = json.dumps([self.instance_id, self.config["mode"], self.backend_url()], separators=(",", ":"))
        return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]

    def backend_ws_url(self, client_id: str) -> str:
        origin = self.backend_url()
        scheme = "wss" if origin.startswith("https://") else "ws"
        return f"{scheme}://{origin.split('://', 1)[1]}/ws?clientId={quote(client_id, safe='')}"

    def save_sessions(self) -> None:
        write_json_atomic(self.state_dir / "sessions.json", self.sessions)

    def save_workspaces(self) -> None:
        write_json_atomic(self.state_dir / "workspaces.json", self.workspaces)

    def save_config(self) -> None:
        write_json_atomic(self.state_dir / "config.json", self.config)

    def current_profile(self) -> str:
        try:
            profile = self.installer.profile()
        except Exception:
            profile = None
        return profile if profile in PROFILES else "base"

    def preset_workflow_path(self) -> Path:
        profile = self.current_profile()
        entry = (self.runtime.get("profiles") or {}).get(profile) if isinstance(self.runtime.get("profiles"), dict) else None
        name = entry.get("workflow") if isinstance(entry, dict) else None
        if isinstance(name, str) and is_safe_relative(name):
            return self.addon_dir / name
        return self.addon_dir / ("assets/base-workflow.json" if profile == "base" else "workflow.json")

    # -- backend HTTP --

    def _backend_target(self, path: str) -> str:
        return self.backend_url() + "/" + path.lstrip("/")

    async def backend_request(self, method: str, path: str, *, params=None, content=None, json=None,
                              headers=None, timeout=None) -> httpx.Response:
        kwargs: dict = {"params": params, "headers": headers}
        if content is not None:
            kwargs["content"] = content
        if json is not None:
            kwargs["json"] = json
        if timeout is not None:
            kwargs["timeout"] = timeout
        try:
            response = await self.http.request(method, self._backend_target(path), **kwargs)
        except (httpx.HTTPError, httpx.InvalidURL, UnicodeError):
            raise ApiError(502, BACKEND_UNAVAILABLE) from None
        if 300 <= response.status_code < 400:
            raise ApiError(502, BACKEND_REDIRECTED)
        return response

    async def backend_json(self, method: str, path: str, **kw) -> Any:
        response = await self.backend_request(method, path, **kw)
        if not 200 <= response.status_code < 300:
            segment = path.lstrip("/").split("/", 1)[0].split("?", 1)[0]
            raise ApiError(502, f"ComfyUI did not return {segment} data.")
        try:
            return load_json(response.content)
        except ValueError:
            raise ApiError(502, BACKEND_BAD_JSON) from None

    # -- readiness --

    def _setup_ready(self) -> bool:
        try:
            return bool(self.installer.ready())
        except Exception:
            return False

    def _note_exit(self) -> None:
        proc = self._proc
        if proc is not None and not self._stopping and proc.poll() is not None:
            self._backend_error = (f"ComfyUI exited with code {proc.returncode}. "
                                   "Check the installation and restart it.")
            self._proc = None
            _signal_group(proc.pid, signal.SIGKILL)

    def owns_backend(self) -> bool:
        self._note_exit()
        return self._proc is not None and self._proc.poll() is None

    def required_models(self) -> list:
        profiles = self.runtime.get("profiles")
        entry = profiles.get(self.current_profile()) if isinstance(profiles, dict) else None
        ids = entry.get("models") if isinstance(entry, dict) else None
        models = self.model_sources.get("models")
        if not isinstance(ids, list) or not isinstance(models, list):
            return []
        return [m for m in models if isinstance(m, dict) and m.get("id") in ids
                and isinstance(m.get("folder"), str) and isinstance(m.get("filename"), str)]

    async def _missing_models(self) -> list:
        missing = []
        listings: dict = {}
        for model in self.required_models():
            folder = model["folder"]
            if folder not in listings:
                try:
                    names = await self.backend_json("GET", "models/" + quote(folder, safe=""))
                except ApiError:
                    names = None
                listings[folder] = set(n for n in names if isinstance(n, str)) if isinstance(names, list) else set()
            if model["filename"] not in listings[folder]:
                missing.append(model["filename"])
        return sorted(set(missing))

    async def readiness(self) -> dict:
        mode = self.config["mode"]
        controllable = mode in ("managed", "local")
        owned = controllable and self.owns_backend()
        running = False
        missing_nodes: list = []
        missing_models: list = []
        try:
            catalog = await self.backend_json("GET", "object_info")
            running = isinstance(catalog, dict)
        except ApiError:
            catalog = None
        if running:
            missing_nodes = sorted(c for c in self.required_classes if c not in catalog)
            missing_models = await self._missing_models()
        error = None
        if not self.required_classes:
            error = WORKFLOW_UNAVAILABLE
        elif controllable and running and not owned:
            error = PORT_OCCUPIED
        elif controllable and not owned and self._backend_error:
            error = self._backend_error
        elif running and (missing_nodes or missing_models):
            error = BACKEND_INCOMPLETE
        ready = (running and bool(self.required_classes) and not missing_nodes and not missing_models
                 and (not controllable or owned) and (mode != "managed" or self._setup_ready()))
        return {
            "running": running,
            "ready": ready,
            "owned": owned,
            "error": error,
            "missing_nodes": missing_nodes,
            "missing_models": missing_models,
            "controllable": controllable,
            "state": "running" if running else ("starting" if owned else "stopped"),
        }

    async def status(self) -> dict:
        result = dict(self.config)
        result["backend"] = await self.readiness()
        installer = self.installer
        result["setup"] = installer.status()
        result["catalog"] = installer.catalog()
        result["disk"] = installer.disk()
        result["default_runtime"] = getattr(installer, "default_runtime", "cuda")
        result["supported_runtimes"] = list(getattr(installer, "supported_runtimes", RUNTIMES))
        result["default_profile"] = getattr(installer, "default_profile", "workflow")
        result["session_ttl_seconds"] = SESSION_TTL
        return result

    # -- configuration and backend actions (one lock) --

    async def configure(self, body: ConfigRequest) -> None:
        if body.mode not in MODES:
            raise ApiError(400, "Choose managed, local installation, or URL connection mode.")
        async with self.backend_lock:
            if self.closing:
                raise ApiError(503, SHUTTING_DOWN)
            if self.owns_backend():
                raise ApiError(409, "Stop ComfyUI before changing its backend configuration.")
            if body.mode == "existing":
                config = {"mode": "existing", "backend_url": normalize_origin(body.backend_url)}
            elif body.mode == "local":
                folder, python = local_installation(body.comfy_directory, body.python_executable)
                config = {"mode": "local", "backend_url": MANAGED_BACKEND_URL, "comfy_directory": folder,
                          "python_executable": python}
            else:
                config = {"mode": "managed", "backend_url": MANAGED_BACKEND_URL}
            self.config = config
            self._backend_error = None
            self.save_config()

    async def start_backend(self) -> None:
        async with self.backend_lock:
            await self._start_locked()

    async def stop_backend(self) -> None:
        async with self.backend_lock:
            if self.config["mode"] == "existing":
                raise ApiError(409, "This URL-only backend is controlled by its host application.")
            await self._stop_locked()

    async def restart_backend(self) -> None:
        async with self.backend_lock:
            self._check_startable()
            await self._stop_locked()
            await self._start_locked()

    def _check_startable(self) -> None:
        if self.closing:
            raise ApiError(503, SHUTTING_DOWN)
        if self.config["mode"] not in ("managed", "local"):
            raise ApiError(409, "Register a local ComfyUI installation to control it, or use managed ComfyUI.")

    async def _start_locked(self) -> None:
        self._check_startable()
        if self.owns_backend():
            return
        if self.config["mode"] == "managed":
            try:
                receipt = self.installer.ready()
            except Exception:
                receipt = None
            if not isinstance(receipt, dict) or not receipt.get("python") or not receipt.get("backend_dir"):
                raise ApiError(409, "Finish managed setup before starting ComfyUI.")
            python, folder = str(receipt["python"]), str(receipt["backend_dir"])
            cpu = receipt.get("runtime") == "cpu"
        else:
            python, folder = self.config["python_executable"], self.config["comfy_directory"]
            cpu = False
        if await _port_answers(MANAGED_HOST, MANAGED_PORT):
            raise ApiError(409, PORT_OCCUPIED)
        command = [python, "main.py", "--listen", MANAGED_HOST, "--port", str(MANAGED_PORT)]
        if cpu:
            command.append("--cpu")
        self._backend_error = None
        try:
            # Spawned here, on the event loop's thread: the parent-death signal follows the
            # thread that forked, and this one lives as long as the controller.
            self._proc = subprocess.Popen(
                command, cwd=folder, env=scrubbed_environment(), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=True,
                preexec_fn=_backend_preexec(os.getpid()))
        except (OSError, subprocess.SubprocessError, ValueError):
            self._proc = None
            self._backend_error = BACKEND_START_FAILED

    async def _stop_locked(self) -> None:
        proc = self._proc
        if proc is None:
            self._backend_error = None
            return
        self._stopping = True
        try:
            pgid = proc.pid
            _signal_group(pgid, signal.SIGTERM)
            loop = asyncio.get_running_loop()
            deadline = loop.time() + BACKEND_STOP_GRACE
            while True:
                proc.poll()
                if proc.returncode is not None and not _group_alive(pgid):
                    break
                if loop.time() >= deadline:
                    _signal_group(pgid, signal.SIGKILL)
                    break
                await asyncio.sleep(0.05)
            while proc.poll() is None:
                await asyncio.sleep(0.05)
        finally:
            self._proc = None
            self._stopping = False
            self._backend_error = None

    async def close(self) -> None:
        self.closing = True
        async with self.backend_lock:
            await self._stop_locked()
        for callback in list(self.close_callbacks):
            try:
                result = callback()
                if inspect.isawaitable(result):
                    await result
            except Exception:
                pass
        try:
            await asyncio.to_thread(self.installer.close)
        except Exception:
            pass
        await self.http.aclose()

    # -- set-up --

    async def setup(self, body: SetupRequest) -> dict:
        if self.config["mode"] != "managed":
            raise ApiError(409, "Switch to managed mode to install the backend.")
        supported = list(getattr(self.installer, "supported_runtimes", RUNTIMES))
        if body.runtime not in supported or body.profile not in PROFILES:
            raise ApiError(400, "Choose a supported runtime and model profile.")
        try:
            return self.installer.start(body.runtime, body.profile, hf_token=body.hf_token,
                                        civitai_api_key=body.civitai_api_key, model_root=body.model_root)
        except SetupRefused as exc:
            raise ApiError(exc.status_code, exc.detail) from None

    # -- sessions --

    def session_expired(self, session: dict) -> bool:
        expires = session.get("expires_at")
        return not isinstance(expires, (int, float)) or expires <= now()

    def require_session(self, sid: str) -> dict:
        if not isinstance(sid, str) or not CAPABILITY_RE.fullmatch(sid) or sid not in self.sessions:
            raise ApiError(404, SESSION_NOT_FOUND)
        session = self.sessions[sid]
        if self.session_expired(session):
            raise ApiError(410, SESSION_EXPIRED)
        return session

    def workspace_record(self, backend_key: str) -> Optional[dict]:
        record = self.workspaces.get(backend_key)
        return record if isinstance(record, dict) else None

    def prompt_owner(self, prompt_id: str) -> Optional[str]:
        for sid, session in self.sessions.items():
            if prompt_id in session.get("jobs", {}):
                return sid
        return None

    def session_active_job(self, session: dict) -> Optional[str]:
        for pid, job in session.get("jobs", {}).items():
            if job.get("status") == "running" and not job.get("history_reconciled"):
                return pid
        return None

    def final_flag(self, node_id: str, class_type: Any, workflow: Any) -> bool:
        return final_flag(node_id, class_type, workflow)

    async def create_session(self, workspace: bool) -> dict:
        state = await self.readiness()
        if not state["ready"]:
            raise ApiError(409, state["error"] or NOT_READY)
        key = self.backend_key()
        stamp = now()
        record = self.workspace_record(key) if workspace else None
        previous = self.sessions.get(record.get("session")) if record and isinstance(record.get("session"), str) else None
        if workspace and previous is not None and previous.get("workspace") and previous.get("backend_key") == key \
                and not self.session_expired(previous):
            jobs = previous.get("jobs", {})
            busy = any(j.get("status") in ("queued", "running") for j in jobs.values())
            if len(jobs) < MAX_JOBS or busy:
                previous["expires_at"] = stamp + SESSION_TTL
                self.save_sessions()
                return previous
        sid = new_capability()
        while sid in self.sessions:
            sid = new_capability()
        session = {
            "id": sid, "backend_url": self.backend_url(), "backend_key": key, "workspace": bool(workspace),
            "profile": self.current_profile(), "created_at": stamp, "expires_at": stamp + SESSION_TTL,
            "jobs": {}, "outputs": {}, "previews": {}, "uploads": [], "references": [], "masks": [],
            "settings": {}, "userdata": {}, "latest_run_revision": 0, "latest_run_workflow": None,
        }
        if workspace:
            record = dict(record or {})
            for member in ("uploads", "references", "masks"):
                merged: list = []
                for source in (record.get(member), (previous or {}).get(member)):
                    if isinstance(source, list):
                        merged.extend(n for n in source if isinstance(n, str) and n not in merged)
                session[member] = merged
            revision = record.get("revision")
            session["latest_run_revision"] = revision if _plain_int(revision) else 0
            session["latest_run_workflow"] = record.get("workflow")
            if previous is not None and _plain_int(previous.get("latest_run_revision")) \
                    and previous["latest_run_revision"] > session["latest_run_revision"]:
                session["latest_run_revision"] = previous["latest_run_revision"]
                session["latest_run_workflow"] = previous.get("latest_run_workflow")
            record.update({"session": sid, "uploads": session["uploads"], "references": session["references"],
                           "masks": session["masks"], "revision": session["latest_run_revision"],
                           "workflow": session["latest_run_workflow"]})
            self.workspaces[key] = record
        self.sessions[sid] = session
        self.save_sessions()
        self.save_workspaces()
        return session

    async def lookup_session(self, sid: str) -> dict:
        session = self.require_session(sid)
        await self.reconcile(session)
        if session.get("workspace") and session["expires_at"] - now() < SESSION_TTL / 2:
            session["expires_at"] = now() + SESSION_TTL
            self.save_sessions()
        return session

    def record_job(self, session: dict, prompt_id: str, prompt: Any, workflow: Any, save_nodes: dict) -> Optional[int]:
        stamp = now()
        session.setdefault("jobs", {})[prompt_id] = {
            "id": prompt_id, "status": "queued", "created_at": stamp, "last_seen_at": stamp, "completed_at": None,
            "prompt": prompt, "workflow": workflow, "save_nodes": dict(save_nodes or {}), "execution": None,
            "error": None, "history_reconciled": False,
        }
        revision = None
        if workflow is not None:
            revision = int(session.get("latest_run_revision") or 0) + 1
            session["latest_run_revision"] = revision
            session["latest_run_workflow"] = workflow
            if session.get("workspace"):
                key = session.get("backend_key")
                record = dict(self.workspace_record(key) or {})
                record.update({"session": session["id"], "revision": revision, "workflow": workflow})
                self.workspaces[key] = record
                self.save_workspaces()
        self.save_sessions()
        return revision

    # -- reconciliation --

    async def reconcile(self, session: dict) -> None:
        if not any(not j.get("history_reconciled") for j in session.get("jobs", {}).values()):
            return
        queue = await self.backend_json("GET", "queue")
        if not isinstance(queue, dict):
            raise ApiError(502, BACKEND_BAD_QUEUE)
        running = set(_queue_ids(queue, "queue_running"))
        pending = set(_queue_ids(queue, "queue_pending"))
        changed = False
        for pid, job in list(session.get("jobs", {}).items()):
            if job.get("history_reconciled"):
                continue
            stamp = now()
            if pid in running or pid in pending:
                if job.get("status") in ("queued", "running"):
                    job["status"] = "running" if pid in running else "queued"
                    job["last_seen_at"] = stamp
                    changed = True
                continue
            history = await self.backend_json("GET", "history/" + quote(pid, safe=""))
            if job.get("history_reconciled"):
                continue  # another request finished it meanwhile
            record = history.get(pid) if isinstance(history, dict) else None
            if isinstance(record, dict):
                self._apply_history(session, job, record)
                changed = True
            elif job.get("status") in ("queued", "running"):
                seen = job.get("last_seen_at") or job.get("created_at") or 0
                if now() - seen > RECONCILE_GRACE:
                    job["status"] = "error"
                    job["error"] = JOB_VANISHED
                    job["history_reconciled"] = True
                    changed = True
        if changed:
            self.save_sessions()

    def _apply_history(self, session: dict, job: dict, record: dict) -> None:
        pid = job["id"]
        status = record.get("status") if isinstance(record.get("status"), dict) else None
        messages = status.get("messages") if status else None
        for message in messages if isinstance(messages, list) else []:
            if isinstance(message, (list, tuple)) and len(message) >= 2 \
                    and message[0] in ("execution_error", "execution_interrupted"):
                data = message[1] if isinstance(message[1], dict) else {}
                text = data.get("exception_message") or data.get("exception_type") or "Generation failed."
                job["status"] = "error" if message[0] == "execution_error" else "cancelled"
                job["error"] = str(text)[:MAX_JOB_ERROR]
                job["history_reconciled"] = True
                return
        if status and status.get("status_str") == "error":
            job["status"] = "error"
            if not job.get("error"):
                job["error"] = "ComfyUI reported an execution error."
            job["history_reconciled"] = True
            return
        outputs = record.get("outputs") if isinstance(record.get("outputs"), dict) else {}
        completed = (status is not None and (status.get("completed") is True or status.get("status_str") == "success")) \
            or (record.get("status") is None and bool(outputs))
        if not completed:
            return
        job["status"] = "completed"
        job["error"] = None
        if not job.get("completed_at"):
            job["completed_at"] = now()
        job["execution"] = {"status": record.get("status"), "prompt_id": pid}
        prompt = job.get("prompt") if isinstance(job.get("prompt"), dict) else {}
        workflow = job.get("workflow")
        metadata = execution_metadata(pid, record, prompt, workflow)
        save_nodes = job.get("save_nodes") if isinstance(job.get("save_nodes"), dict) else {}
        for node_id, node_out in outputs.items():
            if not isinstance(node_out, dict):
                continue
            node = prompt.get(node_id) if isinstance(prompt.get(node_id), dict) else {}
            class_type = node.get("class_type")
            for member in ("images", "masks"):
                images = node_out.get(member)
                for image in images if isinstance(images, list) else []:
                    if not isinstance(image, dict):
                        continue
                    filename, subfolder, kind = image.get("filename"), image.get("subfolder", ""), image.get("type")
                    if subfolder is None:
                        subfolder = ""
                    if not isinstance(filename, str) or not isinstance(subfolder, str) \
                            or not is_safe_relative(filename, allow_slash=False) \
                            or not filename.lower().endswith(OUTPUT_EXTENSIONS) \
                            or (subfolder and not is_safe_relative(subfolder)):
                        continue
                    oid = output_id(pid, node_id, filename, subfolder)
                    if member == "images" and (kind == "output" or (kind == "temp" and node_id in save_nodes)):
                        flag = save_nodes.get(node_id)
                        session.setdefault("outputs", {})[oid] = {
                            "id": oid, "prompt_id": pid, "node_id": node_id, "filename": filename,
                            "subfolder": subfolder, "type": kind,
                            "storage": "comfy" if kind == "output" else "temporary",
                            "final": flag if isinstance(flag, bool) else final_flag(node_id, class_type, workflow),
                            "media_type": media_type_of(filename),
                            "url": f"/api/create/output/{session['id']}/{oid}",
                            "workflow": workflow, "prompt": job.get("prompt"), "execution": job["execution"],
                            "metadata": metadata,
                        }
                    elif kind in ("temp", "output"):
                        previews = session.setdefault("previews", {})
                        previews.pop(oid, None)
                        previews[oid] = {
                            "id": oid, "prompt_id": pid, "node_id": node_id, "filename": filename,
                            "subfolder": subfolder, "type": kind,
                            "kind": "mask" if member == "masks" or class_type == "TarvoSubjectMaskPreview" else "preview",
                            "media_type": media_type_of(filename),
                        }
                        while len(previews) > MAX_PREVIEWS:
                            previews.pop(next(iter(previews)))
        job["history_reconciled"] = True

    # -- outputs --

    async def completed_output(self, sid: str, oid: str) -> tuple:
        session = self.require_session(sid)
        await self.reconcile(session)
        output = session.get("outputs", {}).get(oid)
        job = session.get("jobs", {}).get(output.get("prompt_id")) if isinstance(output, dict) else None
        if not isinstance(job, dict) or job.get("status") != "completed":
            raise ApiError(404, OUTPUT_NOT_FOUND)
        return session, job, output

    # -- cancellation --

    async def cancel_session(self, sid: str) -> dict:
        async with self.cancel_lock:
            session = self.require_session(sid)
            jobs = session.get("jobs", {})
            queue = await self.backend_json("GET", "queue")
            if not isinstance(queue, dict):
                raise ApiError(502, BACKEND_BAD_QUEUE)
            mine = lambda ids: [pid for pid in ids if pid in jobs]  # noqa: E731
            to_delete = mine(_queue_ids(queue, "queue_pending"))
            cancelled: list = []
            errors: list = []
            if to_delete:
                try:
                    answer = await self.backend_request("POST", "queue", json={"delete": to_delete})
                except ApiError:
                    raise ApiError(502, CANCEL_QUEUE_REFUSED) from None
                if not 200 <= answer.status_code < 300:
                    raise ApiError(502, CANCEL_QUEUE_REFUSED)
            queue = await self.backend_json("GET", "queue")
            if not isinstance(queue, dict):
                raise ApiError(502, BACKEND_BAD_QUEUE)
            still_pending = set(_queue_ids(queue, "queue_pending"))
            running_now = mine(_queue_ids(queue, "queue_running"))
            for pid in to_delete:
                if pid not in still_pending and pid not in running_now:
                    cancelled.append(pid)
            for pid in running_now:
                try:
                    answer = await self.backend_request("POST", f"api/jobs/{quote(pid, safe='')}/cancel")
                except ApiError:
                    answer = None
                if answer is not None and 200 <= answer.status_code < 300:
                    cancelled.append(pid)
                elif answer is not None and answer.status_code in (404, 405):
                    if CANCEL_UNSUPPORTED not in errors:
                        errors.append(CANCEL_UNSUPPORTED)
                elif CANCEL_RUNNING_REFUSED not in errors:
                    errors.append(CANCEL_RUNNING_REFUSED)
            if any(pid in still_pending for pid in to_delete):
                errors.append(CANCEL_QUEUE_LEFT)
            for pid in cancelled:
                job = jobs.get(pid)
                if job is not None and not job.get("history_reconciled"):
                    job["status"] = "cancelled"
            if cancelled:
                self.save_sessions()
            return {"cancelled": cancelled, "errors": errors, "session": public_session(session)}


_controller: Optional[Controller] = None


def get_controller() -> Controller:
    """The one live controller, made when the service starts."""
    if _controller is None:
        raise RuntimeError("The Tarvo Create controller has not started.")
    return _controller


class _CapabilityRedaction(logging.Filter):
    """Studio session ids are capabilities: the server's access log (which the program keeps in its own log)
    shows them cut short."""

    _PATTERN = re.compile(r"(?<![A-Za-z0-9_-])([A-Za-z0-9_-]{6})[A-Za-z0-9_-]{37}(?![A-Za-z0-9_-])")

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple):
            record.args = tuple(self._PATTERN.sub(r"\1…", a) if isinstance(a, str) else a for a in record.args)
        elif isinstance(record.msg, str):
            record.msg = self._PATTERN.sub(r"\1…", record.msg)
        return True


def _redact_access_log() -> None:
    access = logging.getLogger("uvicorn.access")
    if not any(isinstance(f, _CapabilityRedaction) for f in access.filters):
        access.addFilter(_CapabilityRedaction())


async def _start_controller() -> None:
    global _controller
    _redact_access_log()
    try:
        _controller = Controller()
    except StartupRefused as exc:
        print(str(exc), file=sys.stderr, flush=True)
        raise


async def _stop_controller() -> None:
    if _controller is not None:
        await _controller.close()


# ---- only the program drives the controller: the sidecar secret of the add-on platform ----

class SidecarTokenMiddleware:
    """When the platform set a sidecar secret, every request but GET /health must carry it."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        token = os.environ.get(SIDECAR_TOKEN_ENV)
        if token and scope["type"] in ("http", "websocket") \
                and not (scope["type"] == "http" and scope.get("method") == "GET" and scope.get("path") == "/health"):
            given = b""
            for name, value in scope.get("headers") or []:
                if name.lower() == SIDECAR_TOKEN_HEADER:
                    given = value
                    break
            if not hmac.compare_digest(given, token.encode("utf-8")):
                await self._refuse(scope, receive, send)
                return
        await self.app(scope, receive, send)

    @staticmethod
    async def _refuse(scope, receive, send):
        body = b'{"detail":"Invalid sidecar token"}'
        if scope["type"] == "http":
            await JSONResponse({"detail": "Invalid sidecar token"}, status_code=403)(scope, receive, send)
            return
        message = await receive()
        if message.get("type") != "websocket.connect":
            return
        if "websocket.http.response" in (scope.get("extensions") or {}):
            await send({"type": "websocket.http.response.start", "status": 403,
                        "headers": [(b"content-type", b"application/json"),
                                    (b"content-length", str(len(body)).encode())]})
            await send({"type": "websocket.http.response.body", "body": body})
        else:
            # A close before the accept makes the server answer the handshake with 403.
            await send({"type": "websocket.close", "code": 1008})


class SafeJSONResponse(JSONResponse):
    """A JSON answer that a lone surrogate in stored text cannot break: it is escaped instead."""

    def render(self, content: Any) -> bytes:
        try:
            return super().render(content)
        except UnicodeEncodeError:
            return json.dumps(content, ensure_ascii=True, allow_nan=False, separators=(",", ":")).encode("ascii")


if FASTAPI_LIFESPAN:
    @asynccontextmanager
    async def _lifespan(_app):
        await _start_controller()
        try:
            yield
        finally:
            await _stop_controller()

    app = FastAPI(title="Tarvo Create", docs_url=None, redoc_url=None, openapi_url=None, lifespan=_lifespan,
                  default_response_class=SafeJSONResponse)
else:
    app = FastAPI(title="Tarvo Create", docs_url=None, redoc_url=None, openapi_url=None,
                  default_response_class=SafeJSONResponse)
    app.add_event_handler("startup", _start_controller)
    app.add_event_handler("shutdown", _stop_controller)

app.add_middleware(SidecarTokenMiddleware)


@app.exception_handler(ApiError)
async def _api_error_handler(request: Request, exc: ApiError):
    return JSONResponse({"detail": exc.detail}, status_code=exc.status)


# ---- management routes ----

@app.get("/health")
async def health():
    return {"status": "ok", "addon": ADDON_ID}


@app.get("/create/status")
async def create_status():
    return await get_controller().status()


@app.post("/create/config")
async def create_config(body: ConfigRequest):
    c = get_controller()
    await c.configure(body)
    return await c.status()


@app.post("/create/setup")
async def create_setup(body: SetupRequest):
    return await get_controller().setup(body)


@app.post("/create/cancel-setup")
async def create_cancel_setup():
    return get_controller().installer.cancel()


@app.post("/create/backend/start")
async def create_backend_start():
    c = get_controller()
    await c.start_backend()
    return await c.status()


@app.post("/create/backend/stop")
async def create_backend_stop():
    c = get_controller()
    await c.stop_backend()
    return await c.status()


@app.post("/create/backend/restart")
async def create_backend_restart():
    c = get_controller()
    await c.restart_backend()
    return await c.status()


async def _read_limited(request: Request, limit: int) -> bytes:
    length = request.headers.get("content-length")
    if length is not None and length.isdigit() and int(length) > limit:
        raise ApiError(413, "Studio request is too large.")
    data = bytearray()
    async for chunk in request.stream():
        data.extend(chunk)
        if len(data) > limit:
            raise ApiError(413, "Studio request is too large.")
    return bytes(data)


@app.post("/create/sessions")
async def create_session(request: Request):
    body = await _read_limited(request, MAX_SESSION_OPTIONS)
    workspace = False
    if body.strip():
        try:
            options = json.loads(body)
        except (ValueError, RecursionError):
            raise ApiError(400, "Invalid studio options.") from None
        if not isinstance(options, dict) or set(options) - {"workspace"} \
                or not isinstance(options.get("workspace", False), bool):
            raise ApiError(400, "Choose a valid studio workspace.")
        workspace = options.get("workspace", False)
    session = await get_controller().create_session(workspace)
    return public_session(session)


@app.get("/create/sessions/{sid}")
async def get_session(sid: str):
    return public_session(await get_controller().lookup_session(sid))


@app.post("/create/sessions/{sid}/cancel")
async def cancel_session(sid: str):
    return await get_controller().cancel_session(sid)


@app.get("/create/sessions/{sid}/outputs/{oid}")
async def get_output(sid: str, oid: str):
    c = get_controller()
    _session, _job, output = await c.completed_output(sid, oid)
    params = {"filename": output["filename"], "subfolder": output.get("subfolder", ""), "type": output["type"]}
    request = c.http.build_request("GET", c._backend_target("view"), params=params,
                                   headers={"accept-encoding": "identity"})
    try:
        upstream = await c.http.send(request, stream=True)
    except httpx.HTTPError:
        raise ApiError(502, "ComfyUI output is unavailable.") from None
    if upstream.status_code != 200:
        await upstream.aclose()
        raise ApiError(502, "ComfyUI no longer serves this completed output.")
    headers = dict(NO_STORE)
    length = upstream.headers.get("content-length")
    if length is not None and not upstream.headers.get("content-encoding"):
        headers["Content-Length"] = length

    async def body():
        try:
            async for chunk in upstream.aiter_raw():
                yield chunk
        finally:
            await upstream.aclose()

    return _UpstreamResponse(upstream, body(), status_code=200, media_type=output["media_type"], headers=headers)


class _UpstreamResponse(StreamingResponse):
    """Streams a backend answer and lets go of its connection however the answer ends, also when the
    client is gone before the first byte (the body is then never iterated)."""

    def __init__(self, upstream: httpx.Response, content: Any, **kw):
        super().__init__(content, **kw)
        self._upstream = upstream

    async def __call__(self, scope, receive, send):
        try:
            await super().__call__(scope, receive, send)
        finally:
            await self._upstream.aclose()


@app.get("/create/sessions/{sid}/outputs/{oid}/metadata")
async def get_output_metadata(sid: str, oid: str):
    _session, _job, output = await get_controller().completed_output(sid, oid)
    metadata = output.get("metadata")
    return metadata if isinstance(metadata, dict) else {}


@app.get("/create/sessions/{sid}/outputs/{oid}/provenance")
async def get_output_provenance(sid: str, oid: str):
    _session, job, output = await get_controller().completed_output(sid, oid)
    metadata = output.get("metadata")
    result = dict(metadata) if isinstance(metadata, dict) else {"prompt_id": output.get("prompt_id")}
    result["workflow"] = job.get("workflow")
    result["execution_prompt"] = job.get("prompt")
    result["execution"] = job.get("execution")
    return result


# ==== studio gateway ====
#
# A studio session sees the backend's editor and API only through this gateway: requests are decoded and checked
# against an allow-list, a few routes are answered here from the session record, the rest is forwarded with a
# filtered query and scoped to the session's own jobs and files, and answers are rewritten so that the editor
# works below the studio prefix the page uses.

import copy as _copy
import email.parser as _email_parser
import email.policy as _email_policy
from urllib.parse import parse_qsl, unquote_to_bytes, quote as _quote

from starlette.websockets import WebSocket

STUDIO_METHODS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]
# Classes a studio prompt may hold beyond runtime.json's required list.
STUDIO_EXTRA_CLASSES = ("SaveImage", "PreviewImage", "LoadImage", "TarvoSubjectMaskPreview", "TarvoToneLab")
# Shown in the node catalogue though never accepted in a prompt.
STUDIO_CATALOGUE_ONLY = ("TarvoLoRAStack",)
PROMPT_TEXT_CLASSES = ("TarvoText", "TarvoEditStudio", "TarvoPromptConditioning")
TEXT_LINK_DEPTH = 16
# All the texts one prompt check may compose together: far above any real graph, it keeps a graph whose texts
# each link a large one from filling memory with hundreds of copies just under MAX_PROMPT.
TEXT_BUDGET = 8 * MAX_PROMPT
# Nesting of a submitted prompt or a setting: deep enough for any editor graph, shallow enough that copying,
# checking and persisting it cannot exhaust the interpreter's stack.
MAX_JSON_DEPTH = 100
# Patchable by tests: how often a quiet socket tests its session, how long a shared workspace connection stays
# without devices and backend messages, how many messages a workspace device may fall behind, and how long a
# dropped device gets to take what was already under way to it before its close is sent behind it.
STUDIO_EXPIRY_INTERVAL = 30.0
WORKSPACE_IDLE_SECONDS = 30.0
DEVICE_QUEUE_SIZE = 64
DROPPED_DEVICE_GRACE = 60.0

ROUTE_OUTSIDE = "This route is outside the studio."
INVALID_PREFIX = "Invalid studio prefix."
ASSETS_UNAVAILABLE = "The bundled studio assets are unavailable. Reinstall Tarvo Create."
ROUTE_NOT_ALLOWED = "This backend route is outside the creation studio."
INVALID_PREVIEW_ID = "Invalid model preview identifier."
INVALID_NAME = "Invalid model or image name."
INVALID_WORKFLOW_QUERY = "Invalid workflow query."
DOCUMENT_LIMIT = "Studio document storage limit reached."
REQUEST_TOO_LARGE = "Studio request is too large."
QUEUE_ONLY_OWN = "Only this studio's queued prompt IDs may be removed."
IMAGE_OUTSIDE = "This image is outside the studio."
NODE_OUTSIDE = "This node is outside the studio workflow."
INVALID_UPLOAD = "ComfyUI returned an invalid studio upload."
PROMPT_LIMIT = "This studio has reached its prompt limit. Open a new studio."
INVALID_PROMPT = "Provide a valid workflow prompt."
CLASS_REFUSED = "This studio supports the bundled image workflow nodes."
WILDCARD_REFUSED = "File wildcard expansion is unavailable through studio links."
MACRO_REFUSED = "File and graph text macros are unavailable through studio links."
CONSTRUCTED_WILDCARD = "Prompt choices must not construct file wildcard tokens."
LITERAL_NAMES = "Use literal model and image names in the studio workflow."
PATH_OUTSIDE = "Workflow paths must stay inside the backend model and image folders."
UPLOAD_HERE = "Upload input images through this studio."
INVALID_WORKFLOW = "Provide a valid workflow with the generation request."
INVALID_DESTINATION = "Choose a valid output destination."
PROMPT_ID_INVALID = "ComfyUI returned an invalid prompt ID."
PROMPT_ID_MISSING = "ComfyUI accepted a prompt without returning its ID."
PROMPT_ID_OWNED = "ComfyUI returned a prompt ID already owned by a studio."
# Texts of refusals the gateway words itself.
JOB_OUTSIDE = "Only this studio's prompts may be interrupted or cancelled."
JOB_NOT_FOUND = "This job is outside the studio."
DOCUMENT_NOT_FOUND = "Studio document not found."
DOCUMENT_EXISTS = "A studio document with this name already exists."
DOCUMENT_NOT_TEXT = "Studio documents must be UTF-8 text."
INVALID_SETTINGS = "Invalid studio settings."
INVALID_IMAGE_UPLOAD = "Upload one image file."
SOCKET_REFUSED = "Studio session is invalid or expired."
SOCKET_EXPIRED = "Studio session expired."
SOCKET_BACKEND_LOST = "ComfyUI connection unavailable; reconnect to restore job state."
SOCKET_SESSION_GONE = "ComfyUI connection unavailable."

PREFIX_CHARS_RE = re.compile(r"[A-Za-z0-9_./-]+")
STRIPPED_MEMBERS = frozenset(("path", "full_path", "directory", "api_key", "token"))
STATIC_ROOTS = ("assets", "scripts", "lib", "locales", "i18n", "fonts")
STATIC_EXTENSIONS = (".js", ".mjs", ".css", ".wasm", ".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg", ".ico",
                     ".woff", ".woff2", ".ttf", ".json")
BUNDLED_FILES = {
    "workflow.json": "application/json",
    "tarvo-create.js": "text/javascript; charset=utf-8",
    "tarvo-create.css": "text/css; charset=utf-8",
}
READ_ROUTES = frozenset((
    "", "index.html", "favicon.ico", "materialdesignicons.min.css", "user.css", "object_info", "embeddings",
    "models", "experiment/models", "extensions", "features", "system_stats", "prompt", "queue", "history", "view",
    "settings", "users", "userdata", "tarvo/config", "api/jobs", "qrv/workflow",
    "tarvo/models/status", "tarvo/loras/list", "tarvo/loras/info", "tarvo/loras/analyze", "tarvo/loras/preview",
    "tarvo/lora/get_hash", "tarvo/styles/by_category", "tarvo/styles/hierarchy", "tarvo/locations/hierarchy",
    "tarvo/wildcards", "tarvo/edit-studio/subject-mask-model",
))
READ_ROUTE_RE = re.compile(r"(?:object_info|models|history)/[A-Za-z0-9_.-]+|api/jobs/[A-Za-z0-9_-]+"
                           r"|tarvo/edit-studio/(?:reference|subject-mask)/[0-9a-f]{64}")
POST_ROUTES = frozenset((
    "prompt", "queue", "interrupt", "upload/image", "settings", "tarvo/wildcards/preview",
    "tarvo/edit-studio/reference", "tarvo/edit-studio/subject-mask", "api/jobs/cancel",
))
JOB_CANCEL_RE = re.compile(r"api/jobs/([A-Za-z0-9_-]+)/cancel")
QUERY_MEMBERS = {
    "view": ("filename", "subfolder", "type", "preview", "channel", "rand"),
    "tarvo/loras/list": ("include_meta",),
    "tarvo/loras/info": ("name",),
    "tarvo/loras/analyze": ("name",),
    "tarvo/lora/get_hash": ("name",),
    "tarvo/loras/preview": ("hash", "type", "t"),
    "tarvo/styles/by_category": ("category",),
    "tarvo/edit-studio/subject-mask-model": ("name",),
    "userdata": ("dir", "recurse", "full_info", "split"),
    "history": ("max_items", "offset"),
}
PREVIEW_HASH_RE = re.compile(r"[0-9A-Fa-f]{10,64}")
PREVIEW_TYPES = ("collage", "0", "1", "2", "3")
CONTENT_ID_RE = re.compile(r"[0-9a-f]{64}")

# Text rules of prompt submissions. A file wildcard is a "__name__" token; file macros pull a file's text in
# ("{file:...}", "<file:...>", "@file(...)"); graph macros copy another node's value ("%Node.widget%").
WILDCARD_RE = re.compile(r"__[^\s_](?:\S*?[^\s_])?__")
FILE_MACRO_RE = re.compile(r"[{<]\s*(?:file|files|load|include|read|import|text_file)\s*:"
                           r"|@\s*(?:file|load|include|read|import)\s*[:(]", re.IGNORECASE)
GRAPH_MACRO_RE = re.compile(r"%[^%\s]+%")
CHOICE_SYNTAX_RE = re.compile(r"[{}|]")
CHOICE_EDGE_RE = re.compile(r"_[{}|]|[{}|]_")
# Inputs that name model files, files or paths; they must be literal safe names.
NAME_INPUT_RE = re.compile(
    r"(?:ckpt|unet|clip|clip_vision|vae|lora|model|control_net|controlnet|style_model|upscale_model|gligen"
    r"|hypernetwork|embedding|photomaker|ipadapter|sam|mask_model|subject_mask_model|preset|wildcard)_name\d*"
    r"|loras?|lora_\d+|(?:[A-Za-z0-9]+_)*(?:file|filename|path|dir|directory|folder)(?:_?\d+)?", re.IGNORECASE)
ANNOTATED_INPUT_RE = re.compile(r"(.*) \[(input|output|temp)\]")


def studio_allowed_classes(c) -> set:
    return set(c.required_classes) | set(STUDIO_EXTRA_CLASSES)


def studio_discoverable_classes(c) -> set:
    classes = studio_allowed_classes(c) | set(STUDIO_CATALOGUE_ONLY)
    models = c.model_sources.get("models") if isinstance(c.model_sources, dict) else None
    for entry in models if isinstance(models, list) else []:
        required = entry.get("required_classes") if isinstance(entry, dict) else None
        if isinstance(required, list):
            classes.update(name for name in required if isinstance(name, str))
    return classes


def studio_extension_packs(c) -> set:
    packs = {"core", "tarvonodes"}
    entries = c.runtime.get("node_packs") if isinstance(c.runtime, dict) else None
    for entry in entries if isinstance(entries, list) else []:
        name = entry.get("name") if isinstance(entry, dict) else None
        if isinstance(name, str) and is_safe_relative(name, allow_slash=False):
            packs.add(name)
    return packs


# ---- routes, prefixes and the allow-list ----

def studio_prefix(value: Optional[str], sid: str) -> str:
    """The path under which the page sees this studio, from the x-qrv-studio-prefix header."""
    if value is None:
        return f"/api/create/studio/{sid}/"
    if not value.startswith("/") or value.startswith("//") or not value.endswith("/") \
            or not PREFIX_CHARS_RE.fullmatch(value) or ".." in value.split("/") \
            or f"/studio/{sid}/" not in value:
        raise ApiError(400, INVALID_PREFIX)
    return value


def studio_raw_rest(scope: dict, sid: str) -> bytes:
    """The still-encoded part of the request path after /studio/{sid}/."""
    raw = scope.get("raw_path")
    if not raw:
        raw = _quote(scope.get("path", ""), safe="/").encode("ascii")
    raw = raw.split(b"?", 1)[0]
    marker = b"/studio/"
    if not raw.startswith(marker):
        return b""
    raw_sid, _slash, rest = raw[len(marker):].partition(b"/")
    if raw_sid != sid.encode("ascii"):
        # An encoded slash inside the id's segment: the route the framework matched is not the one sent.
        raise ApiError(403, ROUTE_OUTSIDE)
    return rest


def studio_decode_route(raw: bytes) -> str:
    try:
        route = unquote_to_bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        raise ApiError(403, ROUTE_OUTSIDE) from None
    if "%" in route or (route and not is_safe_relative(route)):
        raise ApiError(403, ROUTE_OUTSIDE)
    return route


def studio_strip_route(route: str, prefix: str, sid: str) -> str:
    copies = [p for p in (prefix[1:], f"api/create/studio/{sid}/") if p]
    changed = True
    while changed:
        changed = False
        for copy_ in copies:
            if route.startswith(copy_):
                route = route[len(copy_):]
                changed = True
    if route.startswith("api/") and not route.startswith("api/jobs"):
        route = route[4:]
    return route


def studio_static_route(c, route: str) -> bool:
    parts = route.split("/")
    if not route.lower().endswith(STATIC_EXTENSIONS):
        return False
    if parts[0] in STATIC_ROOTS and len(parts) >= 2:
        return True
    return parts[0] == "extensions" and len(parts) >= 3 and parts[1] in studio_extension_packs(c)


def studio_route_allowed(c, method: str, route: str) -> bool:
    if route.startswith(("userdata/", "settings/")) and method in ("GET", "HEAD", "POST", "PUT", "DELETE"):
        return True
    if method in ("GET", "HEAD"):
        return route in READ_ROUTES or bool(READ_ROUTE_RE.fullmatch(route)) or studio_static_route(c, route)
    if method == "POST":
        return route in POST_ROUTES or bool(JOB_CANCEL_RE.fullmatch(route))
    return False


def studio_query(route: str, pairs: list) -> list:
    """The query members forwarded for a route, after their checks; all others are dropped."""
    allowed = QUERY_MEMBERS.get(route, ())
    kept = []
    seen = set()
    for name, value in pairs:
        if name not in allowed:
            continue
        if name in ("name", "filename") and not is_safe_relative(value):
            raise ApiError(403, INVALID_NAME)
        if name == "subfolder" and value and not is_safe_relative(value):
            raise ApiError(403, INVALID_NAME)
        if route == "tarvo/loras/preview" and name == "hash" and not PREVIEW_HASH_RE.fullmatch(value):
            raise ApiError(403, INVALID_PREVIEW_ID)
        if route == "tarvo/loras/preview" and name == "type" and value not in PREVIEW_TYPES:
            raise ApiError(403, INVALID_PREVIEW_ID)
        # One value per member: the backend reads the first of repeated ones, so that is the one the session
        # checks (a view of someone else's file must not hide behind a second, owned filename).
        if name not in seen:
            seen.add(name)
            kept.append((name, value))
    return kept


# ---- answer rewriting ----

def studio_scrub(value: Any) -> Any:
    """The value without members that may reveal the backend's files or secrets, at any depth.

    Walked without recursion: whatever nesting the JSON decoder accepted is scrubbed too."""
    if not isinstance(value, (dict, list)):
        return value
    root: Any = {} if isinstance(value, dict) else []
    stack = [(value, root)]
    while stack:
        source, target = stack.pop()
        members = source.items() if isinstance(source, dict) else enumerate(source)
        for key, member in members:
            if isinstance(source, dict) and key in STRIPPED_MEMBERS:
                continue
            if isinstance(member, (dict, list)):
                copied: Any = {} if isinstance(member, dict) else []
                stack.append((member, copied))
            else:
                copied = member
            if isinstance(target, dict):
                target[key] = copied
            else:
                target.append(copied)
    return root


def _json_depth_within(value: Any, limit: int) -> bool:
    """Whether the value nests lists and objects at most `limit` levels deep."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (dict, list)):
            if depth > limit:
                return False
            stack.extend((member, depth + 1) for member in (item.values() if isinstance(item, dict) else item))
    return True


def _backend_json_bytes(value: Any) -> bytes:
    """A backend value (scrubbed) as the page gets it; nesting too deep to write again is the backend's fault."""
    try:
        return json.dumps(studio_scrub(value), separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    except RecursionError:
        raise ApiError(502, BACKEND_BAD_JSON) from None


def _under_prefix(location: str, prefix: str) -> str:
    if location.startswith(prefix) or location + "/" == prefix:
        return location
    return prefix + location[1:]


_HTML_ATTR_RE = re.compile(r"""(\s(?:src|href|action|formaction|poster)\s*=\s*)"""
                           r"""(?:"(/(?![/\\])[^"]*)"|'(/(?![/\\])[^']*)'|(/(?![/\\])[^\s>"']*))""", re.IGNORECASE)
_CSS_URL_RE = re.compile(r"""(url\(\s*)(["']?)(/(?![/\\])[^"')\s]*)\2(\s*\))""", re.IGNORECASE)
_CSS_IMPORT_RE = re.compile(r"""(@import\s+)(["'])(/(?![/\\])[^"']*)\2""", re.IGNORECASE)
# A quoted root-relative location in a script: "/scripts/app.js", '/api/prompt', `/extensions/${name}`.
_JS_LOCATION_RE = re.compile(r"""(["'`])(/(?![/*\\\s])[^"'`\s\\]+)\1""")
_BASE_RE = re.compile(r"<base\b[^>]*>", re.IGNORECASE)
_HEAD_RE = re.compile(r"<head\b[^>]*>", re.IGNORECASE)


def rewrite_html(text: str, prefix: str) -> str:
    def attr(match):
        if match.group(2) is not None:
            return f'{match.group(1)}"{_under_prefix(match.group(2), prefix)}"'
        if match.group(3) is not None:
            return f"{match.group(1)}'{_under_prefix(match.group(3), prefix)}'"
        return match.group(1) + _under_prefix(match.group(4), prefix)
    text = _HTML_ATTR_RE.sub(attr, text)
    text = rewrite_css(text, prefix)
    return rewrite_script(text, prefix)


def rewrite_css(text: str, prefix: str) -> str:
    text = _CSS_URL_RE.sub(lambda m: m.group(1) + m.group(2) + _under_prefix(m.group(3), prefix) + m.group(2)
                           + m.group(4), text)
    return _CSS_IMPORT_RE.sub(lambda m: m.group(1) + m.group(2) + _under_prefix(m.group(3), prefix) + m.group(2),
                              text)


def rewrite_script(text: str, prefix: str) -> str:
    return _JS_LOCATION_RE.sub(lambda m: m.group(1) + _under_prefix(m.group(2), prefix) + m.group(1), text)


def _script_json(value: Any) -> str:
    """JSON that may stand inside a <script> element: nothing in it can close the element or open a comment."""
    text = json.dumps(value, ensure_ascii=True)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


_BOOTSTRAP_JS = """(function () {
  "use strict";
  var config = __QRV_CONFIG__;
  window.__QRV_CREATE__ = config;
  var prefix = config.prefix;
  var here = window.location;
  function resolve(url) {
    try { return new URL(String(url), document.baseURI); } catch (error) { return null; }
  }
  function scoped(url) {
    var target = resolve(url);
    // Object and data addresses carry their page's origin but name no server path.
    if (!target || (target.protocol !== "http:" && target.protocol !== "https:") ||
        target.origin !== here.origin) return url;
    if (target.pathname.indexOf(prefix) === 0) return target.href;
    return target.origin + prefix + target.pathname.replace(/^\\/+/, "") + target.search + target.hash;
  }
  function socketAddress(url) {
    var target = resolve(url);
    if (!target || target.host !== here.host) return url;
    return (here.protocol === "https:" ? "wss:" : "ws:") + "//" + here.host + prefix + "ws?clientId=" +
      encodeURIComponent("tarvo-create-" + config.sessionId);
  }
  if (typeof window.fetch === "function") {
    var nativeFetch = window.fetch;
    window.fetch = function (input, init) {
      if (typeof input === "string" || (typeof URL === "function" && input instanceof URL)) {
        input = scoped(input);
      } else if (input && typeof input.url === "string") {
        var address = scoped(input.url);
        if (address !== input.url) input = new Request(address, input);
      }
      return nativeFetch.call(this, input, init);
    };
  }
  if (window.XMLHttpRequest) {
    var nativeOpen = window.XMLHttpRequest.prototype.open;
    window.XMLHttpRequest.prototype.open = function (method, url) {
      var args = Array.prototype.slice.call(arguments);
      if (args.length > 1) args[1] = scoped(url);
      return nativeOpen.apply(this, args);
    };
  }
  if (window.WebSocket) {
    var NativeSocket = window.WebSocket;
    var StudioSocket = function WebSocket(url, protocols) {
      var address = socketAddress(url);
      return protocols === undefined ? new NativeSocket(address) : new NativeSocket(address, protocols);
    };
    StudioSocket.prototype = NativeSocket.prototype;
    StudioSocket.CONNECTING = 0;
    StudioSocket.OPEN = 1;
    StudioSocket.CLOSING = 2;
    StudioSocket.CLOSED = 3;
    window.WebSocket = StudioSocket;
  }
  var parent = document.head || document.documentElement;
  var style = document.createElement("link");
  style.rel = "stylesheet";
  style.href = prefix + "tarvo-create.css";
  parent.appendChild(style);
  var script = document.createElement("script");
  script.src = prefix + "tarvo-create.js";
  script.async = false;
  parent.appendChild(script);
})();"""


def studio_bootstrap(prefix: str, session_id: str, backend_key: str, profile: str) -> str:
    """The <script> element that adapts a studio page to its prefix; inserted right after <head>."""
    config = _script_json({"prefix": prefix, "sessionId": session_id, "backendKey": backend_key,
                           "profile": profile})
    return "<script>" + _BOOTSTRAP_JS.replace("__QRV_CONFIG__", config) + "</script>"


def studio_page(text: str, prefix: str, bootstrap: str) -> str:
    """The editor page with its locations under the prefix, the prefix as its base and the bootstrap."""
    text = _BASE_RE.sub("", rewrite_html(text, prefix))
    head = f'<base href="{prefix}">' + bootstrap
    match = _HEAD_RE.search(text)
    if match is None:
        return head + text
    return text[:match.end()] + head + text[match.end():]


# ---- prompt submissions ----

def _is_link(value: Any) -> bool:
    return isinstance(value, list) and len(value) == 2 and isinstance(value[0], (str, int)) \
        and not isinstance(value[0], bool) and isinstance(value[1], int) and not isinstance(value[1], bool)


def _walk_strings(value: Any):
    """Every text of a JSON value, member names included, without recursion limits."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            yield item
        elif isinstance(item, dict):
            for key, member in item.items():
                yield key
                stack.append(member)
        elif isinstance(item, list):
            stack.extend(item)


def _prompt_sets(inputs: dict) -> list:
    raw = inputs.get("prompt_sets_json")
    if not isinstance(raw, str):
        return []
    try:
        sets = json.loads(raw)
    except (ValueError, RecursionError):
        return []
    return sets if isinstance(sets, list) else []


class _PromptTexts:
    """Resolves the prompt texts of a submitted graph the way its text nodes would build them.

    Each (node, depth) is resolved at most once and links are followed to a depth of 16, so that a graph whose
    texts all link one level down costs one resolution per node and level; a text beyond MAX_PROMPT bytes refuses
    the prompt. All composed texts together stay within TEXT_BUDGET, and a node's prompt variants are decoded
    once."""

    def __init__(self, prompt: dict):
        self.prompt = prompt
        self.memo: dict = {}
        self.variants: dict = {}
        self.composed = 0

    def _bounded(self, text: str, *parts: str) -> str:
        if len(text) > MAX_PROMPT or (len(text) * 4 > MAX_PROMPT and len(text.encode("utf-8")) > MAX_PROMPT):
            raise ApiError(400, INVALID_PROMPT)
        if not any(text is part for part in parts):  # a text passed on unchanged takes no new memory
            self.composed += len(text)
            if self.composed > TEXT_BUDGET:
                raise ApiError(400, INVALID_PROMPT)
        return text

    def sets(self, inputs: dict) -> list:
        # Keyed by the inputs object, which the prompt keeps alive for as long as this check runs.
        key = id(inputs)
        if key not in self.variants:
            self.variants[key] = _prompt_sets(inputs)
        return self.variants[key]

    def value(self, value: Any, depth: int) -> Optional[str]:
        if depth > TEXT_LINK_DEPTH:
            return None
        if isinstance(value, str):
            return value
        if _is_link(value):
            return self.node(str(value[0]), value[1], depth)
        return None

    def node(self, node_id: str, slot: int, depth: int) -> Optional[str]:
        node = self.prompt.get(node_id)
        if not isinstance(node, dict):
            return None
        if node.get("class_type") == "TarvoPromptConditioning" and slot != 0:
            raise ApiError(400, INVALID_PROMPT)
        key = (node_id, depth)
        if key not in self.memo:
            self.memo[key] = None  # a link back to itself at this depth sees nothing
            self.memo[key] = self._compose(node, depth)
        return self.memo[key]

    def _compose(self, node: dict, depth: int) -> Optional[str]:
        inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
        if node.get("class_type") == "TarvoPromptConditioning":
            return self.prompt_set(inputs, self.selected_set(inputs), depth)
        text = None
        for name in ("text", "Text", "string", "prompt"):
            if name in inputs:
                text = self.value(inputs[name], depth + 1)
                if text is not None:
                    break
        parts = [part for part in (self.value(inputs.get("prefix"), depth + 1), text,
                                   self.value(inputs.get("suffix"), depth + 1)) if part is not None]
        if not parts:
            return None
        separator = self.value(inputs.get("separator"), depth + 1) or ""
        return self._bounded(separator.join(parts), *parts)

    def selected_set(self, inputs: dict) -> int:
        index = inputs.get("prompt_set_index")
        index = index if isinstance(index, int) and not isinstance(index, bool) else 0
        return max(0, index - 1) % (len(self.sets(inputs)) + 1)

    def _set_member(self, inputs: dict, position: int, name: str) -> Any:
        if position > 0:
            variant = self.sets(inputs)[position - 1]
            if isinstance(variant, dict) and name in variant:
                return variant[name]
        return inputs.get(name)

    def prompt_set(self, inputs: dict, position: int, depth: int) -> str:
        face = self.value(self._set_member(inputs, position, "face"), depth + 1) or ""
        scene = self.value(self._set_member(inputs, position, "scene"), depth + 1) or ""
        separator = self.value(inputs.get("separator"), depth + 1) or ""
        return self._bounded(face + separator + scene, face, scene)

    def node_texts(self, node_id: str, node: dict) -> list:
        """Every text one of the studio's text nodes may send to its model."""
        inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
        texts = []
        for name, value in inputs.items():
            if NAME_INPUT_RE.fullmatch(name) or name == "prompt_sets_json":
                continue
            text = self.value(value, 0)
            if text is not None:
                texts.append(text)
        if node.get("class_type") == "TarvoPromptConditioning":
            for position in range(len(self.sets(inputs)) + 1):
                texts.append(self.prompt_set(inputs, position, 0))
                negative = self.value(self._set_member(inputs, position, "negative"), 1)
                if negative is not None:
                    texts.append(negative)
        else:
            composed = self.node(node_id, 0, 0)
            if composed is not None:
                texts.append(composed)
        return texts


def check_prompt_text(text: str) -> None:
    if FILE_MACRO_RE.search(text) or GRAPH_MACRO_RE.search(text):
        raise ApiError(403, MACRO_REFUSED)
    # Literal wildcards were refused already, so a token here was put together from several texts; choice
    # syntax next to underscores, or beside a "__", could assemble one when the choices are made.
    if WILDCARD_RE.search(text) or (CHOICE_SYNTAX_RE.search(text) and ("__" in text or CHOICE_EDGE_RE.search(text))):
        raise ApiError(403, CONSTRUCTED_WILDCARD)


def _check_name(value: Any) -> None:
    """A model, file or path input: literal safe names only, also inside lists and entries of them."""
    if value is None or value == "":
        return
    if isinstance(value, str):
        if not is_safe_relative(value):
            raise ApiError(403, PATH_OUTSIDE)
    elif isinstance(value, list) and not _is_link(value):
        for item in value:
            _check_name(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            if key == "name" or NAME_INPUT_RE.fullmatch(key):
                _check_name(item)
    else:
        raise ApiError(403, LITERAL_NAMES)


def _clear_lora_hashes(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: ("" if isinstance(v, str) and k.lower() in ("hash", "sha256", "lora_hash", "hash_sha256")
                    else _clear_lora_hashes(v)) for k, v in value.items()}
    if isinstance(value, list) and not _is_link(value):
        return [_clear_lora_hashes(v) for v in value]
    return value


def validate_studio_prompt(c, prompt: Any) -> None:
    """The checks a prompt passes before the studio sends it; each refusal leaves the session unchanged."""
    if not isinstance(prompt, dict) or not prompt or len(prompt) > MAX_NODES:
        raise ApiError(400, INVALID_PROMPT)
    for node in prompt.values():
        if not isinstance(node, dict) or not isinstance(node.get("class_type"), str) \
                or not isinstance(node.get("inputs", {}), dict):
            raise ApiError(400, INVALID_PROMPT)
    allowed = studio_allowed_classes(c)
    if any(node["class_type"] not in allowed for node in prompt.values()):
        raise ApiError(403, CLASS_REFUSED)


def check_studio_prompt(c, session: dict, body: dict, prompt: dict) -> None:
    if any(WILDCARD_RE.search(text) for text in _walk_strings(body)):
        raise ApiError(403, WILDCARD_REFUSED)
    texts = _PromptTexts(prompt)
    # A resolved text reached from many places (one linked source of every variant) is searched once.
    checked: set = set()
    for node_id, node in prompt.items():
        if node["class_type"] in PROMPT_TEXT_CLASSES:
            for text in texts.node_texts(node_id, node):
                if text not in checked:
                    checked.add(text)
                    check_prompt_text(text)
    uploads = set(n for n in session.get("uploads", []) if isinstance(n, str))
    references = set(n for n in session.get("references", []) if isinstance(n, str))
    masks = set(n for n in session.get("masks", []) if isinstance(n, str))
    for node in prompt.values():
        inputs = node.get("inputs", {})
        for name, value in inputs.items():
            if name == "image":
                if _is_link(value):
                    if node["class_type"] == "LoadImage":
                        raise ApiError(403, LITERAL_NAMES)
                    continue
                if not isinstance(value, str):
                    raise ApiError(403, LITERAL_NAMES)
                annotated = ANNOTATED_INPUT_RE.fullmatch(value)
                image_name = annotated.group(1) if annotated else value
                if not is_safe_relative(image_name):
                    raise ApiError(403, PATH_OUTSIDE)
                if (annotated and annotated.group(2) != "input") or image_name not in uploads:
                    raise ApiError(403, UPLOAD_HERE)
            elif NAME_INPUT_RE.fullmatch(name):
                _check_name(value)
            else:
                lowered = name.lower()
                owned = references if "reference" in lowered else masks if "mask" in lowered else None
                if owned is None:
                    continue
                values = value if isinstance(value, list) and not _is_link(value) else [value]
                for item in values:
                    if isinstance(item, str) and CONTENT_ID_RE.fullmatch(item) and item not in owned:
                        raise ApiError(403, UPLOAD_HERE)


def rewrite_studio_prompt(c, session: dict, prompt: dict) -> dict:
    """The prompt as the backend gets it: no downloads, no saved LoRA hashes, saves inside the session's folder."""
    result = _copy.deepcopy(prompt)
    folder = "tarvo-create/" + session["id"][:16] + "/"
    for node in result.values():
        inputs = node.setdefault("inputs", {})
        for name in ("auto_download", "download_missing"):
            if name in inputs:
                inputs[name] = False
        for name, value in list(inputs.items()):
            lowered = name.lower()
            if "lora" in lowered and "hash" in lowered and isinstance(value, str):
                inputs[name] = ""
            elif "lora" in lowered and isinstance(value, (dict, list)) and not _is_link(value):
                inputs[name] = _clear_lora_hashes(value)
        if node["class_type"] in SAVE_CLASSES:
            own = inputs.get("filename_prefix")
            own = own if isinstance(own, str) and own else "image"
            if "%" in own or not is_safe_relative(own):
                raise ApiError(403, PATH_OUTSIDE)
            inputs["filename_prefix"] = folder + own
        if node["class_type"] == "TarvoImageSave":
            inputs["overwrite_mode"] = False
    return result


def studio_editor_graph(body: dict) -> tuple:
    """(editor graph or None, output destination) of a submission."""
    extra_data = body.get("extra_data")
    if extra_data is None:
        return None, "preview"
    if not isinstance(extra_data, dict):
        raise ApiError(400, INVALID_WORKFLOW)
    pnginfo = extra_data.get("extra_pnginfo")
    if pnginfo is None:
        return None, "preview"
    if not isinstance(pnginfo, dict):
        raise ApiError(400, INVALID_WORKFLOW)
    if "workflow" not in pnginfo:
        return None, "preview"
    workflow = pnginfo["workflow"]
    if not isinstance(workflow, dict) or not isinstance(workflow.get("nodes"), list):
        raise ApiError(400, INVALID_WORKFLOW)
    try:
        size = len(json.dumps(workflow, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
    except (ValueError, RecursionError):
        raise ApiError(400, INVALID_WORKFLOW) from None
    if size > MAX_PROMPT:
        raise ApiError(400, INVALID_WORKFLOW)
    extra = workflow.get("extra") if isinstance(workflow.get("extra"), dict) else {}
    destination = extra.get("qrv_output_destination", "preview")
    if destination not in ("preview", "comfy"):
        raise ApiError(400, INVALID_DESTINATION)
    return workflow, destination


def apply_destination(prompt: dict, destination: str) -> None:
    """Preview runs keep their images in the backend's temporary folder; comfy runs save them as outputs."""
    for node_id, node in prompt.items():
        if node["class_type"] == "SaveImage" and destination == "preview":
            replacement = {"class_type": "PreviewImage", "inputs": {}}
            if "images" in node["inputs"]:
                replacement["inputs"]["images"] = node["inputs"]["images"]
            if "_meta" in node:
                replacement["_meta"] = node["_meta"]
            prompt[node_id] = replacement
        elif node["class_type"] == "TarvoImageSave":
            node["inputs"]["save_to"] = "temp" if destination == "preview" else "output"
            node["inputs"]["show_previews"] = True


class _GatewayState:
    """What the gateway keeps per controller: submission locks and the shared workspace relays."""

    def __init__(self):
        self.prompt_locks: dict = {}
        self.relays: dict = {}
        self.relay_lock = asyncio.Lock()


def gateway_state(c) -> _GatewayState:
    state = getattr(c, "gateway_state", None)
    if state is None:
        state = c.gateway_state = _GatewayState()
        c.close_callbacks.append(lambda: _close_workspace_relays(state))
    return state


async def submit_studio_prompt(c, session: dict, raw: bytes) -> Response:
    sid = session["id"]
    # One submission of a session at a time, so that the prompt limit holds.
    lock = gateway_state(c).prompt_locks.setdefault(sid, asyncio.Lock())
    async with lock:
        if len(session.get("jobs") or {}) >= MAX_JOBS:
            raise ApiError(409, PROMPT_LIMIT)
        try:
            body = json.loads(raw)
        except (ValueError, RecursionError):
            raise ApiError(400, INVALID_PROMPT) from None
        if not isinstance(body, dict) or not _json_depth_within(body, MAX_JSON_DEPTH):
            raise ApiError(400, INVALID_PROMPT)
        prompt = body.get("prompt")
        validate_studio_prompt(c, prompt)
        check_studio_prompt(c, session, body, prompt)
        rewritten = rewrite_studio_prompt(c, session, prompt)
        workflow, destination = studio_editor_graph(body)
        save_nodes = {node_id: bool(c.final_flag(node_id, node["class_type"], workflow))
                      for node_id, node in rewritten.items() if node["class_type"] in SAVE_CLASSES}
        apply_destination(rewritten, destination)
        prompt_id = str(uuid.uuid4())
        outgoing = {"prompt": rewritten, "client_id": "tarvo-create-" + sid, "prompt_id": prompt_id,
                    "extra_data": {"extra_pnginfo": {"workflow": workflow}} if workflow is not None else {}}
        answer = await c.backend_request("POST", "prompt", json=outgoing, headers={"accept": "application/json"})
        if not 200 <= answer.status_code < 300:
            return studio_backend_answer(answer, head=False)
        try:
            result = json.loads(answer.content)
        except (ValueError, RecursionError):
            raise ApiError(502, PROMPT_ID_MISSING) from None
        if not isinstance(result, dict) or "prompt_id" not in result:
            raise ApiError(502, PROMPT_ID_MISSING)
        accepted = result["prompt_id"]
        if not isinstance(accepted, str) or not PROMPT_ID_RE.fullmatch(accepted):
            raise ApiError(502, PROMPT_ID_INVALID)
        if c.prompt_owner(accepted) is not None:
            raise ApiError(502, PROMPT_ID_OWNED)
        result = studio_scrub(result)
        if not _json_depth_within(result, MAX_JSON_DEPTH):
            raise ApiError(502, BACKEND_BAD_JSON)
        revision = c.record_job(session, accepted, rewritten, workflow, save_nodes)
        if workflow is not None and revision is not None:
            result["qrv_workflow_revision"] = revision
        return studio_answer(_backend_json_bytes(result), status=answer.status_code, content_type="application/json")


# ---- answers ----

def studio_headers(content_type: Optional[str], length: int, head: bool) -> dict:
    headers = dict(NO_STORE)
    if content_type:
        headers["content-type"] = content_type
    if head:
        headers["content-length"] = str(length)
    return headers


def studio_answer(body: bytes, *, status: int = 200, content_type: Optional[str] = None,
                  head: bool = False) -> Response:
    return Response(content=b"" if head else body, status_code=status,
                    headers=studio_headers(content_type, len(body), head))


def studio_json(value: Any, *, status: int = 200, head: bool = False) -> Response:
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return studio_answer(body, status=status, content_type="application/json", head=head)


def _is_json_type(content_type: str) -> bool:
    kind = content_type.split(";", 1)[0].strip().lower()
    return kind == "application/json" or kind.endswith("+json")


def _decoded_json(answer: httpx.Response) -> Any:
    try:
        return json.loads(answer.content)
    except (ValueError, RecursionError):
        raise ApiError(502, BACKEND_BAD_JSON) from None


def studio_backend_answer(answer: httpx.Response, *, head: bool, value: Any = None, prefix: str = "",
                          page: Optional[str] = None) -> Response:
    """A backend answer as the studio page gets it: JSON without revealing members, documents under the prefix.

    `value` replaces a JSON answer's decoded value; `page` is the bootstrap for the studio page."""
    content_type = answer.headers.get("content-type", "")
    kind = content_type.split(";", 1)[0].strip().lower()
    body = answer.content
    if value is not None:
        body = _backend_json_bytes(value)
    elif _is_json_type(content_type) and body.strip():
        body = _backend_json_bytes(_decoded_json(answer))
    elif prefix and kind in ("text/html", "application/xhtml+xml"):
        text = body.decode("utf-8", errors="surrogateescape")
        text = studio_page(text, prefix, page) if page is not None else rewrite_html(text, prefix)
        body = text.encode("utf-8", errors="surrogateescape")
    elif prefix and kind in ("text/javascript", "application/javascript", "application/x-javascript",
                             "text/ecmascript", "application/ecmascript"):
        body = rewrite_script(body.decode("utf-8", errors="surrogateescape"), prefix).encode(
            "utf-8", errors="surrogateescape")
    elif prefix and kind == "text/css":
        body = rewrite_css(body.decode("utf-8", errors="surrogateescape"), prefix).encode(
            "utf-8", errors="surrogateescape")
    return studio_answer(body, status=answer.status_code, content_type=content_type or None, head=head)


async def studio_read_body(request: Request, limit: int) -> bytes:
    """The request body, read chunk by chunk and refused as soon as it passes the limit."""
    length = request.headers.get("content-length")
    if length is not None and length.strip().isdigit() and int(length) > limit:
        raise ApiError(413, REQUEST_TOO_LARGE)
    data = bytearray()
    async for chunk in request.stream():
        data.extend(chunk)
        if len(data) > limit:
            raise ApiError(413, REQUEST_TOO_LARGE)
    return bytes(data)


def _forward_headers(request: Request) -> dict:
    return {name: request.headers[name] for name in ("content-type", "accept") if name in request.headers}


def _backend_path(route: str) -> str:
    return _quote(route, safe="/:@!$&'()*+,;=-._~")


async def studio_forward(c, request: Request, route: str, query: list, body: bytes, *,
                         content: Optional[bytes] = None, headers: Optional[dict] = None) -> httpx.Response:
    method = "GET" if request.method == "HEAD" else request.method
    payload = content if content is not None else body
    return await c.backend_request(method, _backend_path(route), params=query or None,
                                   content=payload if payload else None,
                                   headers=headers if headers is not None else _forward_headers(request))


# ---- the session's own lists ----

def _own_jobs(session: dict) -> dict:
    jobs = session.get("jobs")
    return jobs if isinstance(jobs, dict) else {}


def _own_open_jobs(session: dict) -> int:
    return sum(1 for job in _own_jobs(session).values()
               if job.get("status") in ("queued", "running") and not job.get("history_reconciled"))


def _add_to_list(session: dict, member: str, names: list) -> bool:
    current = session.setdefault(member, [])
    added = False
    for name in names:
        if name not in current:
            current.append(name)
            added = True
    return added


def _session_serves(session: dict, kind: str, subfolder: str, filename: str) -> bool:
    for group in ("outputs", "previews"):
        records = session.get(group)
        for record in (records.values() if isinstance(records, dict) else []):
            if isinstance(record, dict) and record.get("filename") == filename \
                    and (record.get("subfolder") or "") == subfolder and record.get("type") == kind:
                return True
    return kind == "input" and subfolder == "" and filename in (session.get("uploads") or [])


def _own_rows(rows: Any, jobs: dict) -> list:
    """The rows [number, prompt id, ...] of a backend queue list that belong to this session's jobs."""
    if not isinstance(rows, list):
        return []
    return [row for row in rows
            if isinstance(row, list) and len(row) >= 2 and isinstance(row[1], str) and row[1] in jobs]


def _job_ids_in(value: Any) -> list:
    ids = []
    if isinstance(value, dict):
        for member in value.values():
            if isinstance(member, list):
                ids.extend(member)
    return ids


def _filter_jobs_answer(value: Any, jobs: dict) -> Any:
    def own(item):
        return isinstance(item, dict) and any(isinstance(item.get(member), str) and item[member] in jobs
                                              for member in ("id", "prompt_id"))
    if isinstance(value, list):
        return [item for item in value if own(item)]
    if isinstance(value, dict):
        return {k: ([i for i in v if own(i)] if isinstance(v, list) else v) for k, v in value.items()}
    return value


# ---- multipart bodies (image uploads) ----

def parse_multipart(content_type: str, body: bytes) -> list:
    """[(field name, file name or None, part content type or None, bytes)] of a multipart/form-data body."""
    if not (content_type or "").lower().startswith("multipart/form-data") or "boundary=" not in content_type.lower():
        raise ApiError(400, INVALID_IMAGE_UPLOAD)
    # The standard library's MIME reader takes the form as a message whose head is the request's content type.
    head = b"Content-Type: " + content_type.encode("latin-1", errors="replace") + b"\r\n\r\n"
    try:
        message = _email_parser.BytesParser(policy=_email_policy.HTTP).parsebytes(head + body)
    except (ValueError, TypeError, LookupError):
        raise ApiError(400, INVALID_IMAGE_UPLOAD) from None
    if not message.is_multipart() or message.defects:
        raise ApiError(400, INVALID_IMAGE_UPLOAD)
    fields = []
    for part in message.iter_parts():
        if part.get_content_disposition() != "form-data":
            raise ApiError(400, INVALID_IMAGE_UPLOAD)
        data = part.get_payload(decode=True)
        part_type = part.get("content-type")
        fields.append((part.get_param("name", "", header="content-disposition"), part.get_filename(),
                       part.get_content_type() if part_type else None, data if data is not None else b""))
    return fields


def build_multipart(fields: list) -> tuple:
    """(content type, body) for [(field name, file name or None, content type or None, bytes)]."""
    boundary = "tarvo-create-" + secrets.token_hex(16)
    chunks = []
    for name, filename, part_type, data in fields:
        disposition = f'form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        head = f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
        if part_type:
            head += f"Content-Type: {part_type}\r\n"
        chunks.append(head.encode("utf-8") + b"\r\n" + data + b"\r\n")
    chunks.append(f"--{boundary}--\r\n".encode("ascii"))
    return f"multipart/form-data; boundary={boundary}", b"".join(chunks)


def upload_token() -> str:
    """The random part of an uploaded image's name (16 hexadecimal digits)."""
    return secrets.token_hex(8)


def studio_upload_name(sid: str, filename: str) -> str:
    extension = os.path.splitext(filename.replace("\\", "/").rsplit("/", 1)[-1])[1]
    if not re.fullmatch(r"\.[A-Za-z0-9]{1,16}", extension):
        extension = ""
    return f"tarvo-create-{sid[:16]}-{upload_token()}{extension}"


# ---- controller-local routes ----

def _document_answer(name: str, text: str, full_info: bool) -> Any:
    if full_info:
        return {"path": name, "size": len(text.encode("utf-8")), "modified": 0}
    return name


def _flag(query: dict, name: str, default: bool) -> bool:
    value = query.get(name)
    return default if value is None else value.lower() == "true"


def _store_document(c, session: dict, name: str, text: str, overwrite: bool) -> None:
    documents = session.setdefault("userdata", {})
    if name in documents and not overwrite:
        raise ApiError(409, DOCUMENT_EXISTS)
    if name not in documents and len(documents) >= MAX_DOCUMENTS:
        raise ApiError(413, DOCUMENT_LIMIT)
    documents[name] = text


async def studio_userdata(c, session: dict, request: Request, route: str, raw_rest: bytes, pairs: list,
                          body: bytes, head: bool) -> Response:
    query = dict(pairs)
    documents = session.setdefault("userdata", {})
    method = request.method
    if route == "userdata":
        folder = query.get("dir", "").strip("/")
        if folder and not is_safe_relative(folder):
            raise ApiError(403, INVALID_NAME)
        recurse = _flag(query, "recurse", False)
        listed = []
        for name in sorted(documents):
            if folder and not name.startswith(folder + "/"):
                continue
            relative = name[len(folder) + 1:] if folder else name
            if not recurse and "/" in relative:
                continue
            if _flag(query, "full_info", False):
                listed.append(_document_answer(relative, documents[name], True))
            elif _flag(query, "split", False):
                listed.append([relative] + relative.split("/"))
            else:
                listed.append(relative)
        return studio_json(listed, head=head)
    move = re.search(rb"(?:^|/)userdata/([^/]+)/move/([^/]+)$", raw_rest)
    if method == "POST" and move is not None:
        source = unquote_to_bytes(move.group(1)).decode("utf-8", errors="replace")
        target = unquote_to_bytes(move.group(2)).decode("utf-8", errors="replace")
        if route == f"userdata/{source}/move/{target}":
            if not is_safe_relative(source) or not is_safe_relative(target):
                raise ApiError(403, ROUTE_OUTSIDE)
            if source not in documents:
                raise ApiError(404, DOCUMENT_NOT_FOUND)
            if target != source:
                if target in documents and not _flag(query, "overwrite", False):
                    raise ApiError(409, DOCUMENT_EXISTS)
                documents[target] = documents.pop(source)
                c.save_sessions()
            return studio_json(_document_answer(target, documents[target], _flag(query, "full_info", False)))
    name = route[len("userdata/"):]
    if method in ("GET", "HEAD"):
        if name not in documents:
            raise ApiError(404, DOCUMENT_NOT_FOUND)
        kind = "application/json" if name.lower().endswith(".json") else "text/plain; charset=utf-8"
        return studio_answer(documents[name].encode("utf-8"), content_type=kind, head=head)
    if method == "DELETE":
        if name not in documents:
            raise ApiError(404, DOCUMENT_NOT_FOUND)
        del documents[name]
        c.save_sessions()
        return studio_answer(b"", status=204)
    if len(body) > MAX_PROMPT:
        raise ApiError(413, DOCUMENT_LIMIT)
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise ApiError(400, DOCUMENT_NOT_TEXT) from None
    _store_document(c, session, name, text, _flag(query, "overwrite", True))
    c.save_sessions()
    return studio_json(_document_answer(name, text, _flag(query, "full_info", False)))


def _settings_size(settings: dict) -> int:
    return len(json.dumps(settings, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))


async def studio_settings(c, session: dict, request: Request, route: str, body: bytes, head: bool) -> Response:
    settings = session.get("settings")
    if not isinstance(settings, dict):
        settings = session["settings"] = {}
    method = request.method
    if route == "settings" and method in ("GET", "HEAD"):
        return studio_json(settings, head=head)
    key = route[len("settings/"):] if route != "settings" else None
    if method in ("GET", "HEAD"):
        return studio_json(settings.get(key), head=head)
    if method == "DELETE":
        if settings.pop(key, None) is not None:
            c.save_sessions()
        return studio_answer(b"")
    if len(body) > MAX_PROMPT:
        raise ApiError(413, REQUEST_TOO_LARGE)
    try:
        value = json.loads(body) if body.strip() else None
    except (ValueError, RecursionError):
        raise ApiError(400, INVALID_SETTINGS) from None
    if not _json_depth_within(value, MAX_JSON_DEPTH):
        raise ApiError(400, INVALID_SETTINGS)
    if key is None:
        if not isinstance(value, dict):
            raise ApiError(400, INVALID_SETTINGS)
        changed = dict(settings, **value)
    else:
        changed = dict(settings)
        changed[key] = value
    if _settings_size(changed) > MAX_PROMPT:
        raise ApiError(413, REQUEST_TOO_LARGE)
    session["settings"] = changed
    c.save_sessions()
    return studio_answer(b"")


def studio_workflow_answer(session: dict, pairs: list, head: bool) -> Response:
    if any(name != "revision_only" for name, _value in pairs):
        raise ApiError(400, INVALID_WORKFLOW_QUERY)
    answer = {"revision": session.get("latest_run_revision") or 0}
    if dict(pairs).get("revision_only") != "1":
        answer["workflow"] = session.get("latest_run_workflow")
    return studio_json(answer, head=head)


async def studio_local(c, session: dict, request: Request, route: str, raw_rest: bytes, pairs: list,
                       body: bytes, head: bool) -> Optional[Response]:
    """Routes the controller answers from the session record; None for the others."""
    if route == "qrv/workflow":
        return studio_workflow_answer(session, pairs, head)
    if route == "experiment/models":
        return studio_json([], status=404, head=head)
    if route == "user.css":
        return studio_answer(b"", content_type="text/css; charset=utf-8", head=head)
    if route == "users":
        return studio_json({"storage": "server", "multi_user": False, "migrated": False}, head=head)
    if route == "tarvo/config":
        return studio_json({"civitai_enabled": False, "huggingface_enabled": False, "auto_download": False,
                            "download_missing": False}, head=head)
    if route == "settings" or route.startswith("settings/"):
        return await studio_settings(c, session, request, route, body, head)
    if route == "userdata" or route.startswith("userdata/"):
        return await studio_userdata(c, session, request, route, raw_rest, pairs, body, head)
    return None


# ---- scoped backend routes ----

async def _backend_queue(c) -> dict:
    queue = await c.backend_json("GET", "queue")
    if not isinstance(queue, dict):
        raise ApiError(502, BACKEND_BAD_QUEUE)
    return queue


async def studio_scoped(c, session: dict, request: Request, route: str, query: list, body: bytes,
                        prefix: str, head: bool) -> Response:
    """Forwarded routes whose requests or answers are limited to this session's jobs and files."""
    method = "GET" if head else request.method
    jobs = _own_jobs(session)
    if method == "POST" and route == "prompt":
        return await submit_studio_prompt(c, session, body)
    if method == "GET" and route == "prompt":
        await c.reconcile(session)
        return studio_json({"exec_info": {"queue_remaining": _own_open_jobs(session)}}, head=head)
    if method == "GET" and route == "queue":
        queue = await _backend_queue(c)
        scoped = {member: _own_rows(queue.get(member), jobs) for member in ("queue_running", "queue_pending")}
        return studio_answer(_backend_json_bytes(scoped), content_type="application/json", head=head)
    if method == "POST" and route == "queue":
        try:
            change = json.loads(body) if body.strip() else {}
        except (ValueError, RecursionError):
            raise ApiError(403, QUEUE_ONLY_OWN) from None
        delete = change.get("delete", []) if isinstance(change, dict) else None
        if not isinstance(change, dict) or set(change) - {"delete", "clear"} or change.get("clear") \
                or not isinstance(delete, list) or any(not isinstance(i, str) or i not in jobs for i in delete):
            raise ApiError(403, QUEUE_ONLY_OWN)
        answer = await c.backend_request("POST", "queue", json={"delete": delete}, headers=_forward_headers(request))
        return studio_backend_answer(answer, head=head)
    if method == "GET" and route == "history":
        answer = await studio_forward(c, request, route, query, b"")
        if not 200 <= answer.status_code < 300:
            return studio_backend_answer(answer, head=head)
        history = _decoded_json(answer)
        history = {k: v for k, v in history.items() if k in jobs} if isinstance(history, dict) else {}
        return studio_backend_answer(answer, head=head, value=history)
    if method == "GET" and route.startswith("history/"):
        if route[len("history/"):] not in jobs:
            return studio_json({}, head=head)
        return studio_backend_answer(await studio_forward(c, request, route, query, b""), head=head)
    if method == "GET" and route == "view":
        wanted = dict(query)
        kind, subfolder, filename = wanted.get("type", "output"), wanted.get("subfolder", ""), wanted.get("filename")
        if not filename:
            raise ApiError(404, IMAGE_OUTSIDE)
        if not _session_serves(session, kind, subfolder, filename):
            try:
                await c.reconcile(session)
            except ApiError:
                pass
            if not _session_serves(session, kind, subfolder, filename):
                raise ApiError(404, IMAGE_OUTSIDE)
        return studio_backend_answer(await studio_forward(c, request, route, query, b""), head=head)
    if method == "POST" and route == "interrupt":
        try:
            wanted = json.loads(body) if body.strip() else {}
        except (ValueError, RecursionError):
            wanted = None
        target = wanted.get("prompt_id") if isinstance(wanted, dict) else None
        if not isinstance(wanted, dict) or (target is not None and (not isinstance(target, str) or target not in jobs)):
            raise ApiError(403, JOB_OUTSIDE)
        queue = await _backend_queue(c)
        running = [row[1] for row in _own_rows(queue.get("queue_running"), jobs) if target in (None, row[1])]
        answer = None
        for prompt_id in running:
            answer = await c.backend_request("POST", "interrupt", json={"prompt_id": prompt_id})
        return studio_backend_answer(answer, head=head) if answer is not None else studio_answer(b"")
    cancel = JOB_CANCEL_RE.fullmatch(route)
    if method == "POST" and cancel is not None:
        if cancel.group(1) not in jobs:
            raise ApiError(403, JOB_OUTSIDE)
        return studio_backend_answer(await studio_forward(c, request, route, query, body), head=head)
    if method == "POST" and route == "api/jobs/cancel":
        try:
            wanted = json.loads(body) if body.strip() else None
        except (ValueError, RecursionError):
            wanted = None
        ids = _job_ids_in(wanted)
        if not isinstance(wanted, dict) or not ids or any(not isinstance(i, str) or i not in jobs for i in ids):
            raise ApiError(403, JOB_OUTSIDE)
        return studio_backend_answer(await studio_forward(c, request, route, query, body), head=head)
    if method == "GET" and route.startswith("api/jobs/"):
        if route[len("api/jobs/"):] not in jobs:
            raise ApiError(404, JOB_NOT_FOUND)
        return studio_backend_answer(await studio_forward(c, request, route, query, b""), head=head)
    if method == "GET" and route == "api/jobs":
        answer = await studio_forward(c, request, route, query, b"")
        if not 200 <= answer.status_code < 300:
            return studio_backend_answer(answer, head=head)
        return studio_backend_answer(answer, head=head, value=_filter_jobs_answer(_decoded_json(answer), jobs))
    if method == "POST" and route == "upload/image":
        return await studio_upload(c, session, request, body)
    if method == "POST" and route in ("tarvo/edit-studio/reference", "tarvo/edit-studio/subject-mask"):
        answer = await studio_forward(c, request, route, query, body)
        if 200 <= answer.status_code < 300 and _is_json_type(answer.headers.get("content-type", "")):
            value = _decoded_json(answer)
            found = [v for v in (value.values() if isinstance(value, dict) else [value])
                     if isinstance(v, str) and CONTENT_ID_RE.fullmatch(v)]
            if found and _add_to_list(session, "references" if route.endswith("reference") else "masks", found):
                c.save_sessions()
        return studio_backend_answer(answer, head=head)
    if method == "GET" and route.startswith(("tarvo/edit-studio/reference/", "tarvo/edit-studio/subject-mask/")):
        identifier = route.rsplit("/", 1)[1]
        owned = session.get("references" if "/reference/" in route else "masks") or []
        if identifier not in owned:
            raise ApiError(404, IMAGE_OUTSIDE)
        return studio_backend_answer(await studio_forward(c, request, route, query, b""), head=head)
    if method == "GET" and route.startswith("object_info/"):
        if route[len("object_info/"):] not in studio_discoverable_classes(c):
            raise ApiError(403, NODE_OUTSIDE)
    answer = await studio_forward(c, request, route, query, body)
    if method == "GET" and 200 <= answer.status_code < 300 and (route == "object_info"
                                                                or route.startswith("object_info/")):
        # Cut whatever the answer's type claims: the full catalogue never reaches the page.
        catalogue = _decoded_json(answer)
        discoverable = studio_discoverable_classes(c)
        catalogue = {k: v for k, v in catalogue.items() if k in discoverable} if isinstance(catalogue, dict) else {}
        return studio_backend_answer(answer, head=head, value=catalogue)
    if method == "GET" and 200 <= answer.status_code < 300 and _is_json_type(answer.headers.get("content-type", "")):
        if route == "extensions":
            listed = _decoded_json(answer)
            kept = []
            for entry in listed if isinstance(listed, list) else []:
                if isinstance(entry, str) and entry.startswith("/") and not entry.startswith("//"):
                    candidate = entry[1:]
                    if is_safe_relative(candidate) and studio_static_route(c, candidate):
                        kept.append(prefix + candidate)
            return studio_backend_answer(answer, head=head, value=kept)
    if route in ("", "index.html") and method == "GET":
        bootstrap = studio_bootstrap(prefix, session["id"], session.get("backend_key") or c.backend_key(),
                                     session.get("profile") or "base")
        return studio_backend_answer(answer, head=head, prefix=prefix, page=bootstrap)
    return studio_backend_answer(answer, head=head, prefix=prefix)


async def studio_upload(c, session: dict, request: Request, body: bytes) -> Response:
    fields = parse_multipart(request.headers.get("content-type", ""), body)
    files = [f for f in fields if f[0] == "image" and f[1] is not None]
    if len(files) != 1:
        raise ApiError(400, INVALID_IMAGE_UPLOAD)
    _field, filename, part_type, data = files[0]
    name = studio_upload_name(session["id"], filename)
    content_type, payload = build_multipart([("image", name, part_type or "application/octet-stream", data),
                                             ("type", None, None, b"input"), ("subfolder", None, None, b""),
                                             ("overwrite", None, None, b"false")])
    headers = {"content-type": content_type}
    if "accept" in request.headers:
        headers["accept"] = request.headers["accept"]
    answer = await c.backend_request("POST", "upload/image", content=payload, headers=headers)
    if not 200 <= answer.status_code < 300:
        return studio_backend_answer(answer, head=False)
    try:
        value = json.loads(answer.content)
    except (ValueError, RecursionError):
        raise ApiError(502, INVALID_UPLOAD) from None
    stored = value.get("name") if isinstance(value, dict) else None
    if not isinstance(stored, str) or not is_safe_relative(stored, allow_slash=False) \
            or value.get("subfolder") not in (None, "") or value.get("type") not in (None, "input"):
        raise ApiError(502, INVALID_UPLOAD)
    if _add_to_list(session, "uploads", [stored]):
        c.save_sessions()
    return studio_answer(_backend_json_bytes(value), status=answer.status_code, content_type="application/json")


async def studio_request(request: Request, sid: str) -> Response:
    c = get_controller()
    session = c.require_session(sid)
    raw_rest = studio_raw_rest(request.scope, sid)
    route = studio_decode_route(raw_rest)
    prefix = studio_prefix(request.headers.get("x-qrv-studio-prefix"), sid)
    route = studio_strip_route(route, prefix, sid)
    method = request.method
    head = method == "HEAD"
    if route in BUNDLED_FILES and method in ("GET", "HEAD"):
        path = c.preset_workflow_path() if route == "workflow.json" else c.addon_dir / "assets" / route
        try:
            data = Path(path).read_bytes()
        except OSError:
            raise ApiError(503, ASSETS_UNAVAILABLE) from None
        return studio_answer(data, content_type=BUNDLED_FILES[route], head=head)
    if not studio_route_allowed(c, method, route):
        raise ApiError(403, ROUTE_NOT_ALLOWED)
    pairs = parse_qsl(request.scope.get("query_string", b"").decode("latin-1"), keep_blank_values=True)
    query = studio_query(route, pairs)
    body = await studio_read_body(request, MAX_PROMPT if route == "prompt" else MAX_BODY)
    local = await studio_local(c, session, request, route, raw_rest, pairs, body, head)
    if local is not None:
        return local
    return await studio_scoped(c, session, request, route, query, body, prefix, head)


@app.api_route("/studio/{sid}/", methods=STUDIO_METHODS, include_in_schema=False)
async def studio_root(request: Request, sid: str):
    return await studio_request(request, sid)


@app.api_route("/studio/{sid}/{rest:path}", methods=STUDIO_METHODS, include_in_schema=False)
async def studio_path(request: Request, sid: str, rest: str):
    return await studio_request(request, sid)


# ---- the studio socket ----

class _SocketEnd(Exception):
    def __init__(self, code: int, reason: str):
        super().__init__(reason)
        self.code = code
        self.reason = reason


def _backend_lost() -> _SocketEnd:
    return _SocketEnd(1011, SOCKET_BACKEND_LOST)


_FINISHING_EVENTS = ("execution_success", "execution_error", "execution_interrupted")


def _live_session(c, sid: str) -> dict:
    try:
        return c.require_session(sid)
    except ApiError as exc:
        if exc.status == 410:
            raise _SocketEnd(1008, SOCKET_EXPIRED) from None
        raise _SocketEnd(1011, SOCKET_SESSION_GONE) from None


async def _quiet_reconcile(c, session: dict) -> None:
    try:
        await c.reconcile(session)
    except ApiError:
        pass  # the socket keeps relaying; the page's HTTP reads report backend trouble


def studio_status_event(sid: str, session: dict) -> str:
    return json.dumps({"type": "status", "data": {"sid": "tarvo-create-" + sid,
                                                  "status": {"exec_info": {"queue_remaining": _own_open_jobs(session)}}}})


async def studio_event(c, sid: str, message: Any) -> Any:
    """What the page gets of one backend socket message (None: nothing)."""
    session = _live_session(c, sid)
    if isinstance(message, (bytes, bytearray)):
        return bytes(message) if c.session_active_job(session) else None
    try:
        event = json.loads(message)
    except (ValueError, RecursionError, TypeError):
        return None
    if not isinstance(event, dict):
        return None
    kind, data = event.get("type"), event.get("data")
    if kind == "status":
        if _own_open_jobs(session):
            await _quiet_reconcile(c, session)
        return studio_status_event(sid, session)
    prompt_id = data.get("prompt_id") if isinstance(data, dict) else None
    job = _own_jobs(session).get(prompt_id) if isinstance(prompt_id, str) else None
    if not isinstance(job, dict) or job.get("history_reconciled"):
        return None
    try:
        return json.dumps(studio_scrub(event))
    except RecursionError:
        return None  # nested deeper than it can be written again: not an event the editor knows


async def _after_event(c, sid: str, message: Any) -> None:
    """Keeps the job record in step with what the backend just announced (the running job gates previews)."""
    if not isinstance(message, str):
        return
    try:
        event = json.loads(message)
    except (ValueError, RecursionError):
        return
    kind = event.get("type") if isinstance(event, dict) else None
    data = event.get("data") if isinstance(event, dict) else None
    if not isinstance(data, dict):
        return
    session = _live_session(c, sid)
    prompt_id = data.get("prompt_id")
    job = _own_jobs(session).get(prompt_id) if isinstance(prompt_id, str) else None
    if not isinstance(job, dict) or job.get("history_reconciled"):
        return
    starting = kind in ("execution_start", "executing") and job.get("status") != "running"
    finished = kind in _FINISHING_EVENTS or (kind == "executing" and data.get("node") is None)
    if starting or finished:
        await _quiet_reconcile(c, session)


async def _watch_page(c, websocket: WebSocket, sid: str) -> Optional[_SocketEnd]:
    """Reads (and ignores) the page's messages; tests the session whenever the page has been quiet a while."""
    while True:
        try:
            message = await asyncio.wait_for(websocket.receive(), timeout=STUDIO_EXPIRY_INTERVAL)
        except asyncio.TimeoutError:
            try:
                _live_session(c, sid)
            except _SocketEnd as end:
                return end
            continue
        except Exception:
            return None
        if message.get("type") == "websocket.disconnect":
            return None


async def _close_page(websocket: WebSocket, end: Optional[_SocketEnd]) -> None:
    if end is None:
        return
    try:
        await websocket.close(code=end.code, reason=end.reason)
    except Exception:
        pass  # the page left meanwhile


async def _close_backend(backend: Any) -> None:
    if backend is None:
        return
    try:
        await asyncio.wait_for(backend.close(), timeout=5)
    except Exception:
        pass


async def _open_backend_socket(c, sid: str) -> Any:
    try:
        return await ws_connect(c.backend_ws_url("tarvo-create-" + sid))
    except Exception:
        raise _backend_lost() from None


async def _first_of(*tasks) -> Any:
    """The result of the first task to finish; the others are cancelled and awaited."""
    try:
        done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    except asyncio.CancelledError:
        # The socket's own handler is being cancelled: none of its tasks may outlive it.
        for task in tasks:
            task.cancel()
        raise
    for task in pending:
        task.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    result = None
    for task in done:
        if not task.cancelled() and task.exception() is None and result is None:
            result = task.result()
    return result


async def _relay_ordinary(c, websocket: WebSocket, sid: str, backend: Any) -> Optional[_SocketEnd]:
    while True:
        try:
            message = await backend.recv()
        except Exception:
            return _backend_lost()
        try:
            outgoing = await studio_event(c, sid, message)
            if outgoing is not None:
                try:
                    if isinstance(outgoing, bytes):
                        await websocket.send_bytes(outgoing)
                    else:
                        await websocket.send_text(outgoing)
                except Exception:
                    return None  # the page left
            await _after_event(c, sid, message)
        except _SocketEnd as end:
            return end
        except Exception:
            # Whatever went wrong, the page must learn that its events stopped and restore its state.
            return _backend_lost()


async def _serve_ordinary(c, websocket: WebSocket, sid: str) -> Optional[_SocketEnd]:
    backend = None
    try:
        backend = await _open_backend_socket(c, sid)
        try:
            await c.reconcile(_live_session(c, sid))
        except ApiError:
            return _backend_lost()
        relay = asyncio.ensure_future(_relay_ordinary(c, websocket, sid, backend))
        watch = asyncio.ensure_future(_watch_page(c, websocket, sid))
        return await _first_of(relay, watch)
    except _SocketEnd as end:
        return end
    finally:
        await _close_backend(backend)


# ---- workspace sessions: one backend connection shared by every device ----

class _Device:
    def __init__(self, websocket: WebSocket):
        self.websocket = websocket
        self.queue: asyncio.Queue = asyncio.Queue(maxsize=DEVICE_QUEUE_SIZE)
        self.ended: asyncio.Future = asyncio.get_running_loop().create_future()

    def end(self, end: Optional[_SocketEnd]) -> None:
        while not self.queue.empty():
            self.queue.get_nowait()
        if not self.ended.done():
            self.ended.set_result(end)
        self.queue.put_nowait(None)  # nothing follows what the sender may be sending now


async def device_send(websocket: WebSocket, message: Any) -> None:
    if isinstance(message, bytes):
        await websocket.send_bytes(message)
    else:
        await websocket.send_text(message)


class WorkspaceRelay:
    """The backend connection of one workspace session, fanned out to each device through its own queue."""

    def __init__(self, c, sid: str, backend: Any):
        self.c = c
        self.sid = sid
        self.backend = backend
        self.devices: list = []
        self.task: Optional[asyncio.Task] = None
        self.finished = False
        self.vacant_since = asyncio.get_running_loop().time()

    def offer(self, message: Any) -> None:
        for device in list(self.devices):
            try:
                device.queue.put_nowait(message)
            except asyncio.QueueFull:
                # A device this far behind has stopped reading: drop it so the others keep receiving.
                self.leave(device)
                device.end(_backend_lost())

    def leave(self, device: _Device) -> None:
        if device in self.devices:
            self.devices.remove(device)
            if not self.devices:
                self.vacant_since = asyncio.get_running_loop().time()

    def _end_all(self, end: Optional[_SocketEnd]) -> None:
        self.finished = True
        for device in list(self.devices):
            self.leave(device)
            device.end(end)

    async def run(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            while True:
                # Without devices the connection ends once it has served nobody for WORKSPACE_IDLE_SECONDS; a
                # backend that keeps talking to nobody does not keep it open.
                wait = WORKSPACE_IDLE_SECONDS
                if not self.devices:
                    wait -= loop.time() - self.vacant_since
                    if wait <= 0:
                        break
                try:
                    message = await asyncio.wait_for(self.backend.recv(), timeout=wait)
                except asyncio.TimeoutError:
                    continue
                except Exception:
                    self._end_all(_backend_lost())
                    break
                if not self.devices:
                    continue
                try:
                    outgoing = await studio_event(self.c, self.sid, message)
                    if outgoing is not None:
                        self.offer(outgoing)
                    await _after_event(self.c, self.sid, message)
                except _SocketEnd as end:
                    self._end_all(end)
                    break
                except Exception:
                    # No device may wait on a relay that has stopped: they reconnect and restore their state.
                    self._end_all(_backend_lost())
                    break
        finally:
            self.finished = True
            relays = gateway_state(self.c).relays
            if relays.get(self.sid) is self:
                del relays[self.sid]
            await _close_backend(self.backend)


async def _close_workspace_relays(state: _GatewayState) -> None:
    relays = list(state.relays.values())
    for relay in relays:
        relay._end_all(_SocketEnd(1001, SOCKET_SESSION_GONE))
        if relay.task is not None:
            relay.task.cancel()
    await asyncio.gather(*(r.task for r in relays if r.task is not None), return_exceptions=True)


async def join_workspace_relay(c, sid: str, device: _Device) -> tuple:
    """(the workspace's relay with the device among its receivers, whether it was opened for this device)."""
    state = gateway_state(c)
    async with state.relay_lock:
        relay = state.relays.get(sid)
        opened = relay is None or relay.finished
        if opened:
            relay = WorkspaceRelay(c, sid, await _open_backend_socket(c, sid))
            state.relays[sid] = relay
            relay.task = asyncio.ensure_future(relay.run())
        # Joined before the next await, so that an idle relay cannot end under the new device.
        relay.devices.append(device)
        return relay, opened


async def _device_sender(device: _Device) -> None:
    while True:
        message = await device.queue.get()
        if message is None:
            return  # the device has ended
        try:
            await device_send(device.websocket, message)
        except Exception:
            return


async def _device_outlet(device: _Device, sender: asyncio.Future) -> Optional[_SocketEnd]:
    """How the device ended, or None when its page stopped taking messages.

    A device that ends (dropped for falling behind, say) first lets its sender finish what is under way to the
    page, for up to DROPPED_DEVICE_GRACE seconds: its close then follows right behind, instead of waiting behind
    data that the server gives up on when the page is slow to read again."""
    try:
        await asyncio.wait({sender, device.ended}, return_when=asyncio.FIRST_COMPLETED)
        if not device.ended.done():
            return None
        try:
            await asyncio.wait_for(asyncio.shield(sender), DROPPED_DEVICE_GRACE)
        except asyncio.TimeoutError:
            pass
        return device.ended.result()
    finally:
        sender.cancel()
        await asyncio.gather(sender, return_exceptions=True)


async def _serve_device(c, websocket: WebSocket, sid: str) -> Optional[_SocketEnd]:
    device = _Device(websocket)
    try:
        relay, opened = await join_workspace_relay(c, sid, device)
    except _SocketEnd as end:
        return end
    try:
        try:
            session = _live_session(c, sid)
            await c.reconcile(session)
        except _SocketEnd as end:
            return end
        except ApiError:
            return _backend_lost()
        if not opened:
            # A new backend connection brings its own status event; a device joining a running one gets it here.
            try:
                device.queue.put_nowait(studio_status_event(sid, session))
            except asyncio.QueueFull:
                pass  # already far behind: the relay drops it with its next message
        outlet = asyncio.ensure_future(_device_outlet(device, asyncio.ensure_future(_device_sender(device))))
        watch = asyncio.ensure_future(_watch_page(c, websocket, sid))
        return await _first_of(outlet, watch)
    finally:
        relay.leave(device)
        device.end(None)


@app.websocket("/studio/{sid}/ws")
async def studio_socket(websocket: WebSocket, sid: str):
    c = get_controller()
    try:
        session = c.require_session(sid)
    except ApiError:
        await websocket.close(code=1008, reason=SOCKET_REFUSED)
        return
    await websocket.accept()
    if session.get("workspace"):
        end = await _serve_device(c, websocket, sid)
    else:
        end = await _serve_ordinary(c, websocket, sid)
    await _close_page(websocket, end)

# ==== end of studio gateway ====

# ==== entry point ====

def main(argv: Optional[list] = None) -> None:
    import uvicorn

    parser = argparse.ArgumentParser(description="Tarvo Create controller")
    parser.add_argument("--port", type=int, default=18009)
    args = parser.parse_args(argv)
    uvicorn.run(app, host="127.0.0.1", port=args.port)


if __name__ == "__main__":
    main()

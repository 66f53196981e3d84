"""Managed set-up of the generation backend for Tarvo Create.

The installer puts, inside the controller's state directory:

  backend/                    the pinned ComfyUI source (its archive unpacked)
  backend/custom_nodes/<name> each pinned node pack
  backend/models/<folder>/    the chosen profile's model files (hard links)
  venv/                       the backend's own Python environment
  downloads/<sha256>[.part]   downloads, named by their digest, resumable
  setup.json                  the status below, rewritten after every change
  ready.json                  the ready receipt of a finished set-up
  verified-models.json        digests already proven, so files are hashed once
  workflow.json               the set-up preset of the installed profile

Nothing is fetched without a complete pin (address, SHA-256, size); a build
whose definition files carry none refuses the set-up before any download.
Tokens for the model hosts are kept in memory only: never written, logged or
handed to a child process, cut out of every error text, and sent only to the
origin of the model entry they belong to (never after a redirect elsewhere).

The backend's interpreter is QUILLMARSH_CREATE_PYTHON when set, else the
first of runtime.json's python.executables whose version lies within its
bounds; the package index is QUILLMARSH_PACKAGE_INDEX_URL, else PIP_INDEX_URL,
else runtime.json's package_index, else pip's own default. Downloads go straight to their hosts (no
proxy from the environment).

Standard library only: the controller's environment is all it may rely on.
"""
from __future__ import annotations

import datetime
import hashlib
import http.client
import json
import logging
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tarfile
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urljoin, urlsplit

log = logging.getLogger("tarvo_create.installer")

SUPPORTED_RUNTIMES = ("cuda", "cpu", "mps")
SUPPORTED_PROFILES = ("base", "workflow", "all")
DEFAULT_RUNTIME = "cuda"
DEFAULT_PROFILE = "workflow"

CHOOSE_TEXT = "Choose a supported runtime and model profile."
NO_PINS_TEXT = (
    "This build carries no pinned ComfyUI release. "
    "Connect to an existing ComfyUI or register a local installation."
)
RUNNING_TEXT = "A managed setup is already running."
MODEL_ROOT_TEXT = "Choose an existing models folder."
CLOSING_TEXT = "The creator add-on is shutting down."

# A download must connect within CONNECT_TIMEOUT and may go STALL_TIMEOUT
# without a byte before it fails; both are instance attributes so that tests
# can shorten them.
CONNECT_TIMEOUT = 30.0
STALL_TIMEOUT = 60.0
MAX_REDIRECTS = 5
CHUNK = 256 * 1024
# Free space kept beyond what the downloads need.
DISK_RESERVE = 1 << 30
# How often the byte counters of a running download reach setup.json.
PROGRESS_INTERVAL = 0.25

SHA256_RE = re.compile(r"[0-9a-f]{64}\Z")
PACK_NAME_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,99}\Z")
# An exact pin: "name==version" or "name[extra]==version".
PACKAGE_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*(\[[A-Za-z0-9._,-]+\])?==[A-Za-z0-9][A-Za-z0-9.!+_-]*\Z")
VERSION_RE = re.compile(r"(\d+)\.(\d+)\Z")
SECRET_NAME_PARTS = ("TOKEN", "API_KEY", "PASSWORD", "SECRET")
# pip gets the one index of the set-up, never another from its surroundings.
PIP_VARIABLES_DROPPED = ("PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS", "PIP_NO_INDEX", "PIP_USER")

TOKEN_KINDS = ("hf", "civitai")
REDACTED = "[redacted]"

ENV_PYTHON = "QUILLMARSH_CREATE_PYTHON"
ENV_INDEX = ("QUILLMARSH_PACKAGE_INDEX_URL", "PIP_INDEX_URL")

# Runs inside the backend's environment with the backend folder as working
# directory: imports the backend's node module and every node pack the way the
# backend would, and reports which of the required node classes they define.
CHECK_SCRIPT = r"""
import importlib, importlib.util, json, os, sys
backend, module_name, packs, required = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
os.chdir(backend)
sys.path.insert(0, backend)
classes = set()
module = importlib.import_module(module_name)
classes.update(getattr(module, "NODE_CLASS_MAPPINGS", None) or {})
for name in packs:
    folder = os.path.join(backend, "custom_nodes", name)
    spec = importlib.util.spec_from_file_location(name, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    pack = importlib.util.module_from_spec(spec)
    sys.modules[name] = pack
    spec.loader.exec_module(pack)
    classes.update(getattr(pack, "NODE_CLASS_MAPPINGS", None) or {})
print("TARVO-CHECK " + json.dumps(sorted(set(required) - classes)))
"""


class SetupRefused(Exception):
    """A set-up request the installer turns down; the controller answers it."""

    def __init__(self, status_code: int, detail: str):
        super().__init__(detail)
        self.status_code = status_code
        self.detail = detail


class _Cancelled(Exception):
    pass


class _SetupError(Exception):
    """Ends the set-up with its text as the status error."""


# ---------------------------------------------------------------------------
# Definitions and pins


def _read_json(path: Path):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def _write_json(path: Path, value) -> None:
    """Compact JSON, written beside the file with mode 0600 and moved over it."""
    temp = path.with_name(path.name + ".tmp")
    data = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)
    os.replace(temp, path)
    os.chmod(path, 0o600)


def _is_size(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value > 0


def _origin(url: str) -> str | None:
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError:
        return None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        return None
    port = port or (443 if parts.scheme == "https" else 80)
    return f"{parts.scheme}://{parts.hostname.lower()}:{port}"


def complete_pin(entry) -> bool:
    """An address, 64 lower-case hex digits and a size above 0."""
    if not isinstance(entry, dict):
        return False
    url, digest = entry.get("url"), entry.get("sha256")
    if not isinstance(url, str) or not url or _origin(url) is None or any(c.isspace() for c in url):
        return False
    return isinstance(digest, str) and bool(SHA256_RE.match(digest)) and _is_size(entry.get("size"))


def _safe_segment(name) -> bool:
    return (isinstance(name, str) and name not in ("", ".", "..") and "/" not in name
            and "\\" not in name and "\x00" not in name)


def _token_kind(entry: dict) -> str | None:
    """Which host token a model entry's download may carry."""
    kind = entry.get("token")
    if kind in TOKEN_KINDS:
        return kind
    try:
        host = (urlsplit(entry.get("url", "")).hostname or "").lower()
    except ValueError:
        return None
    if host == "huggingface.co" or host.endswith(".huggingface.co"):
        return "hf"
    if host == "civitai.com" or host.endswith(".civitai.com"):
        return "civitai"
    return None


def _version(text) -> tuple[int, int] | None:
    match = VERSION_RE.match(text) if isinstance(text, str) else None
    return (int(match.group(1)), int(match.group(2))) if match else None


def _scrubbed_environment() -> dict:
    """The environment for every child: no secrets, no foreign Python paths."""
    env = {}
    for name, value in os.environ.items():
        upper = name.upper()
        if any(part in upper for part in SECRET_NAME_PARTS):
            continue
        if name in ("PYTHONPATH", "PYTHONHOME") or name in PIP_VARIABLES_DROPPED:
            continue
        env[name] = value
    env["PYTHONUNBUFFERED"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_INPUT"] = "1"
    env["PIP_CONFIG_FILE"] = os.devnull
    return env


class _Item:
    """One pinned download: an archive or a model file."""

    def __init__(self, kind: str, name: str, entry: dict, label: str):
        self.kind = kind
        self.name = name
        self.url = entry["url"]
        self.sha256 = entry["sha256"]
        self.size = entry["size"]
        self.revision = entry.get("revision") if isinstance(entry.get("revision"), str) else ""
        self.label = label
        self.token_kind = _token_kind(entry) if kind == "model" else None
        self.folder = entry.get("folder", "")
        self.filename = entry.get("filename", "")


# ---------------------------------------------------------------------------
# The installer


class Installer:
    default_runtime = DEFAULT_RUNTIME
    default_profile = DEFAULT_PROFILE

    def __init__(self, addon_dir, state_dir, runtime_path=None, sources_path=None, *,
                 connect_timeout: float = CONNECT_TIMEOUT, stall_timeout: float = STALL_TIMEOUT,
                 disk_reserve: int = DISK_RESERVE):
        self.addon_dir = Path(addon_dir)
        self.state_dir = Path(state_dir)
        self.runtime_path = Path(runtime_path) if runtime_path else self.addon_dir / "runtime.json"
        self.sources_path = Path(sources_path) if sources_path else self.addon_dir / "model_sources.json"
        self.connect_timeout = connect_timeout
        self.stall_timeout = stall_timeout
        self.disk_reserve = disk_reserve
        self.supported_runtimes = list(SUPPORTED_RUNTIMES)
        self.runtime_def = _read_json(self.runtime_path)
        if not isinstance(self.runtime_def, dict):
            self.runtime_def = {}
        sources = _read_json(self.sources_path)
        models = sources.get("models") if isinstance(sources, dict) else None
        self.models = [m for m in models if isinstance(m, dict)] if isinstance(models, list) else []

        os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
        self._lock = threading.RLock()
        self._cancel = threading.Event()
        self._thread: threading.Thread | None = None
        self._socket = None
        self._closed = False
        self._steps_done = 0
        self._last_write = 0.0
        self._status = {
            "state": "idle", "phase": "", "progress": 0.0, "bytes_done": 0, "bytes_total": 0,
            "files_done": 0, "files_total": 0, "error": None, "runtime": None, "profile": None,
        }
        self._load_status()

    # -- paths ---------------------------------------------------------------

    @property
    def backend_dir(self) -> Path:
        return self.state_dir / "backend"

    @property
    def venv_dir(self) -> Path:
        return self.state_dir / "venv"

    @property
    def downloads_dir(self) -> Path:
        return self.state_dir / "downloads"

    def _venv_python(self) -> Path:
        return self.venv_dir / "bin" / "python"

    # -- public interface ------------------------------------------------------

    def status(self) -> dict:
        with self._lock:
            return dict(self._status)

    def catalog(self) -> dict:
        archives_pinned = self._archives() is not None
        by_id = {m.get("id"): m for m in self.models if isinstance(m.get("id"), str)}
        profiles = {}
        listed: dict[str, list[str]] = {}
        for profile in SUPPORTED_PROFILES:
            ids = self._profile_ids(profile)
            entries = [by_id.get(i) for i in ids] if ids is not None else []
            pinned = ids is not None and all(e is not None and self._model_pinned(e) for e in entries)
            profiles[profile] = {
                "files": len(entries),
                "bytes": sum(e["size"] for e in entries if e is not None and _is_size(e.get("size"))),
                "pinned": archives_pinned and pinned,
            }
            for i in ids or []:
                listed.setdefault(i, []).append(profile)
        models = []
        for entry in self.models:
            models.append({
                "folder": entry.get("folder") if isinstance(entry.get("folder"), str) else "",
                "filename": entry.get("filename") if isinstance(entry.get("filename"), str) else "",
                "size": entry.get("size") if _is_size(entry.get("size")) else 0,
                "profiles": listed.get(entry.get("id"), []),
                "pinned": self._model_pinned(entry),
            })
        return {"pinned": archives_pinned, "profiles": profiles, "models": models}

    def disk(self) -> dict:
        path = self.state_dir
        while not path.exists() and path != path.parent:
            path = path.parent
        try:
            usage = shutil.disk_usage(path)
            free, total = usage.free, usage.total
        except OSError:
            free = total = 0
        return {"path": str(self.state_dir), "free_bytes": free, "total_bytes": total}

    def ready(self) -> dict | None:
        receipt = _read_json(self.state_dir / "ready.json")
        if not isinstance(receipt, dict):
            return None
        if receipt.get("runtime") not in SUPPORTED_RUNTIMES or receipt.get("profile") not in SUPPORTED_PROFILES:
            return None
        python, backend = receipt.get("python"), receipt.get("backend_dir")
        if not isinstance(python, str) or not isinstance(backend, str):
            return None
        if not os.path.isfile(python) or not os.path.isfile(os.path.join(backend, "main.py")):
            return None
        if receipt.get("revision") != self._revision():
            return None
        return receipt

    def profile(self) -> str | None:
        receipt = self.ready()
        if receipt is not None:
            return receipt["profile"]
        with self._lock:
            if self._status["state"] in ("installing", "cancelling"):
                return self._status["profile"]
        return None

    def start(self, runtime, profile, hf_token=None, civitai_api_key=None, model_root=None) -> dict:
        if runtime not in SUPPORTED_RUNTIMES or profile not in SUPPORTED_PROFILES:
            raise SetupRefused(400, CHOOSE_TEXT)
        plan = self._plan(runtime, profile)
        if plan is None:
            raise SetupRefused(409, NO_PINS_TEXT)
        root = None
        if model_root not in (None, ""):
            root = Path(os.path.expanduser(str(model_root))) if isinstance(model_root, str) else None
            if root is None or not root.is_absolute() or not root.is_dir():
                raise SetupRefused(400, MODEL_ROOT_TEXT)
        tokens = {}
        for kind, value in (("hf", hf_token), ("civitai", civitai_api_key)):
            if isinstance(value, str) and value.strip():
                tokens[kind] = value.strip()
        with self._lock:
            if self._closed:
                raise SetupRefused(503, CLOSING_TEXT)
            if (self._thread is not None and self._thread.is_alive()) or \
                    self._status["state"] in ("installing", "cancelling"):
                raise SetupRefused(409, RUNNING_TEXT)
            self._cancel = threading.Event()
            self._steps_done = 0
            try:
                (self.state_dir / "ready.json").unlink()
            except FileNotFoundError:
                pass
            self._status.update({
                "state": "installing", "phase": "Preparing the setup", "progress": 0.0,
                "bytes_done": 0, "bytes_total": plan["bytes_total"], "files_done": 0,
                "files_total": plan["files_total"], "error": None, "runtime": runtime, "profile": profile,
            })
            self._write_status()
            self._thread = threading.Thread(target=self._run, args=(plan, tokens, root),
                                            name="tarvo-create-setup", daemon=True)
            self._thread.start()
            log.info("setup started: runtime %s, profile %s", runtime, profile)
            return dict(self._status)

    def cancel(self) -> dict:
        with self._lock:
            if self._status["state"] == "installing":
                self._status["state"] = "cancelling"
                self._write_status()
                log.info("setup cancelling")
            self._cancel.set()
            sock = self._socket
        self._abort(sock)
        return self.status()

    def close(self) -> None:
        with self._lock:
            self._closed = True
            thread = self._thread
        self.cancel()
        if thread is not None:
            thread.join(timeout=60)

    # -- status ----------------------------------------------------------------

    def _load_status(self) -> None:
        previous = _read_json(self.state_dir / "setup.json")
        receipt = self.ready()
        if receipt is not None:
            self._status.update({"state": "ready", "phase": "Ready", "progress": 1.0,
                                 "runtime": receipt["runtime"], "profile": receipt["profile"]})
        elif isinstance(previous, dict):
            state = previous.get("state")
            for key in ("phase", "error"):
                if isinstance(previous.get(key), str):
                    self._status[key] = previous[key]
            for key in ("runtime", "profile"):
                if previous.get(key) in (SUPPORTED_RUNTIMES if key == "runtime" else SUPPORTED_PROFILES):
                    self._status[key] = previous[key]
            for key in ("bytes_done", "bytes_total", "files_done", "files_total"):
                if isinstance(previous.get(key), int) and not isinstance(previous.get(key), bool):
                    self._status[key] = max(0, previous[key])
            if isinstance(previous.get("progress"), (int, float)) and not isinstance(previous.get("progress"), bool):
                self._status["progress"] = min(1.0, max(0.0, float(previous["progress"])))
            # A set-up that was running when the controller went away is as
            # good as cancelled: a new one resumes its partial downloads.
            if state in ("installing", "cancelling", "cancelled"):
                self._status["state"] = "cancelled"
            elif state == "error":
                self._status["state"] = "error"
            else:
                self._status.update({"state": "idle", "phase": "", "error": None, "progress": 0.0})
        with self._lock:
            self._write_status()

    def _write_status(self) -> None:
        """Called with the lock held."""
        self._last_write = time.monotonic()
        try:
            _write_json(self.state_dir / "setup.json", self._status)
        except OSError as error:
            log.warning("could not write setup.json: %s", error)

    def _compute_progress(self) -> float:
        total = self._status["bytes_total"]
        fraction = self._status["bytes_done"] / total if total else 1.0
        return round(min(1.0, 0.8 * min(1.0, fraction) + 0.2 * self._steps_done / 3), 4)

    def _update(self, *, force: bool = True, **changes) -> None:
        with self._lock:
            self._status.update(changes)
            if self._status["state"] == "installing" or self._status["state"] == "cancelling":
                self._status["progress"] = self._compute_progress()
            if force or time.monotonic() - self._last_write >= PROGRESS_INTERVAL:
                self._write_status()

    def _add_bytes(self, count: int, *, force: bool = False) -> None:
        with self._lock:
            done = self._status["bytes_done"] + count
        self._update(force=force, bytes_done=done)

    def _file_done(self) -> None:
        with self._lock:
            done = self._status["files_done"] + 1
        self._update(files_done=done)

    def _step_done(self) -> None:
        with self._lock:
            self._steps_done += 1
        self._update()

    def _phase(self, text: str) -> None:
        log.info("setup: %s", text)
        self._update(phase=text)

    # -- plan --------------------------------------------------------------------

    def _revision(self) -> str:
        backend = self.runtime_def.get("backend")
        if not isinstance(backend, dict):
            return ""
        revision = backend.get("revision")
        if isinstance(revision, str) and revision:
            return revision
        digest = backend.get("sha256")
        return digest if isinstance(digest, str) else ""

    def _archives(self) -> list[_Item] | None:
        backend = self.runtime_def.get("backend")
        packs = self.runtime_def.get("node_packs", [])
        if not complete_pin(backend) or not isinstance(packs, list):
            return None
        name = backend.get("name") if isinstance(backend.get("name"), str) and backend.get("name") else "ComfyUI"
        items = [_Item("backend", name, backend, f"the {name} archive")]
        seen = set()
        for pack in packs:
            if not complete_pin(pack) or not isinstance(pack.get("name"), str):
                return None
            pack_name = pack["name"]
            if not PACK_NAME_RE.match(pack_name) or pack_name in seen:
                return None
            seen.add(pack_name)
            items.append(_Item("pack", pack_name, pack, f"the {pack_name} archive"))
        return items

    def _profile_ids(self, profile: str) -> list[str] | None:
        profiles = self.runtime_def.get("profiles")
        entry = profiles.get(profile) if isinstance(profiles, dict) else None
        ids = entry.get("models") if isinstance(entry, dict) else None
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            return None
        return ids

    @staticmethod
    def _model_pinned(entry: dict) -> bool:
        return (complete_pin(entry) and _safe_segment(entry.get("folder"))
                and _safe_segment(entry.get("filename")))

    def _plan(self, runtime: str, profile: str) -> dict | None:
        """Everything a set-up needs, or None when anything lacks its pin."""
        archives = self._archives()
        runtimes = self.runtime_def.get("runtimes")
        chosen = runtimes.get(runtime) if isinstance(runtimes, dict) else None
        packages = chosen.get("packages") if isinstance(chosen, dict) else None
        python = self.runtime_def.get("python")
        ids = self._profile_ids(profile)
        if archives is None or ids is None or not isinstance(packages, list) or not isinstance(python, dict):
            return None
        if not all(isinstance(p, str) and PACKAGE_RE.match(p) for p in packages):
            return None
        low, high = _version(python.get("min")), _version(python.get("max"))
        if low is None or high is None or low > high:
            return None
        by_id = {m.get("id"): m for m in self.models if isinstance(m.get("id"), str)}
        models, targets = [], set()
        for model_id in ids:
            entry = by_id.get(model_id)
            if entry is None or not self._model_pinned(entry):
                return None
            target = (entry["folder"], entry["filename"])
            if target in targets:
                continue
            targets.add(target)
            models.append(_Item("model", model_id, entry, entry["filename"]))
        required = [c for c in self.runtime_def.get("required_node_classes", []) if isinstance(c, str)]
        for item in models:
            extra = by_id[item.name].get("required_classes")
            if isinstance(extra, list):
                required += [c for c in extra if isinstance(c, str)]
        executables = python.get("executables")
        if not isinstance(executables, list) or not all(isinstance(e, str) and e for e in executables):
            executables = [f"python{high[0]}.{high[1]}", "python3"]
        check_module = self.runtime_def.get("check_module")
        profiles = self.runtime_def.get("profiles", {})
        preset = profiles.get(profile, {}).get("workflow") if isinstance(profiles.get(profile), dict) else None
        return {
            "runtime": runtime,
            "profile": profile,
            "archives": archives,
            "models": models,
            "packages": list(packages),
            "python_min": low,
            "python_max": high,
            "executables": executables,
            "system_site_packages": python.get("system_site_packages") is True,
            "index": self._package_index(),
            "required": sorted(set(required)),
            "check_module": check_module if isinstance(check_module, str) and check_module else "nodes",
            "preset": preset if isinstance(preset, str) else None,
            "bytes_total": sum(i.size for i in archives) + sum(i.size for i in models),
            "files_total": len(archives) + len(models),
        }

    def _package_index(self) -> str:
        for name in ENV_INDEX:
            value = os.environ.get(name, "").strip()
            if value:
                return value
        index = self.runtime_def.get("package_index")
        # Nothing configured: pip's own default index.
        return index if isinstance(index, str) and index else ""

    # -- the set-up thread ---------------------------------------------------------

    def _run(self, plan: dict, tokens: dict, model_root: Path | None) -> None:
        try:
            self._check_cancel()
            python, version = self._find_python(plan)
            self._check_disk(plan)
            self.downloads_dir.mkdir(mode=0o700, exist_ok=True)
            for item in plan["archives"]:
                self._install_archive(item)
            self._prepare_environment(plan, python, version)
            for item in plan["models"]:
                self._install_model(item, tokens, model_root)
            self._capability_check(plan)
            self._finish(plan)
        except _Cancelled:
            self._update(state="cancelled", phase="Cancelled")
            log.info("setup cancelled")
        except _SetupError as error:
            text = self._redact(str(error), tokens)
            self._update(state="error", error=text)
            log.warning("setup failed: %s", text)
        except Exception as error:  # noqa: BLE001 - any failure ends the set-up with its reason
            text = self._redact(f"The setup failed: {error}", tokens)
            self._update(state="error", error=text)
            log.warning("setup failed: %s", text)
        finally:
            with self._lock:
                self._socket = None
            tokens.clear()

    @staticmethod
    def _redact(text: str, tokens: dict) -> str:
        for value in tokens.values():
            if value:
                for form in _written_forms(value):
                    text = text.replace(form, REDACTED)
        return text

    def _check_cancel(self) -> None:
        if self._cancel.is_set():
            raise _Cancelled()

    def _check_disk(self, plan: dict) -> None:
        needed = 0
        for item in plan["archives"]:
            marker = _read_json(self._archive_dest(item) / ".tarvo-archive.json")
            if not (isinstance(marker, dict) and marker.get("sha256") == item.sha256):
                needed += item.size
        for item in plan["models"]:
            places = (self.downloads_dir / item.sha256, self.backend_dir / "models" / item.folder / item.filename)
            if not any(path.is_file() and path.stat().st_size == item.size for path in places):
                needed += item.size
        free = self.disk()["free_bytes"]
        if needed and free < needed + self.disk_reserve:
            gib = (needed + self.disk_reserve) / (1 << 30)
            raise _SetupError(f"Not enough free disk space: the setup needs {gib:.1f} GiB in {self.state_dir}.")

    # -- Python and the backend's environment ------------------------------------------

    def _find_python(self, plan: dict) -> tuple[str, str]:
        self._phase("Looking for Python")
        low, high = plan["python_min"], plan["python_max"]
        chosen = os.environ.get(ENV_PYTHON, "").strip()
        candidates = [chosen] if chosen else plan["executables"]
        for candidate in candidates:
            path = candidate if os.sep in candidate else shutil.which(candidate)
            if not path or not os.access(path, os.X_OK):
                continue
            code, output = self._run_child(
                [path, "-I", "-c", "import sys, venv; print('%d.%d' % sys.version_info[:2])"],
                timeout=60, what="The Python check")
            version = _version(output.strip().splitlines()[-1] if output.strip() else "")
            if code == 0 and version is not None and low <= version <= high:
                return path, f"{version[0]}.{version[1]}"
        bounds = f"{low[0]}.{low[1]}" if low == high else f"{low[0]}.{low[1]} to {high[0]}.{high[1]}"
        raise _SetupError(f"No Python {bounds} with the venv module was found. Install Python {bounds} and retry.")

    def _prepare_environment(self, plan: dict, python: str, version: str) -> None:
        index_digest = hashlib.sha256(plan["index"].encode()).hexdigest()
        key = hashlib.sha256(json.dumps(
            [os.path.realpath(python), version, plan["packages"], index_digest, plan["system_site_packages"]]
        ).encode()).hexdigest()
        marker = self.venv_dir / ".tarvo-environment"
        try:
            current = marker.read_text(encoding="utf-8").strip()
        except OSError:
            current = ""
        if current == key and self._venv_python().exists():
            self._step_done()
            self._step_done()
            return
        self._phase("Creating the backend's Python environment")
        if self.venv_dir.exists() or self.venv_dir.is_symlink():
            _remove(self.venv_dir)
        argv = [python, "-m", "venv"]
        if plan["system_site_packages"]:
            argv.append("--system-site-packages")
        if not plan["packages"]:
            argv.append("--without-pip")
        code, output = self._run_child(argv + [str(self.venv_dir)], timeout=600,
                                       what="Creating the backend's Python environment")
        if code != 0 or not self._venv_python().exists():
            raise _SetupError("The backend's Python environment could not be created: " + _tail(output))
        self._step_done()
        if plan["packages"]:
            self._phase("Installing the backend's Python packages")
            code, output = self._run_child(
                [str(self._venv_python()), "-m", "pip", "install", "--no-input", "--disable-pip-version-check",
                 "--no-cache-dir", *(["--index-url", plan["index"]] if plan["index"] else []), *plan["packages"]],
                timeout=3 * 3600, what="Installing the backend's Python packages")
            if code != 0:
                raise _SetupError("pip could not install the backend's packages: " + _tail(output))
        marker.write_text(key + "\n", encoding="utf-8")
        self._step_done()

    def _run_child(self, argv: list[str], *, timeout: float, what: str, cwd=None) -> tuple[int, str]:
        """Runs a child in its own process group; cancel and the deadline end the whole group."""
        self._check_cancel()
        with tempfile.TemporaryFile() as output:
            try:
                child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                         env=_scrubbed_environment(), cwd=cwd, start_new_session=True)
            except OSError as error:
                raise _SetupError(f"{what} could not run: {error.strerror or error}") from None
            deadline = time.monotonic() + timeout
            try:
                while True:
                    try:
                        code = child.wait(timeout=0.1)
                        break
                    except subprocess.TimeoutExpired:
                        if self._cancel.is_set():
                            raise _Cancelled() from None
                        if time.monotonic() > deadline:
                            raise _SetupError(f"{what} did not finish in time.") from None
            finally:
                if child.returncode is None:
                    _kill_group(child)
            output.seek(0)
            text = output.read()[-65536:].decode("utf-8", "replace")
        return code, text

    # -- archives ----------------------------------------------------------------------

    def _archive_dest(self, item: _Item) -> Path:
        return self.backend_dir if item.kind == "backend" else self.backend_dir / "custom_nodes" / item.name

    def _install_archive(self, item: _Item) -> None:
        self._check_cancel()
        dest = self._archive_dest(item)
        marker = _read_json(dest / ".tarvo-archive.json")
        top_file = "main.py" if item.kind == "backend" else "__init__.py"
        if isinstance(marker, dict) and marker.get("sha256") == item.sha256 and (dest / top_file).is_file():
            self._add_bytes(item.size, force=True)
            self._file_done()
            return
        archive = self._fetch(item, {})
        self._phase(f"Unpacking {item.label}")
        dest.parent.mkdir(parents=True, exist_ok=True)
        staging = dest.parent / f".{dest.name}.staging"
        if staging.exists() or staging.is_symlink():
            _remove(staging)
        staging.mkdir(mode=0o755)
        try:
            self._unpack(archive, staging, item)
            content = staging
            entries = list(staging.iterdir())
            # Release archives usually hold one top folder ("ComfyUI-<rev>/").
            if (len(entries) == 1 and entries[0].is_dir() and not entries[0].is_symlink()
                    and not (staging / top_file).exists()):
                content = entries[0]
            if not (content / top_file).is_file():
                raise _SetupError(f"{_cap(item.label)} has no {top_file}.")
            _write_json(content / ".tarvo-archive.json", {"sha256": item.sha256, "revision": item.revision})
            old = dest.parent / f".{dest.name}.old"
            if old.exists() or old.is_symlink():
                _remove(old)
            if dest.exists() or dest.is_symlink():
                os.rename(dest, old)
            os.rename(content, dest)
            if old.exists():
                _remove(old)
        finally:
            if staging.exists():
                _remove(staging)
        archive.unlink(missing_ok=True)
        self._file_done()

    def _unpack(self, archive: Path, staging: Path, item: _Item) -> None:
        """Unpacks regular files and folders only, each name checked, nothing followed."""
        label = _cap(item.label)
        try:
            tar = tarfile.open(archive, "r:*")
        except (tarfile.TarError, OSError):
            raise _SetupError(f"{label} is not a readable archive.") from None
        with tar:
            while True:
                self._check_cancel()
                try:
                    member = tar.next()
                except (tarfile.TarError, OSError, EOFError):
                    raise _SetupError(f"{label} is not a readable archive.") from None
                if member is None:
                    break
                parts = _member_parts(member.name)
                if parts is None:
                    raise _SetupError(f"{label} holds an unsafe member name \"{member.name}\".")
                if member.isdir():
                    _make_dirs(staging, parts, label)
                elif member.isreg():
                    if not parts:
                        raise _SetupError(f"{label} holds an unsafe member name \"{member.name}\".")
                    _make_dirs(staging, parts[:-1], label)
                    self._write_member(tar, member, staging.joinpath(*parts), label)
                else:
                    raise _SetupError(f"{label} holds {_member_kind(member)} \"{member.name}\", "
                                      "which a setup archive may not contain.")

    def _write_member(self, tar: tarfile.TarFile, member: tarfile.TarInfo, path: Path, label: str) -> None:
        mode = 0o755 if member.mode & 0o111 else 0o644
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
        except FileExistsError:
            raise _SetupError(f"{label} holds \"{member.name}\" more than once.") from None
        try:
            source = tar.extractfile(member)
            while True:
                block = source.read(CHUNK)
                if not block:
                    break
                view = memoryview(block)
                while view:
                    written = os.write(fd, view)
                    view = view[written:]
                self._check_cancel()
        except (tarfile.TarError, EOFError):
            raise _SetupError(f"{label} is not a readable archive.") from None
        finally:
            os.close(fd)
        os.chmod(path, mode)

    # -- models ----------------------------------------------------------------------------

    def _install_model(self, item: _Item, tokens: dict, model_root: Path | None) -> None:
        self._check_cancel()
        folder = self.backend_dir / "models" / item.folder
        target = folder / item.filename
        if self._verified(target, item):
            self._add_bytes(item.size, force=True)
            self._file_done()
            return
        complete = self.downloads_dir / item.sha256
        source = None
        if complete.is_file() and self._verified(complete, item):
            source = complete
            self._add_bytes(item.size, force=True)
        elif model_root is not None:
            source = self._reuse(item, model_root, target)
        if source is None:
            source = self._fetch(item, tokens)
        if source != target:
            self._activate(source, target)
            self._remember(target, item)
        self._file_done()

    def _reuse(self, item: _Item, root: Path, target: Path) -> Path | None:
        """A file of the user's models folder with the pinned size and digest, linked or copied in."""
        for candidate in (root / item.folder / item.filename, root / item.filename):
            try:
                info = os.stat(candidate)
            except OSError:
                continue
            if not stat.S_ISREG(info.st_mode) or info.st_size != item.size:
                continue
            self._phase(f"Checking {item.label} in the models folder")
            if _file_digest(candidate, self._cancel) != item.sha256:
                log.info("setup: %s in the models folder does not match its pin", item.label)
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                _link_into_place(candidate, target)
                self._remember(target, item)
                self._add_bytes(item.size, force=True)
                return target
            except OSError:
                pass
            # Another file system: copy it in, checking the copy too.
            self._phase(f"Copying {item.label} from the models folder")
            part = self.downloads_dir / f"{item.sha256}.part"
            digest = hashlib.sha256()
            with open(candidate, "rb") as src, open(part, "wb") as dst:
                while True:
                    self._check_cancel()
                    block = src.read(CHUNK)
                    if not block:
                        break
                    dst.write(block)
                    digest.update(block)
            if digest.hexdigest() != item.sha256 or part.stat().st_size != item.size:
                part.unlink(missing_ok=True)
                continue
            complete = self.downloads_dir / item.sha256
            os.replace(part, complete)
            self._remember(complete, item)
            self._add_bytes(item.size, force=True)
            return complete
        return None

    def _activate(self, source: Path, target: Path) -> None:
        target.parent.mkdir(parents=True, exist_ok=True)
        _link_into_place(source, target)

    def _verified_records(self) -> dict:
        records = _read_json(self.state_dir / "verified-models.json")
        return records if isinstance(records, dict) else {}

    def _remember(self, path: Path, item: _Item) -> None:
        try:
            info = os.stat(path)
        except OSError:
            return
        with self._lock:
            records = self._verified_records()
            records[str(path)] = {"sha256": item.sha256, "size": info.st_size, "dev": info.st_dev,
                                  "ino": info.st_ino, "mtime_ns": info.st_mtime_ns}
            try:
                _write_json(self.state_dir / "verified-models.json", records)
            except OSError as error:
                log.warning("could not write verified-models.json: %s", error)

    def _verified(self, path: Path, item: _Item) -> bool:
        """The file holds the pinned content: by an earlier check of the same file, else by hashing it."""
        try:
            info = os.stat(path, follow_symlinks=False)
        except OSError:
            return False
        if not stat.S_ISREG(info.st_mode) or info.st_size != item.size:
            return False
        record = self._verified_records().get(str(path))
        if isinstance(record, dict) and record == {"sha256": item.sha256, "size": info.st_size,
                                                   "dev": info.st_dev, "ino": info.st_ino,
                                                   "mtime_ns": info.st_mtime_ns}:
            return True
        self._phase(f"Checking {item.label}")
        if _file_digest(path, self._cancel) != item.sha256:
            return False
        self._remember(path, item)
        return True

    # -- downloads -------------------------------------------------------------------------

    def _fetch(self, item: _Item, tokens: dict) -> Path:
        """Downloads (or resumes) an item into downloads/<sha256>, checked by size and digest."""
        self.downloads_dir.mkdir(mode=0o700, exist_ok=True)
        complete = self.downloads_dir / item.sha256
        part = self.downloads_dir / f"{item.sha256}.part"
        if complete.is_file():
            if complete.stat().st_size == item.size and _file_digest(complete, self._cancel) == item.sha256:
                self._add_bytes(item.size, force=True)
                return complete
            complete.unlink()
        offset = part.stat().st_size if part.is_file() else 0
        if offset > item.size:
            part.unlink()
            offset = 0
        self._phase(f"Downloading {item.label}")
        digest = hashlib.sha256()
        if offset:
            digest = _prefix_digest(part, offset, self._cancel)
        self._add_bytes(offset, force=True)
        if offset < item.size:
            digest = self._transfer(item, part, offset, digest, tokens)
        if digest.hexdigest() != item.sha256:
            part.unlink(missing_ok=True)
            raise _SetupError(f"{_cap(item.label)} failed its SHA-256 check.")
        os.replace(part, complete)
        if item.kind == "model":
            self._remember(complete, item)
        return complete

    def _transfer(self, item: _Item, part: Path, offset: int, digest, tokens: dict):
        label = item.label
        first_origin = _origin(item.url)
        token = tokens.get(item.token_kind) if item.token_kind else None
        url = item.url
        redirects = 0
        while True:
            self._check_cancel()
            parts = urlsplit(url)
            headers = {"User-Agent": "tarvo-create-installer", "Accept-Encoding": "identity"}
            if offset:
                headers["Range"] = f"bytes={offset}-"
            # The token belongs to the entry's own origin: after a redirect to
            # another origin (a CDN, say) it stays behind.
            if token and _origin(url) == first_origin:
                headers["Authorization"] = f"Bearer {token}"
            response, connection = self._request(parts, headers, label)
            try:
                if response.status in (301, 302, 303, 307, 308):
                    location = response.getheader("Location")
                    redirects += 1
                    if not location or redirects > MAX_REDIRECTS:
                        raise _SetupError(f"The download of {label} was redirected too often.")
                    new_url = urljoin(url, location)
                    if _origin(new_url) is None:
                        raise _SetupError(f"The download of {label} was redirected to an unsupported address.")
                    if parts.scheme == "https" and urlsplit(new_url).scheme != "https":
                        raise _SetupError(f"The download of {label} was redirected to an unencrypted address.")
                    url = new_url
                    continue
                if response.status == 206 and offset:
                    if _range_start(response.getheader("Content-Range")) != offset:
                        part.unlink(missing_ok=True)
                        raise _SetupError(f"The server sent the wrong part of {label}.")
                    mode = "ab"
                elif response.status == 200:
                    # The server ignored the range: start over.
                    if offset:
                        self._add_bytes(-offset, force=True)
                    offset, mode, digest = 0, "wb", hashlib.sha256()
                elif response.status == 416 and offset:
                    part.unlink(missing_ok=True)
                    raise _SetupError(f"{_cap(label)} is smaller than its pinned size.")
                else:
                    raise _SetupError(f"The download of {label} failed: HTTP {response.status} "
                                      f"{response.reason}.".replace(" .", "."))
                self._receive(item, response, part, offset, mode, digest)
                return digest
            finally:
                connection.close()
                with self._lock:
                    self._socket = None

    def _request(self, parts, headers: dict, label: str):
        host, port = parts.hostname, parts.port
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(host, port, timeout=self.connect_timeout,
                                                     context=ssl.create_default_context())
        else:
            connection = http.client.HTTPConnection(host, port, timeout=self.connect_timeout)
        if self._cancel.is_set():
            raise _Cancelled()
        try:
            connection.connect()
        except (socket.timeout, TimeoutError):
            connection.close()
            self._check_cancel()
            raise _SetupError(f"Could not connect within {_seconds(self.connect_timeout)} seconds "
                              f"to download {label}.") from None
        except OSError as error:
            connection.close()
            self._check_cancel()
            raise _SetupError(f"Could not connect to download {label}: {error.strerror or error}.") from None
        connection.sock.settimeout(self.stall_timeout)
        # The socket itself, not the connection: http.client lets go of it
        # once a response that ends the connection has begun.
        with self._lock:
            self._socket = connection.sock
        if self._cancel.is_set():
            connection.close()
            raise _Cancelled()
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        try:
            connection.request("GET", target, headers=headers)
            response = connection.getresponse()
        except (socket.timeout, TimeoutError):
            connection.close()
            self._check_cancel()
            raise _SetupError(self._stall_text(label)) from None
        except (OSError, http.client.HTTPException) as error:
            connection.close()
            self._check_cancel()
            raise _SetupError(f"The download of {label} failed: {error}.") from None
        return response, connection

    def _stall_text(self, label: str) -> str:
        return (f"No data arrived for {_seconds(self.stall_timeout)} seconds while downloading {label}. "
                "Set up again to resume it.")

    def _receive(self, item: _Item, response, part: Path, offset: int, mode: str, digest) -> None:
        label = item.label
        received = offset
        # Unbuffered, so the partial file always holds every byte received.
        with open(part, mode, buffering=0) as handle:
            while True:
                try:
                    block = response.read1(CHUNK)
                except (socket.timeout, TimeoutError):
                    self._check_cancel()
                    raise _SetupError(self._stall_text(label)) from None
                except (OSError, http.client.HTTPException):
                    self._check_cancel()
                    raise _SetupError(f"The download of {label} was interrupted after {received} of "
                                      f"{item.size} bytes. Set up again to resume it.") from None
                if not block:
                    break
                if received + len(block) > item.size:
                    handle.close()
                    part.unlink(missing_ok=True)
                    raise _SetupError(f"{_cap(label)} is larger than its pinned size.")
                handle.write(block)
                digest.update(block)
                received += len(block)
                self._add_bytes(len(block))
                self._check_cancel()
        self._add_bytes(0, force=True)
        self._check_cancel()
        if response.length:
            # The connection ended before the promised length: keep what came.
            raise _SetupError(f"The download of {label} was interrupted after {received} of "
                              f"{item.size} bytes. Set up again to resume it.")
        if received < item.size:
            part.unlink(missing_ok=True)
            raise _SetupError(f"{_cap(label)} is smaller than its pinned size "
                              f"({received} of {item.size} bytes).")

    @staticmethod
    def _abort(sock) -> None:
        """Wakes a download blocked on its socket, so cancel takes effect at once."""
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # -- the capability check and the receipt ------------------------------------------------

    def _capability_check(self, plan: dict) -> None:
        self._phase("Checking the backend and its node packs")
        packs = [item.name for item in plan["archives"] if item.kind == "pack"]
        code, output = self._run_child(
            [str(self._venv_python()), "-c", CHECK_SCRIPT, str(self.backend_dir), plan["check_module"],
             json.dumps(packs), json.dumps(plan["required"])],
            timeout=900, what="The backend check", cwd=str(self.backend_dir))
        lines = [line for line in output.splitlines() if line.startswith("TARVO-CHECK ")]
        if code != 0 or not lines:
            raise _SetupError("The backend or a node pack failed to import: " + _tail(output))
        try:
            missing = json.loads(lines[-1][len("TARVO-CHECK "):])
        except ValueError:
            missing = ["?"]
        if missing:
            raise _SetupError("The backend lacks required node classes: " + ", ".join(map(str, missing)) + ".")
        self._step_done()

    def _finish(self, plan: dict) -> None:
        self._check_cancel()
        if plan["preset"]:
            source = self.addon_dir / plan["preset"]
            try:
                workflow = json.loads(source.read_text(encoding="utf-8"))
                _write_json(self.state_dir / "workflow.json", workflow)
            except (OSError, ValueError) as error:
                log.warning("could not copy the set-up preset %s: %s", source, error)
        receipt = {
            "runtime": plan["runtime"],
            "profile": plan["profile"],
            "python": str(self._venv_python()),
            "backend_dir": str(self.backend_dir),
            "revision": self._revision(),
            "time": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "node_packs": [item.name for item in plan["archives"] if item.kind == "pack"],
            "models": [{"folder": item.folder, "filename": item.filename} for item in plan["models"]],
            "backend_args": self._backend_args(plan["runtime"]),
        }
        _write_json(self.state_dir / "ready.json", receipt)
        with self._lock:
            self._status.update({"state": "ready", "phase": "Ready", "progress": 1.0, "error": None,
                                 "bytes_done": self._status["bytes_total"]})
            self._write_status()
        log.info("setup ready: runtime %s, profile %s", plan["runtime"], plan["profile"])

    def _backend_args(self, runtime: str) -> list[str]:
        runtimes = self.runtime_def.get("runtimes", {})
        args = runtimes.get(runtime, {}).get("backend_args") if isinstance(runtimes.get(runtime), dict) else None
        return [a for a in args if isinstance(a, str)] if isinstance(args, list) else []


# ---------------------------------------------------------------------------
# Helpers


def _written_forms(value: str) -> list[str]:
    """A secret as an error text may show it: itself, and escaped as repr shows it as text or as bytes
    (http.client, say, quotes a header value it refuses), longest first."""
    forms = {value, repr(value)[1:-1]}
    for encoding in ("latin-1", "utf-8"):
        forms.add(repr(value.encode(encoding, "backslashreplace"))[2:-1])
    return sorted(forms, key=len, reverse=True)


def _member_parts(name: str) -> list[str] | None:
    """The path segments of an archive member, or None for a name that could leave its folder."""
    if not name or name.startswith("/") or "\\" in name or "\x00" in name:
        return None
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None
    return parts


def _member_kind(member: tarfile.TarInfo) -> str:
    if member.issym():
        return "a symbolic link"
    if member.islnk():
        return "a hard link"
    if member.isfifo():
        return "a FIFO"
    if member.ischr() or member.isblk():
        return "a device file"
    return "a special member"


def _make_dirs(root: Path, parts: list[str], label: str) -> None:
    path = root
    for part in parts:
        path = path / part
        try:
            os.mkdir(path, 0o755)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                raise _SetupError(f"{label} holds \"{'/'.join(parts)}\" as both a file and a folder.") from None


def _remove(path: Path) -> None:
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.exists():
        shutil.rmtree(path)


def _link_into_place(source: Path, target: Path) -> None:
    """Hard-links source at target, replacing whatever is there in one step."""
    try:
        if os.path.samefile(source, target):
            return
    except OSError:
        pass
    temp = target.with_name(f".{target.name}.link")
    temp.unlink(missing_ok=True)
    os.link(source, temp)
    try:
        os.replace(temp, target)
    except OSError:
        temp.unlink(missing_ok=True)
        raise


def _file_digest(path: Path, cancel: threading.Event) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while True:
            if cancel.is_set():
                raise _Cancelled()
            block = handle.read(1 << 20)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def _prefix_digest(path: Path, length: int, cancel: threading.Event):
    digest = hashlib.sha256()
    remaining = length
    with open(path, "rb") as handle:
        while remaining:
            if cancel.is_set():
                raise _Cancelled()
            block = handle.read(min(1 << 20, remaining))
            if not block:
                break
            digest.update(block)
            remaining -= len(block)
    return digest


def _range_start(header) -> int | None:
    match = re.match(r"bytes (\d+)-\d+/(\d+|\*)\Z", header or "")
    return int(match.group(1)) if match else None


def _cap(label: str) -> str:
    """A label at the start of a sentence: "the x archive" gains its capital, a file name stays as it is."""
    return "The" + label[3:] if label.startswith("the ") else label


def _seconds(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:g}"


def _tail(output: str, limit: int = 800) -> str:
    text = output.strip()
    if len(text) > limit:
        text = "…" + text[-limit:]
    return text or "no output"


def _kill_group(child: subprocess.Popen) -> None:
    try:
        os.killpg(child.pid, 9)
    except OSError:
        pass
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass

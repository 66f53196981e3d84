"""Shared fixtures for the Tarvo Create controller suites.

The controller's source folder is copied into a temporary tree laid out as the program lays it out
(<tmp>/code/addons/tarvo-create/), with the state folder at <tmp>/state, outside the tree's root.
Nothing is ever imported or run from the source folder itself, so no byte code lands there.
"""

from __future__ import annotations

import contextlib
import fcntl
import importlib.util
import itertools
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Optional
from unittest import mock

sys.dont_write_bytecode = True

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
SOURCE = Path(os.environ.get("QUILLMARSH_CREATE_SOURCE") or REPO / "src/addons/sidecars/tarvo-create")
SUPPORT = Path(os.environ.get("QUILLMARSH_TEST_SUPPORT") or REPO / "tests/support")
PYTHON = "/usr/bin/python3"
ENV_NAMES = ("QUILLMARSH_CREATE_STATE_DIR", "QUILLMARSH_PACKAGES_DIR", "QUILLMARSH_SIDECAR_TOKEN")
_counter = itertools.count()


def wait_until(predicate: Callable[[], Any], timeout: float = 60.0, interval: float = 0.02, message: str = "") -> Any:
    """Polls until predicate() is truthy and returns its value; fails after the deadline."""
    return fake_comfy_module().wait_until(predicate, timeout, interval, message or f"a condition for {timeout} s")


# Lock files of the ports this process has claimed, held open until it exits.
_claimed_ports: dict[int, int] = {}


def _bindable(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # a closed connection's TIME_WAIT is no owner
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_port() -> int:
    """A loopback port for a child to bind later. A port the kernel picked for port 0 may be another test
    process's by then (every listener and outgoing connection of the suite draws from that range), so ports come
    from just below the kernel's range, each claimed with a lock file this process holds until it exits, in the
    same folder and way as the C++ tests claim theirs."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
        high = int(ranges.read().split()[0])
    folder = Path(tempfile.gettempdir()) / "quillmarsh-test-ports"
    folder.mkdir(exist_ok=True)
    with contextlib.suppress(OSError):
        os.chmod(folder, 0o1777)  # any user's test run may claim ports in it
    low = high - 6000
    start = random.randrange(high - low)
    for step in range(high - low):
        port = low + (start + step) % (high - low)
        if port in _claimed_ports:
            continue
        try:
            fd = os.open(folder / f"{port}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if not _bindable(port):
            os.close(fd)
            continue
        _claimed_ports[port] = fd
        return port
    raise RuntimeError("no free loopback port below the kernel's range")


def port_accepts(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a zombie is as good as gone
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def group_alive(pgid: int) -> bool:
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def read_json(path: Path) -> Any:
    return json.loads(Path(path).read_text(encoding="utf-8"))


def write_json(path: Path, value: Any) -> None:
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(json.dumps(value), encoding="utf-8")


def fake_comfy_module():
    """The stand-in ComfyUI of tests/support/fake_comfy."""
    folder = str(SUPPORT / "fake_comfy")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import fake_comfy  # noqa: WPS433

    return fake_comfy


class Layout:
    """A temporary copy of the add-on folder and a state folder beside (not inside) its root."""

    def __init__(self, base: Optional[Path] = None):
        self._tmp = None
        if base is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="tarvo-create-")
            base = Path(self._tmp.name)
        self.base = Path(base)
        self.root = self.base / "code"
        self.addon_dir = self.root / "addons" / "tarvo-create"
        self.state_dir = self.base / "state"
        self.addon_dir.parent.mkdir(parents=True, exist_ok=True)
        shutil.copytree(SOURCE, self.addon_dir, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))

    def state_file(self, name: str) -> Path:
        return self.state_dir / name

    def write_config(self, config: dict) -> None:
        self.state_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        write_json(self.state_dir / "config.json", config)

    def cleanup(self) -> None:
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self) -> "Layout":
        return self

    def __exit__(self, *exc) -> None:
        self.cleanup()


def controller_env(layout: Layout, *, token: Optional[str] = None, extra: Optional[dict] = None) -> dict:
    """Environment members the controller reads, for in-process and real-process runs."""
    env = {"QUILLMARSH_CREATE_STATE_DIR": str(layout.state_dir), "QUILLMARSH_CREATE_SOURCE": str(SOURCE),
           "PYTHONDONTWRITEBYTECODE": "1"}
    if token is not None:
        env["QUILLMARSH_SIDECAR_TOKEN"] = token
    env.update(extra or {})
    return env


def load_app(addon_dir: Path):
    """Imports the copied app.py as a fresh module (with its own installer module)."""
    addon = str(addon_dir)
    for name in ("installer",):
        sys.modules.pop(name, None)
    if addon in sys.path:
        sys.path.remove(addon)
    sys.path.insert(0, addon)
    name = f"tarvo_create_app_{next(_counter)}"
    spec = importlib.util.spec_from_file_location(name, Path(addon) / "app.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


class InProcess:
    """The controller app in this process behind Starlette's TestClient.

    with InProcess(config={...}) as ctl:
        ctl.client.get("/create/status"); ctl.controller; ctl.module
    restart() stops the app and starts it again on the same state folder (a new Controller).
    """

    def __init__(self, *, layout: Optional[Layout] = None, config: Optional[dict] = None, token: Optional[str] = None,
                 env: Optional[dict] = None, headers: Optional[dict] = None):
        self._own_layout = layout is None
        self.layout = layout or Layout()
        if config is not None:
            self.layout.write_config(config)
        self.token = token
        self._env = controller_env(self.layout, token=token, extra=env)
        self._headers = dict(headers or {})
        if token is not None:
            self._headers.setdefault("X-Quillmarsh-Sidecar-Token", token)
        self._patch = None
        self.module = None
        self.client = None

    @property
    def controller(self):
        return self.module.get_controller()

    def _open_client(self):
        from starlette.testclient import TestClient

        self.client = TestClient(self.module.app, headers=self._headers)
        self.client.__enter__()

    def start(self) -> "InProcess":
        removed = {n: None for n in ENV_NAMES if n not in self._env}
        self._patch = mock.patch.dict(os.environ, self._env)
        self._patch.start()
        for name in removed:
            os.environ.pop(name, None)
        try:
            self.module = load_app(self.layout.addon_dir)
            self._open_client()
        except BaseException:
            self._patch.stop()
            raise
        return self

    def restart(self) -> None:
        self.client.__exit__(None, None, None)
        self._open_client()

    def stop(self) -> None:
        try:
            if self.client is not None:
                self.client.__exit__(None, None, None)
                self.client = None
        finally:
            if self._patch is not None:
                self._patch.stop()
                self._patch = None
            if self._own_layout:
                self.layout.cleanup()

    def __enter__(self) -> "InProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def session(self, workspace: Optional[bool] = None) -> dict:
        """Creates a studio session through the API (the backend must be ready)."""
        body = None if workspace is None else {"workspace": workspace}
        response = self.client.post("/create/sessions", json=body)
        if response.status_code != 200:
            raise AssertionError(f"session creation answered {response.status_code}: {response.text}")
        return response.json()


class ControllerProcess:
    """The real controller under uvicorn serving app:app from a copied add-on folder."""

    def __init__(self, layout: Layout, *, port: Optional[int] = None, token: Optional[str] = None,
                 env: Optional[dict] = None, inherit_env: bool = True):
        self.layout = layout
        self.port = port or free_port()
        self.token = token
        base = dict(os.environ) if inherit_env else {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ENV_NAMES:
            base.pop(name, None)
        base.update(controller_env(layout, token=token, extra=env))
        self.env = base
        self.log_path = layout.base / f"controller-{self.port}.log"
        self.proc: Optional[subprocess.Popen] = None

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "ControllerProcess":
        log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen(
                [PYTHON, "-B", "-m", "uvicorn", "app:app", "--host", "127.0.0.1", "--port", str(self.port)],
                cwd=self.layout.addon_dir, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()
        return self

    def log(self) -> str:
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def wait_healthy(self, timeout: float = 60.0) -> "ControllerProcess":
        import httpx

        def healthy():
            if self.proc.poll() is not None:
                raise AssertionError(f"controller exited with {self.proc.returncode}:\n{self.log()}")
            try:
                return httpx.get(self.origin + "/health", timeout=2.0, trust_env=False).status_code == 200
            except httpx.HTTPError:
                return False

        wait_until(healthy, timeout, 0.05, "the controller did not become healthy")
        return self

    def headers(self, extra: Optional[dict] = None) -> dict:
        headers = {} if self.token is None else {"X-Quillmarsh-Sidecar-Token": self.token}
        headers.update(extra or {})
        return headers

    def request(self, method: str, path: str, *, token: Any = True, **kw):
        """One HTTP request; token=True sends the right secret, a string sends that, None sends none."""
        import httpx

        headers = dict(kw.pop("headers", {}) or {})
        if token is True and self.token is not None:
            headers["X-Quillmarsh-Sidecar-Token"] = self.token
        elif isinstance(token, str):
            headers["X-Quillmarsh-Sidecar-Token"] = token
        kw.setdefault("timeout", 60.0)
        return httpx.request(method, self.origin + path, headers=headers, trust_env=False, **kw)

    def terminate(self, timeout: float = 60.0) -> int:
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return self.proc.returncode

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(60)

    def stop(self) -> None:
        """Ends the controller (and, failing that, its group); safe to call twice."""
        if self.proc is None:
            return
        try:
            self.terminate()
        finally:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.proc.pid, signal.SIGKILL)

    def __enter__(self) -> "ControllerProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def history_record(outputs: Optional[dict] = None, *, status: Any = "success", messages: Optional[list] = None) -> dict:
    """A backend history record; status "success", "error", None (no status member) or a dict."""
    record: dict = {"outputs": outputs or {}}
    if isinstance(status, dict):
        record["status"] = status
    elif status is not None:
        record["status"] = {"status_str": status, "completed": status == "success", "messages": messages or []}
    return record


def image(filename: str, subfolder: str = "", kind: str = "output") -> dict:
    return {"filename": filename, "subfolder": subfolder, "type": kind}


import unittest  # noqa: E402


class FakeBackendCase(unittest.TestCase):
    """Each test gets a fresh fake backend and an in-process controller in existing mode pointing at it."""

    fake_classes: Optional[list] = None

    def setUp(self) -> None:
        self.fc = fake_comfy_module()
        self.fake = self.fc.FakeComfy(self.fake_classes)
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.ctl = InProcess(config={"mode": "existing", "backend_url": self.fake.origin})
        self.ctl.start()
        self.addCleanup(self.ctl.stop)
        self.client = self.ctl.client
        self.module = self.ctl.module

    @property
    def c(self):
        return self.ctl.controller

    def new_session(self, workspace: Optional[bool] = None) -> dict:
        return self.ctl.session(workspace)

    def record(self, sid: str, pid: str, prompt: Optional[dict] = None, *, workflow: Any = None,
               save_nodes: Optional[dict] = None, queue: Optional[str] = "pending") -> None:
        """Records a job as the studio's prompt submission does, and queues it in the fake."""
        self.c.record_job(self.c.sessions[sid], pid, prompt or {}, workflow, save_nodes or {})
        if queue:
            self.fake.queue_prompt(pid, prompt, running=queue == "running")

    def assert_detail(self, response, status: int, detail: str) -> None:
        self.assertEqual((response.status_code, response.json()), (status, {"detail": detail}), response.text)

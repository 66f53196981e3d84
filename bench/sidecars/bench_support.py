"""What the sidecar benchmarks share: the checkout's folders, a sidecar in its own uvicorn process, figures."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parents[2]
SIDECARS = ROOT / "src" / "addons" / "sidecars"
TESTS = ROOT / "tests" / "sidecars"
STANDINS = TESTS / "standins"
PYTHON = "/usr/bin/python3"

# httpx writes a request's head and body apart; with Nagle's algorithm on, the body waits for the head's delayed
# acknowledgement (40 ms), which measures the client, not the sidecar. The program's own upstream connections
# switch Nagle off too.
_create_connection = socket.create_connection


def _create_connection_without_delay(*args, **kwargs):
    connection = _create_connection(*args, **kwargs)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


socket.create_connection = _create_connection_without_delay

START_LIMIT = 60.0
REQUEST_LIMIT = 120.0


class BenchFailure(Exception):
    """An error or a missed goal: the benchmark says which and exits non-zero."""


def use_test_helpers(addon: str) -> None:
    """The fixture writers of the add-on's own tests (and the stand-ins they lean on) become importable here."""
    for folder in (TESTS / addon, STANDINS):
        if str(folder) not in sys.path:
            sys.path.insert(0, str(folder))


def wait_for(condition, what: str, limit: float = START_LIMIT, interval: float = 0.01):
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise BenchFailure(f"timed out after {limit:.0f} s waiting for {what}")
        time.sleep(interval)


def percentile(values, fraction: float) -> float:
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, int(-(-fraction * len(ordered) // 1)))
    return ordered[min(rank, len(ordered)) - 1]


# uvicorn's own --fd takes the inherited socket for a Unix one, so its connections keep Nagle's algorithm on and
# every answer written in two parts waits out the client's delayed acknowledgement (40 ms here). The socket is
# handed over as what it is instead, as on the add-on manager's --host/--port start.
_SERVE_ON_FD = """
import socket, sys, uvicorn
listener = socket.socket(fileno=int(sys.argv[1]))
uvicorn.Server(uvicorn.Config("app:app", log_level="warning")).run(sockets=[listener])
"""


class Sidecar:
    """One add-on's app.py under uvicorn in a process of its own, as the add-on manager runs it, but on a
    loopback socket of port 0 handed over as a file descriptor (no fixed port to collide with)."""

    def __init__(self, addon: str, work: Path, env: dict):
        self.addon = addon
        self.source = SIDECARS / addon
        self.log_path = work / f"{addon}.log"
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.set_inheritable(True)
        self.url = "http://127.0.0.1:%d" % listener.getsockname()[1]
        temp = work / f"{addon}-tmp"
        temp.mkdir(exist_ok=True)
        home = work / f"{addon}-home"
        home.mkdir(exist_ok=True)
        full_env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("QUILLMARSH_", "TAGGER_")) and key != "PYTHONPATH"}
        full_env.update(PYTHONUNBUFFERED="1", PYTHONDONTWRITEBYTECODE="1", TMPDIR=str(temp), HOME=str(home),
                        PYTHONPATH=os.pathsep.join([str(self.source), str(STANDINS)]))
        full_env.update({key: str(value) for key, value in env.items()})
        self._log = open(self.log_path, "wb")
        try:
            self.process = subprocess.Popen(
                [PYTHON, "-B", "-c", _SERVE_ON_FD, str(listener.fileno())],
                cwd=self.source, env=full_env, stdin=subprocess.DEVNULL, stdout=self._log,
                stderr=subprocess.STDOUT, pass_fds=[listener.fileno()], start_new_session=True)
        finally:
            listener.close()
        self.client = httpx.Client(base_url=self.url, trust_env=False, timeout=REQUEST_LIMIT)
        try:
            wait_for(self._healthy, f"the {addon} sidecar to answer /health")
        except BaseException:
            self.close()
            raise

    def _healthy(self) -> bool:
        if self.process.poll() is not None:
            raise BenchFailure(f"the {self.addon} sidecar exited with {self.process.returncode}:\n{self.log()}")
        try:
            return self.client.get("/health").status_code == 200
        except httpx.TransportError:
            return False

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    def check_alive(self) -> None:
        if self.process.poll() is not None:
            raise BenchFailure(f"the {self.addon} sidecar exited with {self.process.returncode}:\n{self.log()}")

    def close(self) -> None:
        self.client.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)
        self._log.close()

    def __enter__(self) -> "Sidecar":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def ratio_line(name: str, measured: float, floor: float, goal: float, unit: str = "ms") -> tuple:
    """The printed line of one figure against its floor, and whether the goal was met."""
    ratio = measured / floor if floor > 0 else float("inf")
    met = ratio <= goal
    line = "  %-34s %10.1f %s  floor %10.1f %s  %5.2fx  (goal %.2fx) %s" % (
        name, measured, unit, floor, unit, ratio, goal, "ok" if met else "MISSED")
    return line, met

"""The image-generation controller's gateway against its backend, measured in one run.

Three processes: the stand-in ComfyUI (tests/support/fake_comfy, driven over a pipe), the real controller under
uvicorn (a copy of src/addons/sidecars/tarvo-create, with a state folder and a sidecar secret of its own, as the
program runs it) and this client.

1. GET object_info of a 5 MiB node catalogue through a studio session (class filter and member stripping at every
   depth) against the same request straight to the backend: p50, p99 and their ratio. Goal: within 3x.
2. The studio socket: 10,000 small events, then 200 binary previews of 1 MiB, sent by the backend to one studio
   socket against a client connected straight to the backend: events/s, MiB/s and the ratios. Goal: within 2x.

Fails (exit 1) on any error and when a goal is missed. BENCH_REQUESTS sets the catalogue requests per side.
"""

import asyncio
import http.client
import inspect
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import websockets

ROOT = Path(__file__).resolve().parents[2]
SOURCE = ROOT / "src" / "addons" / "sidecars" / "tarvo-create"
SUPPORT = ROOT / "tests" / "support"
PYTHON = "/usr/bin/python3"

CATALOGUE_BYTES = 5 * 1024 * 1024
EVENTS = 10_000
PREVIEWS = 200
PREVIEW_BYTES = 1024 * 1024
CATALOGUE_GOAL = 3.0
SOCKET_GOAL = 2.0
START_LIMIT = 60.0
RECEIVE_LIMIT = 60.0


class BenchFailure(Exception):
    pass


# ---- the backend: the fake in a process of its own, driven over stdin/stdout ----

def fake_driver():
    """Runs in the backend's process: one JSON command a line in, one JSON answer a line out."""
    sys.path.insert(0, str(SUPPORT / "fake_comfy"))
    import fake_comfy  # noqa: E402 - found only once the path is set

    fake = fake_comfy.FakeComfy().start()
    print(json.dumps({"port": fake.port}), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        op = command["op"]
        answer = {"ok": True}
        if op == "script":
            fake.script(command["state"])
        elif op == "set_running":
            answer["ok"] = fake.set_running(command["prompt_id"])
        elif op == "clients":
            answer["clients"] = fake.ws_clients()
        elif op == "events":
            client, prompt_id = command["client_id"], command["prompt_id"]
            total = command["count"]
            for value in range(total):
                fake.send_event({"type": "progress", "data": {"value": value, "max": total, "prompt_id": prompt_id,
                                                              "node": "3"}}, client)
        elif op == "previews":
            frame = fake_comfy.preview_frame(b"\0" * (command["size"] - 8))
            if len(frame) != command["size"]:
                raise SystemExit("a preview frame of %d bytes, not %d" % (len(frame), command["size"]))
            for _ in range(command["count"]):
                fake.send_binary(frame, command["client_id"])
        elif op == "stop":
            fake.stop()
            print(json.dumps(answer), flush=True)
            return
        print(json.dumps(answer), flush=True)


class Backend:
    def __init__(self, env):
        self.process = subprocess.Popen([PYTHON, "-B", __file__, "--fake-driver"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True, start_new_session=True)
        self.lock = threading.Lock()
        self.port = self._read()["port"]
        self.origin = "http://127.0.0.1:%d" % self.port

    def _read(self):
        line = self.process.stdout.readline()
        if not line:
            raise BenchFailure("the fake backend ended (exit %s)" % self.process.poll())
        return json.loads(line)

    def command(self, op, **members):
        with self.lock:
            self.process.stdin.write(json.dumps(dict(members, op=op)) + "\n")
            self.process.stdin.flush()
            return self._read()

    def close(self):
        if self.process.poll() is None:
            try:
                self.command("stop")
                self.process.wait(10)
            except (BenchFailure, OSError, subprocess.TimeoutExpired, ValueError):
                pass
        end_group(self.process)


# ---- the controller: uvicorn serving app:app from a copy of the carried files ----

CONTROLLER_RUNNER = """
import socket, sys, uvicorn
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.bind(("127.0.0.1", 0))
sock.listen(128)
print(sock.getsockname()[1], flush=True)
uvicorn.Server(uvicorn.Config("app:app", log_level="warning")).run(sockets=[sock])
"""


class Controller:
    def __init__(self, work, env):
        code = work / "code" / "addons" / "tarvo-create"
        shutil.copytree(SOURCE, code)
        self.token = secrets.token_hex(32)
        env = dict(env, QUILLMARSH_CREATE_STATE_DIR=str(work / "state"), QUILLMARSH_SIDECAR_TOKEN=self.token,
                   QUILLMARSH_DATA_DIR=str(work / "code"), PYTHONUNBUFFERED="1")
        self.process = subprocess.Popen([PYTHON, "-B", "-c", CONTROLLER_RUNNER], cwd=code, env=env,
                                        stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line:
            raise BenchFailure("the controller ended at its start (exit %s)" % self.process.poll())
        self.port = int(line)
        deadline = time.monotonic() + START_LIMIT
        while True:
            try:
                if self.request("GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise BenchFailure("the controller did not answer /health")
            time.sleep(0.05)

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            headers = {"X-Quillmarsh-Sidecar-Token": self.token}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def json(self, method, path, body=None):
        status, data = self.request(method, path, body)
        if status != 200:
            raise BenchFailure("%s %s answered %d: %s" % (method, path, status, data[:500]))
        return json.loads(data)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                pass
        end_group(self.process)


def end_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        pass


# ---- the catalogue ----

def catalogue(discoverable, size):
    """A node catalogue of about `size` bytes: the studio's classes with long option lists and `path` members
    deep down, and as many classes again that the studio never shows."""
    def entry(name, width):
        options = ["model-%05d.safetensors" % i for i in range(width)]
        return {
            "input": {"required": {"model_name": [options, {"tooltip": "x", "meta": {"source": {"path": "/m"}}}]},
                      "optional": {"strength": ["FLOAT", {"default": 1.0, "min": 0, "max": 4}]}},
            "input_order": {"required": ["model_name"], "optional": ["strength"]},
            "output": ["MODEL"], "output_is_list": [False], "output_name": ["MODEL"], "name": name,
            "display_name": name, "description": "", "python_module": "custom_nodes.tarvonodes", "category": "tarvo",
            "output_node": False,
            "x_source": {"module": {"files": {"main": {"path": "/opt/comfy/nodes/%s.py" % name}}}},
        }

    names = sorted(discoverable) + ["OtherNode%03d" % i for i in range(len(discoverable))]
    width = 16
    while len(json.dumps({n: entry(n, width) for n in names})) < size:
        width *= 2
    low, high = width // 2, width
    while high - low > 1:
        middle = (low + high) // 2
        if len(json.dumps({n: entry(n, middle) for n in names})) < size:
            low = middle
        else:
            high = middle
    return {n: entry(n, high) for n in names}


def has_member(value, name):
    if isinstance(value, dict):
        return name in value or any(has_member(v, name) for v in value.values())
    if isinstance(value, list):
        return any(has_member(v, name) for v in value)
    return False


def timed_gets(port, path, count, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    durations = []
    body = b""
    try:
        for _ in range(count):
            start = time.perf_counter()
            connection.request("GET", path, headers=headers)
            answer = connection.getresponse()
            body = answer.read()
            durations.append(time.perf_counter() - start)
            if answer.status != 200:
                raise BenchFailure("GET %s answered %d: %s" % (path, answer.status, body[:500]))
    finally:
        connection.close()
    return durations, body


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def bench_catalogue(backend, controller, sid, discoverable, requests):
    classes = catalogue(discoverable, CATALOGUE_BYTES)
    backend.command("script", state={"object_info": classes})
    direct_headers = {"Accept": "application/json"}
    gateway_headers = dict(direct_headers, **{"X-Quillmarsh-Sidecar-Token": controller.token})
    gateway_path = "/studio/%s/object_info" % sid

    # Once each, to check what is measured, then warm.
    _, direct_body = timed_gets(backend.port, "/object_info", 1, direct_headers)
    _, gateway_body = timed_gets(controller.port, gateway_path, 1, gateway_headers)
    direct_size, shown = len(direct_body), json.loads(gateway_body)
    if direct_size < CATALOGUE_BYTES:
        raise BenchFailure("the catalogue has %d bytes, not 5 MiB" % direct_size)
    if set(shown) != set(discoverable) & set(classes) or has_member(shown, "path"):
        raise BenchFailure("the gateway's catalogue is not the filtered one")

    direct, gateway = [], []
    for _ in range(requests):
        direct += timed_gets(backend.port, "/object_info", 1, direct_headers)[0]
        gateway += timed_gets(controller.port, gateway_path, 1, gateway_headers)[0]
    figures = {}
    for name, values in (("direct", direct), ("gateway", gateway)):
        figures[name] = (percentile(values, 0.5) * 1000, percentile(values, 0.99) * 1000)
    ratio50 = figures["gateway"][0] / figures["direct"][0]
    ratio99 = figures["gateway"][1] / figures["direct"][1]
    print("object_info, %.1f MiB catalogue (%.1f MiB after the studio filter), %d requests a side:"
          % (direct_size / 1048576, len(gateway_body) / 1048576, requests))
    print("  straight from the backend: p50 %.1f ms, p99 %.1f ms" % figures["direct"])
    print("  through the gateway:       p50 %.1f ms, p99 %.1f ms" % figures["gateway"])
    print("  ratio: p50 %.2fx, p99 %.2fx (goal: within %.0fx)" % (ratio50, ratio99, CATALOGUE_GOAL))
    return ratio50 <= CATALOGUE_GOAL


# ---- the socket ----

def header_argument():
    """The websockets client's name for extra handshake headers (it changed in 14.0)."""
    parameters = inspect.signature(websockets.connect).parameters
    return "additional_headers" if "additional_headers" in parameters else "extra_headers"


async def until(condition, message, limit=START_LIMIT):
    deadline = time.monotonic() + limit
    while not await condition():
        if time.monotonic() > deadline:
            raise BenchFailure("timed out waiting for " + message)
        await asyncio.sleep(0.05)


async def socket_run(backend, url, headers, client_id, prompt_id):
    """Events, then previews, from the backend to one socket at `url`: (events/s, MiB/s)."""
    loop = asyncio.get_running_loop()

    def command(op, **members):
        return loop.run_in_executor(None, lambda: backend.command(op, **members))

    kwargs = {header_argument(): headers} if headers else {}
    async with websockets.connect(url, max_size=None, open_timeout=START_LIMIT, **kwargs) as ws:
        await until(lambda: _has_client(command, client_id), "the backend socket of " + client_id)

        async def receive(kind):
            while True:
                try:
                    message = await asyncio.wait_for(ws.recv(), RECEIVE_LIMIT)
                except asyncio.TimeoutError:
                    raise BenchFailure("%s: nothing arrived for %.0f s" % (url, RECEIVE_LIMIT)) from None
                if kind == "bytes" and isinstance(message, bytes):
                    return message
                if kind == "progress" and isinstance(message, str) and json.loads(message).get("type") == "progress":
                    return message

        # The relay passes previews only while the job runs: probe until one of each kind gets through.
        for kind, op, members in (("progress", "events", {"count": 1, "prompt_id": prompt_id}),
                                  ("bytes", "previews", {"count": 1, "size": 64})):
            deadline = time.monotonic() + START_LIMIT
            while True:
                await command(op, client_id=client_id, **members)
                try:
                    await asyncio.wait_for(receive(kind), 0.5)
                    break
                except asyncio.TimeoutError:
                    if time.monotonic() > deadline:
                        raise BenchFailure("no %s message reached %s" % (kind, url))
            await asyncio.sleep(0.5)
            while True:  # probes sent twice
                try:
                    await asyncio.wait_for(ws.recv(), 0.2)
                except asyncio.TimeoutError:
                    break

        start = time.perf_counter()
        await command("events", client_id=client_id, prompt_id=prompt_id, count=EVENTS)
        for _ in range(EVENTS):
            await receive("progress")
        events_per_second = EVENTS / (time.perf_counter() - start)

        start = time.perf_counter()
        await command("previews", client_id=client_id, count=PREVIEWS, size=PREVIEW_BYTES)
        received = 0
        for _ in range(PREVIEWS):
            received += len(await receive("bytes"))
        mib_per_second = received / 1048576 / (time.perf_counter() - start)
        if received != PREVIEWS * PREVIEW_BYTES:
            raise BenchFailure("previews arrived with %d bytes" % received)
    return events_per_second, mib_per_second


async def _has_client(command, client_id):
    return client_id in (await command("clients"))["clients"]


def bench_socket(backend, controller, sid, prompt_id):
    if not backend.command("set_running", prompt_id=prompt_id)["ok"]:
        raise BenchFailure("the studio's prompt is not in the backend's queue")
    direct = asyncio.run(socket_run(backend, "ws://127.0.0.1:%d/ws?clientId=bench-direct" % backend.port, None,
                                    "bench-direct", prompt_id))
    studio = asyncio.run(socket_run(backend, "ws://127.0.0.1:%d/studio/%s/ws" % (controller.port, sid),
                                    {"X-Quillmarsh-Sidecar-Token": controller.token}, "tarvo-create-" + sid,
                                    prompt_id))
    events_ratio, bytes_ratio = direct[0] / studio[0], direct[1] / studio[1]
    print("studio socket, %d events and %d previews of 1 MiB:" % (EVENTS, PREVIEWS))
    print("  straight from the backend: %.0f events/s, %.1f MiB/s" % direct)
    print("  through the studio socket: %.0f events/s, %.1f MiB/s" % studio)
    print("  ratio: events %.2fx, previews %.2fx (goal: within %.0fx)" % (events_ratio, bytes_ratio, SOCKET_GOAL))
    return events_ratio <= SOCKET_GOAL and bytes_ratio <= SOCKET_GOAL


def main():
    requests = int(os.environ.get("BENCH_REQUESTS", "100"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMARSH_")}
    env.update(PYTHONDONTWRITEBYTECODE="1", QUILLMARSH_CREATE_SOURCE=str(SOURCE), QUILLMARSH_TEST_SUPPORT=str(SUPPORT))
    # Outside any checkout: the controller refuses a state folder inside one.
    work = Path(tempfile.mkdtemp(prefix="quillmarsh-bench-create-"))
    backend = controller = None
    try:
        backend = Backend(env)
        controller = Controller(work, env)
        controller.json("POST", "/create/config", {"mode": "existing", "backend_url": backend.origin})
        status = controller.json("GET", "/create/status")
        if not status["backend"]["ready"]:
            raise BenchFailure("the backend is not ready: %s" % status["backend"])
        sid = controller.json("POST", "/create/sessions")["id"]
        prompt = {
            "5": {"class_type": "VAELoader", "inputs": {"vae_name": "tarvo-vae.safetensors"}},
            "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["5", 0]}},
            "9": {"class_type": "SaveImage", "inputs": {"images": ["8", 0], "filename_prefix": "bench"}},
        }
        prompt_id = controller.json("POST", "/studio/%s/prompt" % sid, {"prompt": prompt})["prompt_id"]
        discoverable = _discoverable(backend, controller, sid)

        met = bench_catalogue(backend, controller, sid, discoverable, requests)
        met = bench_socket(backend, controller, sid, prompt_id) and met
        if not met:
            print("bench: a goal was missed", file=sys.stderr)
            return 1
        return 0
    except BenchFailure as failure:
        print("bench: " + str(failure), file=sys.stderr)
        return 1
    finally:
        for part in (controller, backend):
            if part is not None:
                part.close()
        shutil.rmtree(work, ignore_errors=True)


def _discoverable(backend, controller, sid):
    """The classes the studio shows of the backend's default catalogue."""
    status, data = controller.request("GET", "/studio/%s/object_info" % sid)
    if status != 200:
        raise BenchFailure("the studio's object_info answered %d: %s" % (status, data[:500]))
    return sorted(json.loads(data))


if __name__ == "__main__":
    if sys.argv[1:] == ["--fake-driver"]:
        fake_driver()
    else:
        sys.exit(main())

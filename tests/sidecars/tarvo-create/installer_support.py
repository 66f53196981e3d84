"""Fixtures for the installer suite: a loopback file server with scriptable
misbehaviour, archives and model files made at test time, the stand-in
package index, and a private copy of the controller's folder to import from.
"""
import hashlib
import http.server
import importlib.util
import io
import json
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tarfile
import threading
import time
from pathlib import Path

SOURCE = Path(os.environ.get("QUILLMARSH_CREATE_SOURCE") or
              Path(__file__).resolve().parents[3] / "src" / "addons" / "sidecars" / "tarvo-create")
SUPPORT = Path(os.environ.get("QUILLMARSH_TEST_SUPPORT") or Path(__file__).resolve().parents[2] / "support")

CORE_CLASSES = ["CLIPLoader", "SaveImage", "UNETLoader", "VAEDecode", "VAELoader"]
PACK_CLASSES = ["TarvoImageSave", "TarvoPromptConditioning", "TarvoSampler", "TarvoSeedPlan", "TarvoText"]


def wait_for(condition, timeout=60.0, what="the condition"):
    """Polls until condition() is true (and returns its value) or fails the test's expectation."""
    return _fake_comfy().wait_until(condition, timeout, message=what)


def load_installer(folder):
    """Copies the controller's folder into `folder` and imports installer.py from the copy."""
    sys.dont_write_bytecode = True
    copy = Path(folder) / "tarvo-create"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    spec = importlib.util.spec_from_file_location("tarvo_create_installer_under_test", copy / "installer.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, copy


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------
# Archives


def tar_bytes(members, compression=""):
    """members: list of (TarInfo, bytes or None)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w" + (":" + compression if compression else "")) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def tree_members(folder, prefix=""):
    """Members for a folder tree (folders and regular files), named below prefix."""
    folder = Path(folder)
    members = []
    if prefix:
        info = tarfile.TarInfo(prefix)
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        members.append((info, None))
    for path in sorted(folder.rglob("*")):
        if "__pycache__" in path.parts:
            continue
        name = (prefix + "/" if prefix else "") + path.relative_to(folder).as_posix()
        info = tarfile.TarInfo(name)
        if path.is_dir():
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            members.append((info, None))
        else:
            data = path.read_bytes()
            info.size, info.mode = len(data), 0o644
            members.append((info, data))
    return members


def file_member(name, data=b"x", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    return info, data


def special_member(name, kind, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = {"symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE,
                 "chr": tarfile.CHRTYPE}[kind]
    info.linkname = linkname
    return info, None


def _fake_comfy():
    sys.path.insert(0, str(SUPPORT / "fake_comfy"))
    try:
        import fake_comfy
    finally:
        sys.path.pop(0)
    return fake_comfy


def make_backend_tree(folder):
    """The fake backend as a ComfyUI-like source folder, with the core node module the check imports."""
    _fake_comfy().make_local_installation(folder)
    mapping = ", ".join(f'"{name}": object' for name in CORE_CLASSES)
    (Path(folder) / "nodes.py").write_text(f"NODE_CLASS_MAPPINGS = {{{mapping}}}\n", encoding="utf-8")
    return Path(folder)


def make_pack_tree(folder, classes=PACK_CLASSES, extra=""):
    """A node pack defining `classes`; at import it records the environment it was given."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    mapping = ", ".join(f'"{name}": object' for name in classes)
    (folder / "__init__.py").write_text(
        "import json, os\n"
        "with open(os.path.join(os.getcwd(), 'check-env.json'), 'w') as handle:\n"
        "    json.dump(dict(os.environ), handle)\n"
        f"NODE_CLASS_MAPPINGS = {{{mapping}}}\n" + extra, encoding="utf-8")
    (folder / "web").mkdir(exist_ok=True)
    (folder / "web" / "app.js").write_text("export {};\n", encoding="utf-8")
    return folder


# ---------------------------------------------------------------------------
# The file server


class FileServer:
    """Serves `files` (path -> bytes) on a free loopback port, with Range, and per path an optional
    behaviour (used for its first `times` requests, all when absent):
        {"redirect": url}                 302 to url
        {"status": n, "reason": text}     that answer; "{auth}" in the reason is the request's Authorization
        {"hold_after": n}                 n bytes of the body, then nothing until release() or stop()
        {"cut_after": n}                  n bytes, then the connection is closed
        {"reset_after": n}                n bytes, then the connection is reset
        {"drip": n, "pause": s}           the body n bytes at a time, s seconds apart
    `log` holds one entry a request: {"path", "headers" (lower-case names), "status", "sent"}."""

    def __init__(self):
        self.files = {}
        self.behaviour = {}
        self.log = []
        self.lock = threading.Lock()
        self.released = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server._serve(self)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.origin + path

    def release(self):
        self.released.set()

    def stop(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def requests(self, path):
        with self.lock:
            return [dict(entry) for entry in self.log if entry["path"] == path]

    def all_requests(self):
        with self.lock:
            return [dict(entry) for entry in self.log]

    def _behaviour(self, path):
        with self.lock:
            rule = self.behaviour.get(path)
            if rule is None:
                return {}
            if "times" in rule:
                if rule["times"] <= 0:
                    return {}
                rule["times"] -= 1
            return dict(rule)

    def _serve(self, handler):
        path = handler.path.split("?", 1)[0]
        entry = {"path": path, "headers": {k.lower(): v for k, v in handler.headers.items()}, "status": None,
                 "sent": 0}
        with self.lock:
            self.log.append(entry)
        rule = self._behaviour(path)
        if "redirect" in rule:
            entry["status"] = 302
            handler.send_response(302)
            handler.send_header("Location", rule["redirect"])
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        if "status" in rule:
            entry["status"] = rule["status"]
            reason = rule.get("reason", "").replace("{auth}", handler.headers.get("Authorization", ""))
            handler.send_response(rule["status"], reason)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        data = self.files.get(path)
        if data is None:
            entry["status"] = 404
            handler.send_response(404)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        start = 0
        wanted = handler.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit():
            start = int(wanted[6:-1])
            if start >= len(data):
                entry["status"] = 416
                handler.send_response(416)
                handler.send_header("Content-Range", f"bytes */{len(data)}")
                handler.send_header("Content-Length", "0")
                handler.end_headers()
                return
            entry["status"] = 206
            handler.send_response(206)
            handler.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            entry["status"] = 200
            handler.send_response(200)
        body = data[start:]
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Accept-Ranges", "bytes")
        handler.end_headers()
        try:
            if "hold_after" in rule or "cut_after" in rule or "reset_after" in rule:
                n = rule.get("hold_after", rule.get("cut_after", rule.get("reset_after")))
                handler.wfile.write(body[:n])
                handler.wfile.flush()
                entry["sent"] = min(n, len(body))
                if "hold_after" in rule:
                    self.released.wait(120)
                elif "reset_after" in rule:
                    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                handler.close_connection = True
                return
            if "drip" in rule:
                for offset in range(0, len(body), rule["drip"]):
                    handler.wfile.write(body[offset:offset + rule["drip"]])
                    handler.wfile.flush()
                    entry["sent"] = min(offset + rule["drip"], len(body))
                    time.sleep(rule.get("pause", 0.01))
                return
            handler.wfile.write(body)
            entry["sent"] = len(body)
        except OSError:
            pass


# ---------------------------------------------------------------------------
# The stand-in package index


class PackageIndex:
    """tests/support/package_index/index.py serving a temporary folder on loopback."""

    def __init__(self, folder):
        self.root = Path(folder)
        (self.root / "wheels").mkdir(parents=True, exist_ok=True)
        self.script = SUPPORT / "package_index" / "index.py"
        self.process = subprocess.Popen([sys.executable, "-B", str(self.script), "serve", str(self.root)],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("the stand-in index did not start: " + line)
        self.port = int(line[5:])
        self.simple_url = f"http://127.0.0.1:{self.port}/simple/"

    def add(self, packages):
        spec = self.root / "spec.json"
        spec.write_text(json.dumps(packages), encoding="utf-8")
        subprocess.run([sys.executable, "-B", str(self.script), "build", str(spec), str(self.root)], check=True,
                       timeout=120)

    def downloads(self, name):
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{self.port}/count/{name}", timeout=60) as answer:
            return int(answer.read())

    def stop(self):
        try:
            os.killpg(self.process.pid, 9)
        except OSError:
            pass
        self.process.wait(timeout=60)
        self.process.stdout.close()


# ---------------------------------------------------------------------------
# One set-up's world: served archives and models, definition files, a state folder


class Rig:
    MODEL_SIZES = {"base-unet": 300_000, "text-encoder": 200_000, "vae": 100_000}
    MODEL_PLACES = {"base-unet": ("unet", "tarvo-base.safetensors"), "text-encoder": ("clip", "tarvo-text.safetensors"),
                    "vae": ("vae", "tarvo-vae.safetensors")}

    def __init__(self, module, addon_dir, folder):
        self.module = module
        self.addon_dir = Path(addon_dir)
        self.folder = Path(folder)
        self.state = self.folder / "state"
        self.a = FileServer()
        self.b = FileServer()
        backend = make_backend_tree(self.folder / "src-backend")
        self.backend_tar = tar_bytes(tree_members(backend, "ComfyUI-test"), "gz")
        self.pack_members = tree_members(make_pack_tree(self.folder / "src-pack"), ".")
        self.pack_tar = tar_bytes(self.pack_members)
        self.models = {mid: os.urandom(size) for mid, size in self.MODEL_SIZES.items()}
        self.a.files["/archives/backend.tar.gz"] = self.backend_tar
        self.a.files["/archives/tarvonodes.tar"] = self.pack_tar
        for mid, data in self.models.items():
            self.a.files[f"/models/{mid}"] = data
        self.runtime = {
            "backend": {"name": "ComfyUI", "revision": "test-revision", "url": self.a.url("/archives/backend.tar.gz"),
                        "sha256": sha256(self.backend_tar), "size": len(self.backend_tar)},
            "node_packs": [{"name": "tarvonodes", "url": self.a.url("/archives/tarvonodes.tar"),
                            "sha256": sha256(self.pack_tar), "size": len(self.pack_tar)}],
            "python": {"min": "3.11", "max": "3.12", "executables": [sys.executable],
                       "system_site_packages": True},
            "package_index": "http://127.0.0.1:9/simple/",
            "runtimes": {"cuda": {"packages": []}, "cpu": {"packages": [], "backend_args": ["--cpu"]},
                         "mps": {"packages": []}},
            "profiles": {"base": {"models": ["vae"], "workflow": "assets/base-workflow.json"},
                         "workflow": {"models": ["base-unet", "text-encoder", "vae"], "workflow": "workflow.json"},
                         "all": {"models": ["base-unet", "text-encoder", "vae"], "workflow": "workflow.json"}},
            "required_node_classes": sorted(CORE_CLASSES + PACK_CLASSES),
            "check_module": "nodes",
        }
        self.sources = {"models": [
            {"id": mid, "folder": self.MODEL_PLACES[mid][0], "filename": self.MODEL_PLACES[mid][1],
             "url": self.a.url(f"/models/{mid}"), "sha256": sha256(data), "size": len(data)}
            for mid, data in self.models.items()]}

    def model(self, mid):
        return next(m for m in self.sources["models"] if m["id"] == mid)

    def set_pack(self, data):
        self.pack_tar = data
        self.a.files["/archives/tarvonodes.tar"] = data
        self.runtime["node_packs"][0].update(sha256=sha256(data), size=len(data))

    def target(self, mid):
        folder, filename = self.MODEL_PLACES[mid]
        return self.state / "backend" / "models" / folder / filename

    def partial(self, mid):
        return self.state / "downloads" / (sha256(self.models[mid]) + ".part")

    def installer(self, **options):
        defs = self.folder / "defs"
        defs.mkdir(exist_ok=True)
        (defs / "runtime.json").write_text(json.dumps(self.runtime), encoding="utf-8")
        (defs / "model_sources.json").write_text(json.dumps(self.sources), encoding="utf-8")
        options.setdefault("disk_reserve", 0)
        return self.module.Installer(self.addon_dir, self.state, defs / "runtime.json", defs / "model_sources.json",
                                     **options)

    def finish(self, installer, timeout=180.0):
        """Waits for the set-up to end; returns its last status."""
        wait_for(lambda: installer.status()["state"] not in ("installing", "cancelling"), timeout, "the setup to end")
        installer._thread.join(timeout=60)
        return installer.status()

    def setup(self, runtime="cpu", profile="workflow", options=None, **start):
        installer = self.installer(**(options or {}))
        try:
            installer.start(runtime, profile, **start)
            return installer, self.finish(installer)
        except BaseException:
            installer.close()
            raise

    def stop(self):
        self.a.stop()
        self.b.stop()

"""A stand-in Python package index for the tests, on loopback only.

  index.py build SPEC ROOT   builds the wheels SPEC (a JSON list) describes
                             into ROOT/wheels
  index.py serve ROOT        serves ROOT on 127.0.0.1 at a free port, prints
                             "PORT <n>" and runs until killed

Served: /simple/ and /simple/<project>/ (PEP 503 pages over ROOT/wheels,
read afresh for every request, so wheels built later are offered at once),
/wheels/<file>, /files/<name> (ROOT/files, for other downloads) and
/count/<name> (how many times /files/<name> or /wheels/<name> was fetched;
"simple:<project>" for the project pages of stalled projects).

A project named in ROOT/stall (an empty file per normalised name) is never
answered: its page request is counted and then held open until the server
is killed, so a client of it waits as on a dead index.

A package in SPEC: {"name", "version", "files": {path: text},
"package_dir": [source folder, name inside the wheel] (copied whole),
"requires": [Requires-Dist lines], "extras": [Provides-Extra names]}.
"""
import base64
import hashlib
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import zipfile

COUNTS = {}
COUNT_LOCK = threading.Lock()


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def build_wheel(package, wheels):
    name = package["name"]
    version = package["version"]
    dist = re.sub(r"[-_.]+", "_", name)
    info = f"{dist}-{version}.dist-info"
    entries = {}
    for path, text in package.get("files", {}).items():
        entries[path] = text.encode()
    if "package_dir" in package:
        source, inside = package["package_dir"]
        for folder, _, files in os.walk(source):
            for file in files:
                if file.endswith(".pyc"):
                    continue
                full = os.path.join(folder, file)
                relative = os.path.relpath(full, source)
                with open(full, "rb") as handle:
                    entries[f"{inside}/{relative}"] = handle.read()
    metadata = [f"Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    metadata += [f"Provides-Extra: {extra}" for extra in package.get("extras", [])]
    metadata += [f"Requires-Dist: {line}" for line in package.get("requires", [])]
    entries[f"{info}/METADATA"] = ("\n".join(metadata) + "\n").encode()
    entries[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: stand-in\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [f"{path},{record_hash(data)},{len(data)}" for path, data in entries.items()]
    record.append(f"{info}/RECORD,,")
    entries[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    target = os.path.join(wheels, f"{dist}-{version}-py3-none-any.whl")
    partial = target + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries.items():
            wheel.writestr(path, data)
    os.replace(partial, target)


def wheel_project(file):
    return normalise(file.split("-")[0])


class Handler(http.server.BaseHTTPRequestHandler):
    root = ""

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="text/html"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wheel_files(self):
        folder = os.path.join(self.root, "wheels")
        return sorted(f for f in os.listdir(folder) if f.endswith(".whl")) if os.path.isdir(folder) else []

    def serve_file(self, folder, name):
        path = os.path.join(self.root, folder, name)
        if "/" in name or not os.path.isfile(path):
            return self.answer(404, b"not found", "text/plain")
        with COUNT_LOCK:
            COUNTS[name] = COUNTS.get(name, 0) + 1
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as handle:
            while True:
                block = handle.read(1 << 20)
                if not block:
                    break
                self.wfile.write(block)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        if parts == ["simple"]:
            projects = sorted({wheel_project(f) for f in self.wheel_files()})
            links = "".join(f'<a href="/simple/{p}/">{p}</a>\n' for p in projects)
            return self.answer(200, f"<!DOCTYPE html><html><body>\n{links}</body></html>".encode())
        if len(parts) == 2 and parts[0] == "simple":
            project = normalise(parts[1])
            if os.path.exists(os.path.join(self.root, "stall", project)):
                with COUNT_LOCK:
                    COUNTS["simple:" + project] = COUNTS.get("simple:" + project, 0) + 1
                threading.Event().wait()
                return
            files = [f for f in self.wheel_files() if wheel_project(f) == project]
            if not files:
                return self.answer(404, b"not found", "text/plain")
            links = ""
            for file in files:
                with open(os.path.join(self.root, "wheels", file), "rb") as handle:
                    digest = hashlib.sha256(handle.read()).hexdigest()
                links += f'<a href="/wheels/{file}#sha256={digest}">{file}</a>\n'
            return self.answer(200, f"<!DOCTYPE html><html><body>\n{links}</body></html>".encode())
        if len(parts) == 2 and parts[0] in ("wheels", "files"):
            return self.serve_file(parts[0], parts[1])
        if len(parts) == 2 and parts[0] == "count":
            with COUNT_LOCK:
                count = COUNTS.get(parts[1], 0)
            return self.answer(200, str(count).encode(), "text/plain")
        return self.answer(404, b"not found", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "build":
        with open(sys.argv[2]) as handle:
            packages = json.load(handle)
        wheels = os.path.join(sys.argv[3], "wheels")
        os.makedirs(wheels, exist_ok=True)
        for package in packages:
            build_wheel(package, wheels)
        return
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        Handler.root = sys.argv[2]
        server = Server(("127.0.0.1", 0), Handler)
        print(f"PORT {server.server_address[1]}", flush=True)
        server.serve_forever()
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()

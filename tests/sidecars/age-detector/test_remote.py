"""Remote mode: the image fetch, its limits, and addresses that would lead back to this machine."""

from __future__ import annotations

import http.server
import ipaddress
import os
import socket
import ssl
import subprocess
import threading

import cv2
import numpy as np
import pytest

import app as sidecar
from conftest import draw_image

CAP = 52428800


def png_of(path, size=None, **kwargs):
    data = open(draw_image(path, **kwargs), "rb").read()
    if size is not None:
        data += b"\0" * (size - len(data))  # decoders stop at the image's end
    return data


class Server:
    """A loopback HTTP server answering from a route table; it records the requests it saw."""

    def __init__(self, routes, tls=None):
        self.routes = routes
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.seen.append((self.path, dict(self.headers)))
                route = outer.routes.get(self.path)
                if route is None:
                    self.send_error(404)
                    return
                status, headers, body = route
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.handle_error = lambda request, address: None  # refused handshakes are expected
        if tls is not None:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    made = []

    def make(routes, tls=None):
        made.append(Server(routes, tls))
        return made[-1]

    yield make
    for s in made:
        s.close()


@pytest.fixture
def allow_127_0_0_1(monkeypatch):
    """Lets the fetch reach the test server's own address (127.0.0.1) and nothing else on loopback."""
    real = sidecar.address_allowed
    monkeypatch.setattr(sidecar, "address_allowed",
                        lambda address: address == ipaddress.ip_address("127.0.0.1") or real(address))


NOT_ALLOWED = {"detail": "Failed to fetch image: address is not allowed"}


@pytest.mark.parametrize("address, allowed", [
    ("127.0.0.1", False), ("127.255.0.9", False), ("::1", False), ("169.254.169.254", False),
    ("fe80::1", False), ("0.0.0.0", False), ("::", False), ("224.0.0.251", False), ("ff02::fb", False),
    ("::ffff:127.0.0.1", False), ("::ffff:169.254.169.254", False), ("2002:7f00:1::", False), ("::127.0.0.1", False),
    ("10.0.0.5", True), ("192.168.1.20", True), ("172.16.0.1", True), ("8.8.8.8", True),
    ("2001:db8::1", True), ("::ffff:192.168.1.20", True), ("fd00::1", True),
])
def test_address_table(address, allowed):
    assert sidecar.address_allowed(ipaddress.ip_address(address)) is allowed


@pytest.mark.parametrize("url", ["http://127.0.0.1:9/api", "http://[::1]/", "http://169.254.169.254/",
                                 "http://localhost:9/x", "http://[::ffff:127.0.0.1]:9/", "http://0.0.0.0:9/",
                                 "https://127.0.0.1/x.png"])
def test_addresses_of_this_machine_are_refused(rig, client, url):
    answer = client.post("/detect", json={"url": url})
    assert (answer.status_code, answer.json()) == (502, NOT_ALLOWED)


def test_a_name_with_any_refused_address_is_refused_before_connecting(rig, client, monkeypatch):
    def resolve(host, port, *args, **kwargs):
        assert host == "mixed.test"
        return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("192.0.2.7", port)),
                (socket.AF_INET, socket.SOCK_STREAM, 6, "", ("127.0.0.1", port))]

    monkeypatch.setattr(socket, "getaddrinfo", resolve)
    monkeypatch.setattr(socket.socket, "connect", lambda *a: pytest.fail("connected"))
    answer = client.post("/detect", json={"url": "http://mixed.test/x.png"})
    assert (answer.status_code, answer.json()) == (502, NOT_ALLOWED)


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://example.com/x.png", "gopher://x/"])
def test_other_schemes_are_refused(rig, client, url):
    answer = client.post("/detect", json={"url": url})
    assert (answer.status_code, answer.json()) == (502, {"detail": "Failed to fetch image: unsupported URL scheme"})


def test_a_download_is_detected_and_its_temporary_file_removed(rig, client, server, allow_127_0_0_1,
                                                               tmp_path, monkeypatch):
    rig.place_pack()
    image = png_of(tmp_path / "a.png", faces=[(0, 390, 200, 200, 34), (700, 10, 80, 80, 8)])
    srv = server({"/a.png": (200, {"Content-Type": "image/png"}, image)})
    temp_dir = tmp_path / "tmp"
    temp_dir.mkdir()
    monkeypatch.setattr(sidecar.tempfile, "tempdir", str(temp_dir))
    answer = client.post("/detect", json={"url": f"{srv.base}/a.png", "file_path": "/nonexistent.png"})
    assert answer.status_code == 200, answer.text
    assert answer.json()["detected_ages"] == "34,8"
    assert os.listdir(temp_dir) == []
    assert srv.seen[0][1]["User-Agent"] == "age-detector/1.0"


def test_a_downloaded_file_that_is_no_image(rig, client, server, allow_127_0_0_1, tmp_path, monkeypatch):
    rig.place_pack()
    srv = server({"/x": (200, {}, b"plain text, no image")})
    monkeypatch.setattr(sidecar.tempfile, "tempdir", str(tmp_path))
    answer = client.post("/detect", json={"url": f"{srv.base}/x"})
    assert answer.status_code == 404
    detail = answer.json()["detail"]
    assert detail.startswith(f"Failed to load image: {tmp_path}") and detail.endswith(".img")
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".img")]


def test_the_size_cap(rig, client, server, allow_127_0_0_1, tmp_path):
    rig.place_pack()
    exact = png_of(tmp_path / "e.png", size=CAP, width=64, height=48, faces=[(10, 10, 20, 20, 40)])
    srv = server({"/exact": (200, {}, exact), "/over": (200, {}, exact + b"\0"), "/empty": (200, {}, b"")})
    answer = client.post("/detect", json={"url": f"{srv.base}/exact"})
    assert answer.status_code == 200 and answer.json()["detected_ages"] == "40"
    answer = client.post("/detect", json={"url": f"{srv.base}/over"})
    assert (answer.status_code, answer.json()) == (413, {"detail": "Image exceeds size cap"})
    answer = client.post("/detect", json={"url": f"{srv.base}/empty"})
    assert (answer.status_code, answer.json()) == (502, {"detail": "Empty image response"})


def test_a_refused_connection_and_an_error_status(rig, client, server, allow_127_0_0_1):
    idle = socket.socket()
    idle.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    try:
        answer = client.post("/detect", json={"url": f"http://127.0.0.1:{idle.getsockname()[1]}/x.png"})
    finally:
        idle.close()
    assert answer.status_code == 502
    assert answer.json()["detail"].startswith("Failed to fetch image: ")
    assert "refused" in answer.json()["detail"].lower()
    srv = server({})
    answer = client.post("/detect", json={"url": f"{srv.base}/missing.png"})
    assert (answer.status_code, answer.json()) == (502, {"detail": "Failed to fetch image: HTTP 404 Not Found"})


def test_the_connection_goes_to_the_checked_address_with_the_name_as_host(rig, client, server,
                                                                          allow_127_0_0_1, tmp_path, monkeypatch):
    rig.place_pack()
    srv = server({"/a.png": (200, {}, png_of(tmp_path / "a.png"))})
    real = socket.getaddrinfo
    asked = []

    def resolve(host, port, *args, **kwargs):
        asked.append(host)
        return real("127.0.0.1" if host == "images.test" else host, port, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", resolve)
    answer = client.post("/detect", json={"url": f"http://images.test:{srv.port}/a.png"})
    assert answer.status_code == 200, answer.text
    assert asked == ["images.test"]
    assert srv.seen[0][1]["Host"] == f"images.test:{srv.port}"


@pytest.mark.parametrize("target", ["http://127.0.0.2:{port}/a.png", "http://[::1]:{port}/a.png",
                                    "http://169.254.169.254/latest/meta-data/", "file:///etc/passwd"])
def test_each_redirect_is_checked(rig, client, server, allow_127_0_0_1, tmp_path, target):
    rig.place_pack()
    srv = server({"/a.png": (200, {}, png_of(tmp_path / "a.png"))})
    srv.routes["/go"] = (302, {"Location": target.format(port=srv.port)}, b"")
    answer = client.post("/detect", json={"url": f"{srv.base}/go"})
    assert answer.status_code == 502
    expected = "unsupported URL scheme" if target.startswith("file:") else "address is not allowed"
    assert answer.json() == {"detail": f"Failed to fetch image: {expected}"}
    assert [path for path, _ in srv.seen] == ["/go"]


def test_at_most_five_redirects(rig, client, server, allow_127_0_0_1, tmp_path):
    rig.place_pack()
    routes = {"/hop0": (200, {}, png_of(tmp_path / "a.png", faces=[(10, 10, 60, 60, 30)]))}
    for n in range(1, 7):
        routes[f"/hop{n}"] = (301 if n % 2 else 307, {"Location": f"/hop{n - 1}"}, b"")
    srv = server(routes)
    answer = client.post("/detect", json={"url": f"{srv.base}/hop5"})
    assert answer.status_code == 200 and answer.json()["detected_ages"] == "30"
    answer = client.post("/detect", json={"url": f"{srv.base}/hop6"})
    assert (answer.status_code, answer.json()) == (502, {"detail": "Failed to fetch image: more than 5 redirects"})


def test_https_checks_the_certificate_against_the_name_and_sends_it_as_sni(rig, client, server, allow_127_0_0_1,
                                                                          tmp_path, monkeypatch):
    rig.place_pack()
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=images.test", "-addext", "subjectAltName=DNS:images.test", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    names = []
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    tls.sni_callback = lambda sock, name, context: names.append(name)
    srv = server({"/a.png": (200, {}, png_of(tmp_path / "a.png", faces=[(10, 10, 60, 60, 45)]))}, tls)
    real_resolve = socket.getaddrinfo
    monkeypatch.setattr(socket, "getaddrinfo", lambda host, port, *a, **k: real_resolve(
        "127.0.0.1" if host == "images.test" else host, port, *a, **k))
    url = f"https://images.test:{srv.port}/a.png"

    answer = client.post("/detect", json={"url": url})
    assert answer.status_code == 502 and "CERTIFICATE_VERIFY_FAILED" in answer.json()["detail"]

    real_context = ssl.create_default_context
    monkeypatch.setattr(sidecar.ssl, "create_default_context", lambda: real_context(cafile=str(cert)))
    answer = client.post("/detect", json={"url": url})
    assert answer.status_code == 200, answer.text
    assert answer.json()["detected_ages"] == "45"
    assert names[-1] == "images.test"
    assert srv.seen[-1][1]["Host"] == f"images.test:{srv.port}"

    # The same server by its address: the certificate does not name it.
    answer = client.post("/detect", json={"url": f"https://127.0.0.1:{srv.port}/a.png"})
    assert answer.status_code == 502 and "Failed to fetch image: " in answer.json()["detail"]
    assert len(srv.seen) == 1


def test_a_failure_after_the_download_is_logged_with_the_address(rig, client, server, allow_127_0_0_1,
                                                                 tmp_path, monkeypatch, caplog):
    srv = server({"/a.png": (200, {}, png_of(tmp_path / "a.png"))})

    def explode(path):
        raise RuntimeError("detector crashed")

    monkeypatch.setattr(sidecar, "detect_ages", explode)
    answer = client.post("/detect", json={"url": f"{srv.base}/a.png"})
    assert (answer.status_code, answer.json()) == (500, {"detail": "detector crashed"})
    assert f"Detection failed for url {srv.base}/a.png: detector crashed" in caplog.messages

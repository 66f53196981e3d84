"""Age Detector sidecar: finds the faces in one image and estimates each face's age and gender.

Three optional models form a cascade: a face detector (InsightFace's buffalo_l pack on the CPU, else OpenCV's
Haar cascade), a person detector (YOLO, yolov8n.pt) whose boxes give MiVOLO a body crop, and MiVOLO v2 for the
age and gender. Models load once, on the first detection.

Nothing downloaded runs unless this build pinned it: MiVOLO only at a pinned repository revision, yolov8n.pt
only when its SHA-256 equals the pin, InsightFace's pack only from pinned files (or as placed by hand in
<QUILLMARSH_DATA_DIR>/models/insightface/buffalo_l/). Without QUILLMARSH_DATA_DIR the add-on folder stands in
for the data folder.

Remote mode (a `url` in the request) fetches the image itself; the address may not lead back to this machine.
"""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import http.client
import ipaddress
import json
import logging
import os
import re
import socket
import ssl
import sys
import tempfile
import time
from typing import Any, List, Optional, Sequence, Tuple
from urllib.parse import urljoin, urlsplit
import urllib.request

import cv2
import numpy as np
from fastapi import FastAPI
from fastapi.responses import JSONResponse
from pydantic import BaseModel

_BUILD_PINS_JSON = "{}"  # quillmarsh:build-pins
BUILD_PINS = json.loads(_BUILD_PINS_JSON)

LOG_FORMAT = "%(asctime)s [%(name)s] %(message)s"
logger = logging.getLogger("age-detector")
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter(LOG_FORMAT))
    logger.addHandler(_handler)
logger.setLevel(logging.INFO)

SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN"
SIDECAR_TOKEN_HEADER = b"x-quillmarsh-sidecar-token"
SCAN_SECRET_ENV = "AGE_SCAN_SECRET"
SCAN_SECRET_HEADER = b"x-scan-secret"

MAX_IMAGE_BYTES = 52428800
FETCH_TIMEOUT_SECONDS = 30.0
MAX_REDIRECTS = 5
USER_AGENT = "age-detector/1.0"

# The folder the platform writes app.py into and starts it from; yolov8n.pt lives here.
ADDON_DIR = os.path.dirname(os.path.abspath(__file__))
YOLO_WEIGHTS_NAME = "yolov8n.pt"
INSIGHTFACE_PACK = "buffalo_l"

_HEX40 = re.compile(r"^[0-9a-fA-F]{40}$")
_HEX64 = re.compile(r"^[0-9a-fA-F]{64}$")
_DOWNLOAD_CHUNK = 1 << 20


class DetectionError(Exception):
    """A failure with its own HTTP status and detail text."""

    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status = status
        self.detail = detail


class ModelUnavailable(Exception):
    pass


# ---- model state, loaded once per process ----

class ModelState:
    def __init__(self) -> None:
        self.face_detector: Any = None
        self.face_kind: Optional[str] = None  # "insightface", "opencv" or None
        self.person_detector: Any = None
        self.mivolo_model: Any = None
        self.mivolo_processor: Any = None
        self.mivolo_device: Optional[str] = None
        self.mivolo_dtype: Any = None
        self.loaded = False


models = ModelState()


def data_dir() -> str:
    return os.environ.get("QUILLMARSH_DATA_DIR") or ADDON_DIR


def insightface_pack_dir() -> str:
    return os.path.join(data_dir(), "models", "insightface", INSIGHTFACE_PACK)


def _sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(_DOWNLOAD_CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _valid_file_pin(pin: Any) -> bool:
    return (isinstance(pin, dict) and isinstance(pin.get("size"), int) and not isinstance(pin.get("size"), bool)
            and pin["size"] >= 0 and isinstance(pin.get("sha256"), str) and bool(_HEX64.match(pin["sha256"])))


def _valid_http_url(url: Any) -> bool:
    return isinstance(url, str) and urlsplit(url).scheme.lower() in ("http", "https")


def _fetch_to_temp(url: str, folder: str, name: str, size: int, sha256: str) -> str:
    """Streams a pinned file to a temporary name in `folder` and returns that name once size and digest match.

    The temporary file is removed when anything is wrong, so a broken download never looks like a model.
    """
    handle = tempfile.NamedTemporaryFile(dir=folder, prefix=f".{name}.", suffix=".download", delete=False)
    try:
        digest = hashlib.sha256()
        written = 0
        request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
        with handle, urllib.request.urlopen(request, timeout=FETCH_TIMEOUT_SECONDS) as response:
            while True:
                chunk = response.read(_DOWNLOAD_CHUNK)
                if not chunk:
                    break
                written += len(chunk)
                if written > size:
                    raise ModelUnavailable(f"{name}: download is larger than its pinned size {size}")
                digest.update(chunk)
                handle.write(chunk)
        if written != size:
            raise ModelUnavailable(f"{name}: downloaded {written} bytes, pinned size is {size}")
        if digest.hexdigest() != sha256.lower():
            raise ModelUnavailable(f"{name}: SHA-256 does not match its pin")
        return handle.name
    except BaseException:
        try:
            os.unlink(handle.name)
        except OSError:
            pass
        raise


def yolo_weights_path() -> str:
    """yolov8n.pt from the add-on folder, fetched from its pin when missing; a pickle runs only when pinned."""
    pin = BUILD_PINS.get("yolo")
    if not (_valid_file_pin(pin) and _valid_http_url(pin.get("url"))):
        raise ModelUnavailable("no pinned weights")
    path = os.path.join(ADDON_DIR, YOLO_WEIGHTS_NAME)
    if os.path.isfile(path):
        if _sha256_of(path) == pin["sha256"].lower():
            return path
        logger.warning("%s does not match its pinned SHA-256; fetching the pinned file", YOLO_WEIGHTS_NAME)
    temp = _fetch_to_temp(pin["url"], ADDON_DIR, YOLO_WEIGHTS_NAME, pin["size"], pin["sha256"])
    os.replace(temp, path)
    logger.info("Fetched %s (%d bytes)", YOLO_WEIGHTS_NAME, pin["size"])
    return path


def _pack_has_models(folder: str) -> bool:
    try:
        return any(name.endswith(".onnx") for name in os.listdir(folder))
    except OSError:
        return False


def ensure_insightface_pack() -> str:
    """The buffalo_l folder: as placed by hand, or completed from the pinned files, all checked before any rename."""
    folder = insightface_pack_dir()
    pin = BUILD_PINS.get("insightface")
    files = pin.get("files") if isinstance(pin, dict) else None
    pinned = (isinstance(pin, dict) and _valid_http_url(pin.get("url_base")) and isinstance(files, dict)
              and bool(files) and all(isinstance(name, str) and name and "/" not in name and name not in (".", "..")
                                      and _valid_file_pin(entry) for name, entry in files.items()))
    missing = [name for name in files if not os.path.isfile(os.path.join(folder, name))] if pinned else []
    if _pack_has_models(folder) and not missing:
        return folder
    if not pinned:
        raise ModelUnavailable("no pinned model pack")
    os.makedirs(folder, exist_ok=True)
    base = pin["url_base"].rstrip("/")
    staged: List[Tuple[str, str]] = []
    try:
        for name in missing:
            entry = files[name]
            staged.append((_fetch_to_temp(f"{base}/{name}", folder, name, entry["size"], entry["sha256"]), name))
    except BaseException:
        for temp, _ in staged:
            try:
                os.unlink(temp)
            except OSError:
                pass
        raise
    for temp, name in staged:
        os.replace(temp, os.path.join(folder, name))
    logger.info("Fetched InsightFace model pack %s (%d files)", INSIGHTFACE_PACK, len(staged))
    return folder


def mivolo_pin() -> Tuple[str, str]:
    pin = BUILD_PINS.get("mivolo")
    if isinstance(pin, dict):
        repo_id, revision = pin.get("repo_id"), pin.get("revision")
        if isinstance(repo_id, str) and repo_id.strip() and isinstance(revision, str) and _HEX40.match(revision):
            return repo_id.strip(), revision.lower()
    raise ModelUnavailable("no pinned model revision")


def _cascade_path() -> str:
    data = getattr(cv2, "data", None)
    folder = getattr(data, "haarcascades", None) or "/usr/share/opencv4/haarcascades/"
    return os.path.join(folder, "haarcascade_frontalface_default.xml")


def _load_face_detector() -> None:
    try:
        folder = ensure_insightface_pack()
        from insightface.app import FaceAnalysis

        # The library looks in <root>/models/<name>; naming the pack by its path under models/ keeps it in
        # <data>/models/insightface/buffalo_l and, with the folder present, the library never downloads.
        analysis = FaceAnalysis(name=os.path.join("insightface", INSIGHTFACE_PACK), root=data_dir(),
                                providers=["CPUExecutionProvider"])
        analysis.prepare(ctx_id=-1, det_size=(640, 640))
        models.face_detector, models.face_kind = analysis, "insightface"
        logger.info("InsightFace face detector loaded (CPU)")
        return
    except ModelUnavailable as exc:
        if str(exc) == "no pinned model pack":
            logger.warning("InsightFace not available: %s", exc)
        else:
            logger.warning("InsightFace not available (%s), trying OpenCV", exc)
    except Exception as exc:  # noqa: BLE001 - any failure of an optional model leaves it absent
        logger.warning("InsightFace not available (%s), trying OpenCV", exc)
    try:
        path = _cascade_path()
        if not os.path.isfile(path):
            raise FileNotFoundError(f"cascade file not found: {path}")
        cascade = cv2.CascadeClassifier(path)
        if cascade.empty():
            raise RuntimeError(f"cascade could not be loaded: {path}")
        models.face_detector, models.face_kind = cascade, "opencv"
        logger.info("OpenCV Haar Cascade face detector loaded")
    except Exception as exc:  # noqa: BLE001
        logger.error("No face detector available: %s", exc)


def _load_person_detector() -> None:
    try:
        path = yolo_weights_path()
        from ultralytics import YOLO

        models.person_detector = YOLO(path)
        logger.info("YOLO body detector loaded")
    except Exception as exc:  # noqa: BLE001
        logger.warning("YOLO not available: %s", exc)


def _load_mivolo() -> None:
    try:
        repo_id, revision = mivolo_pin()
        extra = {}
        packages = os.environ.get("QUILLMARSH_PACKAGES_DIR")
        if packages:
            # Set before transformers is imported: it reads its cache location once, at import.
            cache = os.path.join(packages, "huggingface")
            os.environ["HF_HOME"] = cache
            os.environ["TRANSFORMERS_CACHE"] = cache
            if cache not in sys.path:
                sys.path.insert(0, cache)
            extra["cache_dir"] = cache
        import torch
        from transformers import AutoImageProcessor, AutoModelForImageClassification

        device = "cuda" if torch.cuda.is_available() else "cpu"
        dtype = torch.float16 if device == "cuda" else torch.float32
        logger.info("Loading MiVOLO v2 on %s...", device)
        model = AutoModelForImageClassification.from_pretrained(
            repo_id, revision=revision, trust_remote_code=True, torch_dtype=dtype, **extra)
        processor = AutoImageProcessor.from_pretrained(repo_id, revision=revision, trust_remote_code=True, **extra)
        model = model.to(device)
        model.eval()
        models.mivolo_model, models.mivolo_processor = model, processor
        models.mivolo_device, models.mivolo_dtype = device, dtype
        logger.info("MiVOLO v2 loaded successfully")
    except Exception as exc:  # noqa: BLE001
        logger.error("MiVOLO not available: %s", exc)


def load_models() -> None:
    if models.loaded:
        return
    _load_face_detector()
    _load_person_detector()
    _load_mivolo()
    models.loaded = True


# ---- detection ----

def age_bracket(age: int) -> str:
    if age < 13:
        return "child"
    if age < 18:
        return "teen"
    for limit, name in ((30, "20s"), (40, "30s"), (50, "40s"), (60, "50s"), (70, "60s")):
        if age < limit:
            return name
    return "elderly"


def pad_box(box: Sequence[int], width: int, height: int) -> Tuple[int, int, int, int]:
    x1, y1, x2, y2 = box
    pad_x, pad_y = int((x2 - x1) * 0.1), int((y2 - y1) * 0.1)
    return max(0, x1 - pad_x), max(0, y1 - pad_y), min(width, x2 + pad_x), min(height, y2 + pad_y)


def match_person(face: Sequence[int], persons: Sequence[Sequence[int]]) -> Optional[Tuple[int, int, int, int]]:
    """The person box the face most plausibly belongs to: the face sits in its top 40 % and is much smaller."""
    x1, y1, x2, y2 = face
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    face_area = (x2 - x1) * (y2 - y1)
    best, best_score = None, -1.0
    for person in persons:
        px1, py1, px2, py2 = person
        if not (px1 <= cx <= px2 and py1 <= cy <= py1 + 0.4 * (py2 - py1)):
            continue
        ratio = (px2 - px1) * (py2 - py1) / face_area if face_area > 0 else 0
        if not 3 < ratio < 100:
            continue
        score = min(ratio, 50) / 50
        if score > best_score:
            best, best_score = tuple(person), score
    return best


def _find_persons(image: np.ndarray) -> List[Tuple[int, int, int, int]]:
    if models.person_detector is None:
        return []
    persons = []
    try:
        for result in models.person_detector(image, verbose=False):
            boxes = result.boxes
            if boxes is None:
                continue
            for cls, corners in zip(boxes.cls.tolist(), boxes.xyxy.tolist()):
                if int(cls) == 0:
                    persons.append(tuple(int(v) for v in corners))
    except Exception as exc:  # noqa: BLE001
        logger.warning("YOLO detection failed: %s", exc)
        return []
    return persons


def _find_faces(image: np.ndarray) -> List[Tuple[Tuple[int, int, int, int], float, Any]]:
    if models.face_kind == "insightface":
        return [(tuple(int(v) for v in face.bbox[:4]), float(face.det_score), face)
                for face in models.face_detector.get(image)]
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    height, width = image.shape[:2]
    side = max(50, min(height, width) // 15)
    found = models.face_detector.detectMultiScale(gray, scaleFactor=1.1, minNeighbors=8, minSize=(side, side))
    return [((int(x), int(y), int(x + w), int(y + h)), 0.9, None) for (x, y, w, h) in found]


def _mivolo_estimate(face_crop: np.ndarray, body_crop: Optional[np.ndarray]) -> Tuple[int, str]:
    import torch

    processor, model = models.mivolo_processor, models.mivolo_model
    faces_input = processor(images=[cv2.cvtColor(face_crop, cv2.COLOR_BGR2RGB)])["pixel_values"]
    faces_input = faces_input.to(dtype=models.mivolo_dtype, device=models.mivolo_device)
    if body_crop is not None:
        body_input = processor(images=[cv2.cvtColor(body_crop, cv2.COLOR_BGR2RGB)])["pixel_values"]
        body_input = body_input.to(dtype=models.mivolo_dtype, device=models.mivolo_device)
    else:
        body_input = torch.zeros_like(faces_input)
    with torch.no_grad():
        output = model(faces_input=faces_input, body_input=body_input)
    age = round(float(output.age_output[0].item()))
    gender = "M" if int(output.gender_class_idx[0].item()) == 1 else "F"
    return age, gender


def _own_estimate(face: Any) -> Optional[Tuple[int, str]]:
    if face is None or getattr(face, "age", None) is None:
        return None
    return int(face.age), ("M" if getattr(face, "gender", None) == 1 else "F")


def empty_result() -> dict:
    return {"num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}


def detect_ages(image_path: str) -> dict:
    load_models()
    if models.face_kind is None:
        raise DetectionError(503, "No face detector available")
    if models.face_kind == "opencv" and models.mivolo_model is None:
        raise DetectionError(503, "MiVOLO required for age estimation with OpenCV detector")
    image = cv2.imread(image_path, cv2.IMREAD_COLOR)
    if image is None:
        raise DetectionError(404, f"Failed to load image: {image_path}")
    height, width = image.shape[:2]
    persons = _find_persons(image)
    faces = _find_faces(image)
    if not faces:
        return empty_result()
    records = []
    for box, confidence, face in faces:
        padded = pad_box(box, width, height)
        face_crop = image[padded[1]:padded[3], padded[0]:padded[2]]
        if face_crop.size == 0:
            continue
        body_crop = None
        person = match_person(box, persons)
        if person is not None:
            px1, py1, px2, py2 = person
            crop = image[max(0, py1):max(0, py2), max(0, px1):max(0, px2)]
            body_crop = crop if crop.size else None
        estimate = None
        if models.mivolo_model is not None:
            try:
                estimate = _mivolo_estimate(face_crop, body_crop)
            except Exception as exc:  # noqa: BLE001
                logger.warning("MiVOLO failed: %s", exc)
                estimate = _own_estimate(face)
        else:
            estimate = _own_estimate(face)
        if estimate is None:
            continue
        age, gender = estimate
        records.append({"age": age, "gender": gender, "confidence": round(confidence, 3),
                        "bbox": list(padded), "age_bracket": age_bracket(age)})
    records.sort(key=lambda r: (r["bbox"][2] - r["bbox"][0]) * (r["bbox"][3] - r["bbox"][1]), reverse=True)
    ages = [r["age"] for r in records]
    return {"num_faces": len(records), "faces": records, "min_age": min(ages) if ages else None,
            "max_age": max(ages) if ages else None, "detected_ages": ",".join(str(a) for a in ages)}


# ---- remote images: the address may not lead back to this machine ----

class FetchError(Exception):
    pass


def address_allowed(address: ipaddress._BaseAddress) -> bool:
    """False for loopback, link-local, unspecified and multicast addresses, IPv4 inside IPv6 included."""
    candidates = [address]
    if isinstance(address, ipaddress.IPv6Address):
        for embedded in (address.ipv4_mapped, address.sixtofour):
            if embedded is not None:
                candidates.append(embedded)
        if int(address) >> 32 == 0:  # the old IPv4-compatible form ::a.b.c.d
            candidates.append(ipaddress.IPv4Address(int(address) & 0xFFFFFFFF))
    return not any(a.is_loopback or a.is_link_local or a.is_unspecified or a.is_multicast for a in candidates)


def resolve_checked(host: str, port: int) -> List[Tuple[int, Any]]:
    """Every address the host resolves to, all of them allowed, as (family, sockaddr) to connect to."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror as exc:
        raise FetchError(str(exc)) from exc
    if not infos:
        raise FetchError(f"no address for {host}")
    targets = []
    for family, _, _, _, sockaddr in infos:
        try:
            address = ipaddress.ip_address(str(sockaddr[0]).split("%", 1)[0])
        except ValueError as exc:
            raise FetchError("address is not allowed") from exc
        if not address_allowed(address):
            raise FetchError("address is not allowed")
        targets.append((family, sockaddr))
    return targets


def _connect_checked(targets: List[Tuple[int, Any]], timeout: float) -> socket.socket:
    last: Optional[BaseException] = None
    for family, sockaddr in targets:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect(sockaddr)
            return sock
        except OSError as exc:
            sock.close()
            last = exc
    raise last if last is not None else FetchError("no address to connect to")


class _CheckedHTTPConnection(http.client.HTTPConnection):
    """Connects to the already checked addresses only; the Host header keeps the name."""

    def __init__(self, host: str, port: int, targets, timeout: float):
        super().__init__(host, port, timeout=timeout)
        self._targets = targets

    def connect(self) -> None:
        self.sock = _connect_checked(self._targets, self.timeout)


class _CheckedHTTPSConnection(http.client.HTTPSConnection):
    def __init__(self, host: str, port: int, targets, timeout: float):
        self._tls = ssl.create_default_context()
        super().__init__(host, port, timeout=timeout, context=self._tls)
        self._targets = targets

    def connect(self) -> None:
        sock = _connect_checked(self._targets, self.timeout)
        try:
            # SNI and the certificate check use the name, never the address.
            self.sock = self._tls.wrap_socket(sock, server_hostname=self.host)
        except BaseException:
            sock.close()
            raise


def fetch_image(url: str) -> bytes:
    """GET of a remote image, at most MAX_IMAGE_BYTES + 1 bytes read, redirects followed and checked."""
    deadline = time.monotonic() + FETCH_TIMEOUT_SECONDS
    current = url
    for _ in range(MAX_REDIRECTS + 1):
        parts = urlsplit(current)
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https"):
            raise FetchError("unsupported URL scheme")
        host = parts.hostname
        try:
            port = parts.port or (443 if scheme == "https" else 80)
        except ValueError as exc:
            raise FetchError(str(exc)) from exc
        if not host:
            raise FetchError("URL has no host")
        targets = resolve_checked(host, port)
        remaining = max(0.1, deadline - time.monotonic())
        cls = _CheckedHTTPSConnection if scheme == "https" else _CheckedHTTPConnection
        connection = cls(host, port, targets, remaining)
        try:
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            connection.request("GET", target, headers={"User-Agent": USER_AGENT, "Accept": "*/*"})
            response = connection.getresponse()
            if response.status in (301, 302, 303, 307, 308):
                location = response.getheader("Location")
                if not location:
                    raise FetchError(f"redirect {response.status} without a location")
                current = urljoin(current, location)
                continue
            if not 200 <= response.status < 300:
                raise FetchError(f"HTTP {response.status} {response.reason}".strip())
            chunks, total = [], 0
            while total <= MAX_IMAGE_BYTES:
                if time.monotonic() > deadline:
                    raise FetchError("timed out")
                chunk = response.read(min(_DOWNLOAD_CHUNK, MAX_IMAGE_BYTES + 1 - total))
                if not chunk:
                    break
                chunks.append(chunk)
                total += len(chunk)
            return b"".join(chunks)
        finally:
            connection.close()
    raise FetchError(f"more than {MAX_REDIRECTS} redirects")


# ---- the web application ----

class DetectRequest(BaseModel):
    file_path: Optional[str] = None
    url: Optional[str] = None


class SidecarTokenMiddleware:
    """When the platform set a sidecar secret, every request but GET /health must carry it."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        token = os.environ.get(SIDECAR_TOKEN_ENV)
        if token and scope["type"] in ("http", "websocket") \
                and not (scope["type"] == "http" and scope.get("method") == "GET" and scope.get("path") == "/health"):
            if not hmac.compare_digest(_header(scope, SIDECAR_TOKEN_HEADER), token.encode("utf-8")):
                if scope["type"] == "http":
                    await JSONResponse({"detail": "Invalid sidecar token"}, status_code=403)(scope, receive, send)
                else:
                    # A close before the accept makes the server answer the handshake with 403.
                    message = await receive()
                    if message.get("type") == "websocket.connect":
                        await send({"type": "websocket.close", "code": 1008})
                return
        await self.app(scope, receive, send)


class ScanSecretMiddleware:
    """A remote server's callers must know the scan secret; checked before the body is read or validated."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        secret = os.environ.get(SCAN_SECRET_ENV)
        if secret and scope["type"] == "http" and scope.get("path") == "/detect":
            if not hmac.compare_digest(_header(scope, SCAN_SECRET_HEADER), secret.encode("utf-8")):
                await JSONResponse({"detail": "Invalid scan secret"}, status_code=401)(scope, receive, send)
                return
        await self.app(scope, receive, send)


def _header(scope, wanted: bytes) -> bytes:
    for name, value in scope.get("headers") or []:
        if name.lower() == wanted:
            return value
    return b""


app = FastAPI(title="Age Detector Sidecar")
app.add_middleware(ScanSecretMiddleware)
app.add_middleware(SidecarTokenMiddleware)


@app.get("/health")
async def health():
    return {"status": "ok", "backends": {
        "insightface": models.loaded and models.face_kind == "insightface",
        "mivolo": models.loaded and models.mivolo_model is not None,
        "opencv": models.loaded and models.face_kind == "opencv",
    }}


def _error(status: int, detail: str) -> JSONResponse:
    return JSONResponse({"detail": detail}, status_code=status)


@app.post("/detect")
async def detect(payload: DetectRequest):
    url = payload.url or ""
    file_path = payload.file_path or ""
    if url:
        try:
            # Only the download waits off the loop; the detection itself runs one at a time on it.
            data = await asyncio.get_running_loop().run_in_executor(None, fetch_image, url)
        except Exception as exc:  # noqa: BLE001
            return _error(502, f"Failed to fetch image: {exc}")
        if len(data) > MAX_IMAGE_BYTES:
            return _error(413, "Image exceeds size cap")
        if not data:
            return _error(502, "Empty image response")
        handle = tempfile.NamedTemporaryFile(suffix=".img", delete=False)
        try:
            with handle:
                handle.write(data)
            return detect_ages(handle.name)
        except DetectionError as exc:
            return _error(exc.status, exc.detail)
        except Exception as exc:  # noqa: BLE001
            logger.exception("Detection failed for url %s: %s", url, exc)
            return _error(500, str(exc))
        finally:
            try:
                os.unlink(handle.name)
            except OSError:
                pass
    if not file_path:
        return _error(422, "file_path or url required")
    if not os.path.exists(file_path):
        return _error(404, "Image file not found")
    try:
        return detect_ages(file_path)
    except DetectionError as exc:
        return _error(exc.status, exc.detail)
    except Exception as exc:  # noqa: BLE001
        logger.exception("Detection failed for %s: %s", file_path, exc)
        return _error(500, str(exc))

"""Cast sidecar: finds Google Cast receivers and DLNA media renderers and plays URLs on them.

The program hands this sidecar URLs on its own HTTP server; the sidecar never reads media itself. It keeps
one cast session at a time. Google Cast support needs pychromecast, DLNA support async-upnp-client with
aiohttp; either may be missing, and the sidecar then does without that kind of receiver.
"""

from __future__ import annotations

import asyncio
import hmac
import importlib
import logging
import math
import os
import re
import sys
import time
import uuid as uuid_module
from typing import Any, Optional
from urllib.parse import urlsplit

from fastapi import FastAPI, HTTPException
from fastapi.responses import JSONResponse
from pydantic import BaseModel

logger = logging.getLogger("cast")
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False

SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN"
SIDECAR_TOKEN_HEADER = b"x-quillmarsh-sidecar-token"

CACHE_TTL = 30.0
SCAN_WAIT_LIMIT = 15.0
CHROMECAST_DISCOVERY_SECONDS = 10
DLNA_SEARCH_SECONDS = 5
MEDIA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
AV_TRANSPORT = ":service:AVTransport:"
RENDERING_CONTROL = ":service:RenderingControl:"
DEFAULT_TITLE = "QuillMarsh Cast"

# The discovery cache reads its clock through this name, so that its age can be driven from outside.
monotonic = time.monotonic

_CONTENT_TYPES = {
    ".mp4": "video/mp4",
    ".m4v": "video/mp4",
    ".webm": "video/webm",
    ".mkv": "video/x-matroska",
    ".avi": "video/x-msvideo",
    ".mov": "video/quicktime",
    ".ts": "video/mp2t",
    ".mp3": "audio/mpeg",
    ".flac": "audio/flac",
    ".wav": "audio/wav",
    ".ogg": "audio/ogg",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".png": "image/png",
    ".gif": "image/gif",
    ".webp": "image/webp",
}


# ---- the optional receiver libraries, looked up on each use so that /health tells the truth ----

def _pychromecast():
    try:
        return importlib.import_module("pychromecast")
    except ImportError:
        return None


def _upnp():
    """The async-upnp-client modules the DLNA side uses, or None when the package (or aiohttp) is missing."""
    try:
        importlib.import_module("async_upnp_client")
        return {
            "search": importlib.import_module("async_upnp_client.search"),
            "factory": importlib.import_module("async_upnp_client.client_factory"),
            "requester": importlib.import_module("async_upnp_client.aiohttp"),
        }
    except ImportError:
        return None


# ---- pure helpers ----

def guess_content_type(media_url: str) -> str:
    name = urlsplit(media_url).path.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    if dot < 0:
        return "video/mp4"
    return _CONTENT_TYPES.get(name[dot:].lower(), "video/mp4")


def choose_title(title: Optional[str], image_id: Optional[int]) -> str:
    if title:
        return title
    if image_id:
        return f"QuillMarsh #{image_id}"
    return DEFAULT_TITLE


def xml_escape(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def didl_lite(title: str, media_url: str, content_type: str, subtitle_url: Optional[str] = None) -> str:
    resources = f'<res protocolInfo="http-get:*:{xml_escape(content_type)}:*">{xml_escape(media_url)}</res>'
    if subtitle_url:
        resources += f'<res protocolInfo="http-get:*:text/vtt:*">{xml_escape(subtitle_url)}</res>'
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            '<item id="0" parentID="-1" restricted="1">'
            f'<dc:title>{xml_escape(title)}</dc:title>'
            '<upnp:class>object.item.videoItem</upnp:class>'
            f'{resources}</item></DIDL-Lite>')


def seek_target(seconds: float) -> str:
    # A renderer cannot seek before the start; fractions are dropped.
    whole = max(0, int(seconds))
    return f"{whole // 3600:02d}:{whole % 3600 // 60:02d}:{whole % 60:02d}"


def clamp_volume(value: float) -> float:
    return min(1.0, max(0.0, float(value)))


def parse_clock(text: Any) -> float:
    """Seconds of a UPnP H+:MM:SS[.fff] time; 0 for anything else (NOT_IMPLEMENTED and the like)."""
    match = re.fullmatch(r"\s*(\d+):(\d{1,2}):(\d{1,2}(?:\.\d+)?)\s*", str(text or ""))
    if not match:
        return 0.0
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))


def _header(headers: Any, name: str) -> Optional[str]:
    value = headers.get(name)
    if value is None:
        for key in list(headers.keys()):
            if isinstance(key, str) and key.lower() == name.lower():
                value = headers[key]
                break
    return value if value is None else str(value)


def renderer_model(server: Optional[str]) -> str:
    for word in reversed((server or "").split()):
        lowered = word.lower()
        if not lowered.startswith("upnp/") and not lowered.startswith("dlnadoc/"):
            return word
    return "DLNA Renderer"


def renderer_record(headers: Any, seen: set) -> Optional[dict]:
    """The receiver record of one SSDP answer, or None when it is to be skipped."""
    location = _header(headers, "LOCATION")
    if not location:
        return None
    parts = urlsplit(location)
    ip = parts.hostname or ""
    port = parts.port or 80
    usn = _header(headers, "USN") or ""
    device_id = usn.split("::", 1)[0]
    if not device_id or device_id in seen:
        return None
    seen.add(device_id)
    server = _header(headers, "SERVER")
    name = _header(headers, "_FRIENDLY_NAME") or server or f"DLNA Renderer ({ip})"
    return {"id": f"dlna-{device_id}", "name": name, "type": "dlna", "model": renderer_model(server),
            "ip": ip, "port": port, "location": location}


def chromecast_record(info: Any) -> dict:
    host = info.host
    return {"id": f"chromecast-{info.uuid}", "name": info.friendly_name or f"Chromecast ({host})",
            "type": "chromecast", "model": info.model_name or "Chromecast", "ip": host, "port": int(info.port or 0),
            "location": ""}


# ---- discovery ----

class DiscoveryCache:
    def __init__(self):
        self.devices: list[dict] = []
        self.scanned_at: Optional[float] = None  # None before the first scan, so the first request scans
        self.scans_running = 0
        self.scan_done: Optional[asyncio.Event] = None


_cache = DiscoveryCache()


def _discover_chromecasts_blocking(pychromecast) -> list[dict]:
    infos, browser = pychromecast.discovery.discover_chromecasts(timeout=CHROMECAST_DISCOVERY_SECONDS)
    try:
        return [chromecast_record(info) for info in infos]
    finally:
        browser.stop_discovery()


async def _scan_chromecasts() -> list[dict]:
    pychromecast = _pychromecast()
    if pychromecast is None:
        return []
    try:
        found = await asyncio.to_thread(_discover_chromecasts_blocking, pychromecast)
    except Exception as exc:  # a failed search only leaves its kind of receiver out
        logger.warning("Chromecast scan failed: %s", exc)
        return []
    logger.info("Found %d Chromecast(s)", len(found))
    return found


async def _scan_dlna() -> list[dict]:
    upnp = _upnp()
    if upnp is None:
        return []
    found: list[dict] = []
    seen: set = set()

    async def on_answer(headers):
        try:
            record = renderer_record(headers, seen)
        except Exception as exc:
            logger.debug("Unreadable SSDP answer skipped: %s", exc)
            return
        if record is not None:
            found.append(record)

    try:
        await upnp["search"].async_search(on_answer, timeout=DLNA_SEARCH_SECONDS, search_target=MEDIA_RENDERER)
    except Exception as exc:
        logger.warning("DLNA scan failed: %s", exc)
        return []
    logger.info("Found %d DLNA renderer(s)", len(found))
    return found


async def _scan_and_store() -> list[dict]:
    cache = _cache
    if cache.scans_running == 0 or cache.scan_done is None:
        cache.scan_done = asyncio.Event()
    done = cache.scan_done
    cache.scans_running += 1
    try:
        chromecasts, renderers = await asyncio.gather(_scan_chromecasts(), _scan_dlna())
        cache.devices = chromecasts + renderers
        cache.scanned_at = monotonic()
        return list(cache.devices)
    finally:
        cache.scans_running -= 1
        if cache.scans_running == 0:
            done.set()


async def receiver_list() -> list[dict]:
    cache = _cache
    if cache.scans_running and cache.scan_done is not None:
        try:
            await asyncio.wait_for(cache.scan_done.wait(), SCAN_WAIT_LIMIT)
        except asyncio.TimeoutError:
            pass
    if not cache.scans_running and (cache.scanned_at is None or monotonic() - cache.scanned_at > CACHE_TTL):
        await _scan_and_store()
    return [dict(device) for device in cache.devices]


# ---- playback backends ----

class ChromecastBackend:
    def __init__(self, pychromecast, device: dict):
        self._pychromecast = pychromecast
        self._device = device
        self._cast = None

    def _connect_blocking(self):
        device = self._device
        text = device["id"][len("chromecast-"):] if device["id"].startswith("chromecast-") else device["id"]
        try:
            cast_uuid: Any = uuid_module.UUID(text)
        except ValueError:
            cast_uuid = text
        cast = self._pychromecast.get_chromecast_from_host(
            (device["ip"], device["port"] or 8009, cast_uuid, None, device["name"]), tries=2, timeout=10)
        cast.wait(timeout=10)
        self._cast = cast

    async def connect(self):
        await asyncio.to_thread(self._connect_blocking)

    def _play_blocking(self, media_url, content_type, title, subtitle_url):
        controller = self._cast.media_controller
        extra = {}
        if subtitle_url:
            extra = {"subtitles": subtitle_url, "subtitles_lang": "en-US", "subtitles_mime": "text/vtt"}
        controller.play_media(media_url, content_type, title=title or DEFAULT_TITLE, autoplay=True,
                              stream_type="BUFFERED", **extra)
        controller.block_until_active(timeout=30)
        if subtitle_url:
            controller.enable_subtitle(1)

    async def play(self, media_url, content_type, title, subtitle_url):
        await asyncio.to_thread(self._play_blocking, media_url, content_type, title, subtitle_url)

    async def pause(self):
        await asyncio.to_thread(self._cast.media_controller.pause)

    async def resume(self):
        await asyncio.to_thread(self._cast.media_controller.play)

    async def seek(self, seconds: float):
        await asyncio.to_thread(self._cast.media_controller.seek, seconds)

    async def set_volume(self, value: float):
        await asyncio.to_thread(self._cast.set_volume, clamp_volume(value))

    async def stop(self):
        if self._cast is not None:
            await asyncio.to_thread(self._cast.media_controller.stop)

    async def disconnect(self):
        cast, self._cast = self._cast, None
        if cast is None:
            return
        try:
            await asyncio.to_thread(cast.disconnect, timeout=5)
        except Exception:
            pass

    async def status(self) -> dict:
        states = {"PLAYING": "playing", "PAUSED": "paused", "IDLE": "idle", "BUFFERING": "buffering"}
        cast = self._cast
        media = getattr(cast.media_controller, "status", None) if cast is not None else None
        receiver = getattr(cast, "status", None) if cast is not None else None
        return {
            "state": states.get(getattr(media, "player_state", None), "idle"),
            "current_time": float(getattr(media, "current_time", None) or 0),
            "duration": float(getattr(media, "duration", None) or 0),
            "volume": float(getattr(receiver, "volume_level", None) or 0),
            "title": getattr(media, "title", None),
        }


class DlnaBackend:
    def __init__(self, upnp, device: dict):
        self._upnp = upnp
        self._device_record = device
        self._device = None
        self._title: Optional[str] = None
        self._state = {"transport": "", "current_time": 0.0, "duration": 0.0, "volume": 0.0}

    def _service(self, kind: str):
        for service_type, service in self._device.services.items():
            if kind in service_type:
                return service
        raise RuntimeError(f"Renderer has no{kind.replace(':service:', ' ').rstrip(':')} service")

    async def _call(self, kind: str, action: str, **arguments):
        return await self._service(kind).action(action).async_call(InstanceID=0, **arguments)

    async def connect(self):
        requester = self._upnp["requester"].AiohttpRequester(timeout=10)
        factory = self._upnp["factory"].UpnpFactory(requester, non_strict=True)
        self._device = await factory.async_create_device(self._device_record["location"])

    async def play(self, media_url, content_type, title, subtitle_url):
        self._title = title or DEFAULT_TITLE
        await self._call(AV_TRANSPORT, "SetAVTransportURI", CurrentURI=media_url,
                         CurrentURIMetaData=didl_lite(self._title, media_url, content_type, subtitle_url))
        await self._call(AV_TRANSPORT, "Play", Speed="1")

    async def pause(self):
        await self._call(AV_TRANSPORT, "Pause")

    async def resume(self):
        await self._call(AV_TRANSPORT, "Play", Speed="1")

    async def seek(self, seconds: float):
        await self._call(AV_TRANSPORT, "Seek", Unit="REL_TIME", Target=seek_target(seconds))

    def _volume_range(self):
        try:
            variable = self._service(RENDERING_CONTROL).state_variable("Volume")
            low = variable.min_value if variable.min_value is not None else 0
            high = variable.max_value if variable.max_value is not None else 100
            if high > low:
                return int(low), int(high)
        except Exception:
            pass
        return 0, 100

    async def set_volume(self, value: float):
        low, high = self._volume_range()
        level = clamp_volume(value)
        await self._call(RENDERING_CONTROL, "SetVolume", Channel="Master",
                         DesiredVolume=int(round(low + level * (high - low))))

    async def stop(self):
        if self._device is not None:
            await self._call(AV_TRANSPORT, "Stop")

    async def disconnect(self):
        self._device = None

    async def _refresh(self):
        state = self._state
        try:
            info = await self._call(AV_TRANSPORT, "GetTransportInfo")
            state["transport"] = str(info.get("CurrentTransportState") or "")
        except Exception:
            pass
        try:
            position = await self._call(AV_TRANSPORT, "GetPositionInfo")
            state["current_time"] = parse_clock(position.get("RelTime"))
            state["duration"] = parse_clock(position.get("TrackDuration"))
        except Exception:
            pass
        try:
            low, high = self._volume_range()
            volume = await self._call(RENDERING_CONTROL, "GetVolume", Channel="Master")
            state["volume"] = clamp_volume((float(volume.get("CurrentVolume") or 0) - low) / (high - low))
        except Exception:
            pass

    async def status(self) -> dict:
        if self._device is not None:
            await self._refresh()
        states = {"PLAYING": "playing", "PAUSED_PLAYBACK": "paused", "STOPPED": "idle",
                  "NO_MEDIA_PRESENT": "idle", "TRANSITIONING": "buffering"}
        state = self._state
        return {"state": states.get(state["transport"].upper(), "idle"), "current_time": state["current_time"],
                "duration": state["duration"], "volume": state["volume"], "title": self._title}


# ---- the one cast session ----

class CastSession:
    def __init__(self):
        self.backend: Any = None
        self.device_id: Optional[str] = None
        self.device: Optional[dict] = None


_session = CastSession()
_turns: Optional[tuple] = None


def session_lock() -> asyncio.Lock:
    """The lock that makes plays and stops take turns, one per event loop that serves requests."""
    global _turns
    loop = asyncio.get_running_loop()
    if _turns is None or _turns[0] is not loop:
        _turns = (loop, asyncio.Lock())
    return _turns[1]


async def end_session() -> None:
    session = _session
    backend = session.backend
    session.backend = None
    session.device_id = None
    session.device = None
    if backend is None:
        return
    try:
        await backend.stop()
    except Exception as exc:
        logger.warning("Error stopping playback: %s", exc)
    try:
        await backend.disconnect()
    except Exception as exc:
        logger.warning("Error disconnecting: %s", exc)


# ---- web application ----

class PlayRequest(BaseModel):
    device_id: str
    media_url: str
    content_type: Optional[str] = None
    title: Optional[str] = None
    subtitle_url: Optional[str] = None
    image_id: Optional[int] = None


class ControlRequest(BaseModel):
    action: str
    value: Optional[float] = None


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
                if scope["type"] == "http":
                    await JSONResponse({"detail": "Invalid sidecar token"}, status_code=403)(scope, receive, send)
                else:
                    await send({"type": "websocket.close", "code": 1008})
                return
        await self.app(scope, receive, send)


app = FastAPI(title="Cast Sidecar")
app.add_middleware(SidecarTokenMiddleware)


@app.get("/health")
async def health():
    return {"status": "ok", "chromecast": _pychromecast() is not None, "dlna": _upnp() is not None}


@app.get("/devices")
async def list_devices():
    return {"devices": await receiver_list()}


@app.post("/devices/refresh")
async def refresh_devices():
    return {"devices": await _scan_and_store()}


@app.post("/play")
async def play(request: PlayRequest):
    async with session_lock():
        await end_session()
        device = next((d for d in await receiver_list() if d["id"] == request.device_id), None)
        if device is None:
            raise HTTPException(404, f"Device not found: {request.device_id}")
        if device["type"] == "chromecast":
            pychromecast = _pychromecast()
            if pychromecast is None:
                raise HTTPException(503, "pychromecast not installed")
            backend: Any = ChromecastBackend(pychromecast, device)
        elif device["type"] == "dlna":
            upnp = _upnp()
            if upnp is None:
                raise HTTPException(503, "async-upnp-client not installed")
            backend = DlnaBackend(upnp, device)
        else:
            raise HTTPException(400, f"Unsupported device type: {device['type']}")
        content_type = request.content_type or guess_content_type(request.media_url)
        title = choose_title(request.title, request.image_id)
        try:
            await backend.connect()
            await backend.play(request.media_url, content_type, title, request.subtitle_url)
        except BaseException:
            # A half-made connection must not linger: the session stays empty.
            try:
                await backend.disconnect()
            except Exception:
                pass
            raise
        _session.backend = backend
        _session.device_id = device["id"]
        _session.device = dict(device)
        logger.info("Casting to %s (%s)", device["name"], device["type"])
        return {"success": True, "device_id": device["id"], "device_name": device["name"],
                "device_type": device["type"], "device_host": device["ip"], "media_url": request.media_url}


@app.post("/control")
async def control(request: ControlRequest):
    backend = _session.backend
    if backend is None:
        raise HTTPException(409, "No active cast session")
    action = request.action
    value = request.value
    if value is not None and not math.isfinite(value):
        raise HTTPException(422, [{"loc": ["body", "value"], "msg": "value must be a finite number",
                                   "type": "value_error"}])
    if action == "pause":
        await backend.pause()
    elif action in ("resume", "play"):
        await backend.resume()
    elif action == "seek":
        if value is None:
            raise HTTPException(400, "Seek requires a value")
        await backend.seek(value)
    elif action == "volume":
        if value is None:
            raise HTTPException(400, "Volume requires a value")
        await backend.set_volume(value)
    else:
        raise HTTPException(400, f"Unknown action: {action}")
    return await backend.status()


@app.post("/stop")
async def stop():
    async with session_lock():
        await end_session()
    return {"success": True, "status": "idle"}


@app.get("/status")
async def status():
    session = _session
    backend = session.backend
    if backend is None:
        return {"status": "idle", "active": False, "current_time": 0, "duration": 0, "volume": 0, "title": None,
                "device_id": None, "device_name": None}
    device_id, device_name = session.device_id, (session.device or {}).get("name")
    playback = await backend.status()
    return {"status": playback["state"], "active": True, "position": playback["current_time"],
            "current_time": playback["current_time"], "duration": playback["duration"],
            "volume": playback["volume"], "title": playback["title"], "device_id": device_id,
            "device_name": device_name}

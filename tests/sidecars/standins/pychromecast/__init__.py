"""Stand-in for pychromecast 14.0.10: the calls the cast sidecar makes, answered from a scenario.

Receivers come from a scenario (JSON), taken from, in this order:
  - the module attribute ``SCENARIO``: a dict, or the path of a JSON file;
  - the environment variable QUILLMARSH_STANDIN_CAST_SCENARIO: the path of a JSON file.
The scenario's "chromecasts" list holds one object per receiver: "uuid", "friendly_name", "model_name",
"host", "port", optional "cast_type", "manufacturer", "duration" (seconds of the media it plays, default 600)
and "fail" (a list of call names that raise, e.g. ["connect", "play_media"]). A true "chromecast_scan_error"
makes discovery raise.

The module attributes ``CONNECT_GATE`` and ``DISCOVERY_GATE`` (each a threading.Event, or None) make every
connection, or every discovery, wait until the event is set, so that tests can hold one open.

Every call is appended to ``CALLS`` as {"call": name, ...arguments}. When QUILLMARSH_STANDIN_RECORD (or the
module attribute ``RECORD_DIR``) names a folder, one JSON line per call is also appended to
<folder>/pychromecast.jsonl. Nothing here touches the network.
"""

from __future__ import annotations

import json
import os
import threading
import uuid as _uuid
from dataclasses import dataclass, field
from typing import Any, Optional

from . import discovery  # noqa: F401  (imported for ``pychromecast.discovery``)
from .error import ChromecastConnectionError, PyChromecastError  # noqa: F401
from .models import CastInfo

SCENARIO: Any = None
CONNECT_GATE: Optional[threading.Event] = None
DISCOVERY_GATE: Optional[threading.Event] = None
RECORD_DIR: Optional[str] = None
CALLS: list[dict] = []

_lock = threading.Lock()


def scenario() -> dict:
    source = SCENARIO
    if source is None:
        source = os.environ.get("QUILLMARSH_STANDIN_CAST_SCENARIO") or None
    if source is None:
        return {}
    if isinstance(source, dict):
        return source
    with open(source, encoding="utf-8") as handle:
        return json.load(handle)


def record(call: str, **arguments: Any) -> None:
    entry = {"call": call, **arguments}
    with _lock:
        CALLS.append(entry)
        folder = RECORD_DIR or os.environ.get("QUILLMARSH_STANDIN_RECORD")
        if folder:
            with open(os.path.join(folder, "pychromecast.jsonl"), "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry, default=str) + "\n")


def reset() -> None:
    with _lock:
        CALLS.clear()


def _receiver(uuid: Any = None, host: Optional[str] = None) -> Optional[dict]:
    for entry in scenario().get("chromecasts", []):
        if uuid is not None and str(entry.get("uuid")) == str(uuid):
            return entry
        if uuid is None and host is not None and entry.get("host") == host:
            return entry
    return None


def _fails(entry: Optional[dict], call: str) -> bool:
    return bool(entry) and call in (entry.get("fail") or [])


def cast_info_of(entry: dict) -> CastInfo:
    return CastInfo(services=set(), uuid=_uuid.UUID(str(entry["uuid"])), model_name=entry.get("model_name"),
                    friendly_name=entry.get("friendly_name"), host=entry["host"], port=int(entry.get("port", 8009)),
                    cast_type=entry.get("cast_type", "cast"), manufacturer=entry.get("manufacturer"))


@dataclass
class CastStatus:
    volume_level: float = 1.0
    volume_muted: bool = False
    display_name: Optional[str] = None


@dataclass
class MediaStatus:
    player_state: str = "UNKNOWN"
    current_time: float = 0
    duration: Optional[float] = None
    title: Optional[str] = None
    content_id: Optional[str] = None
    content_type: Optional[str] = None
    stream_type: Optional[str] = None
    subtitle_tracks: list = field(default_factory=list)


class MediaController:
    def __init__(self, cast: "Chromecast"):
        self._cast = cast
        self.status = MediaStatus()

    def _record(self, call: str, **arguments: Any) -> None:
        record(call, uuid=str(self._cast.uuid), **arguments)
        if _fails(self._cast._entry, call):
            raise PyChromecastError(f"{call} failed")

    @property
    def is_active(self) -> bool:
        return self.status.player_state not in ("UNKNOWN", "IDLE")

    def play_media(self, url, content_type, title=None, thumb=None, current_time=None, autoplay=True,
                   stream_type="BUFFERED", metadata=None, subtitles=None, subtitles_lang="en-US",
                   subtitles_mime="text/vtt", subtitle_id=1, enqueue=False, media_info=None,
                   callback_function=None):
        self._record("play_media", url=url, content_type=content_type, title=title, autoplay=autoplay,
                     stream_type=stream_type, subtitles=subtitles, subtitles_lang=subtitles_lang,
                     subtitles_mime=subtitles_mime, subtitle_id=subtitle_id)
        duration = (self._cast._entry or {}).get("duration", 600)
        self.status = MediaStatus(player_state="PLAYING" if autoplay else "PAUSED", current_time=current_time or 0,
                                  duration=duration, title=title, content_id=url, content_type=content_type,
                                  stream_type=stream_type)

    def block_until_active(self, timeout=None):
        self._record("block_until_active", timeout=timeout)

    def enable_subtitle(self, track_id):
        self._record("enable_subtitle", track_id=track_id)

    def play(self):
        self._record("play")
        self.status.player_state = "PLAYING"

    def pause(self):
        self._record("pause")
        self.status.player_state = "PAUSED"

    def stop(self):
        self._record("stop")
        self.status = MediaStatus(player_state="IDLE")

    def seek(self, position):
        self._record("seek", position=position)
        self.status.current_time = position


class Chromecast:
    def __init__(self, cast_info: CastInfo, tries=None, timeout=None, retry_wait=None, zconf=None):
        self.cast_info = cast_info
        self._entry = _receiver(uuid=cast_info.uuid) or _receiver(host=cast_info.host)
        self.status = CastStatus(volume_level=float((self._entry or {}).get("volume", 1.0)))
        self.media_controller = MediaController(self)

    @property
    def uuid(self):
        return self.cast_info.uuid

    @property
    def name(self):
        return self.cast_info.friendly_name

    @property
    def model_name(self):
        return self.cast_info.model_name

    @property
    def cast_type(self):
        return self.cast_info.cast_type

    @property
    def uri(self):
        return f"{self.cast_info.host}:{self.cast_info.port}"

    def wait(self, timeout=None):
        record("wait", uuid=str(self.uuid), timeout=timeout)

    def set_volume(self, volume):
        record("set_volume", uuid=str(self.uuid), volume=volume)
        if _fails(self._entry, "set_volume"):
            raise PyChromecastError("set_volume failed")
        self.status.volume_level = volume
        return volume

    def disconnect(self, timeout=None, blocking=True):
        record("disconnect", uuid=str(self.uuid), timeout=timeout)
        if _fails(self._entry, "disconnect"):
            raise PyChromecastError("disconnect failed")


def get_chromecast_from_cast_info(cast_info, zconf, tries=None, retry_wait=None, timeout=None):
    return Chromecast(cast_info, tries=tries, timeout=timeout, retry_wait=retry_wait, zconf=zconf)


def get_chromecast_from_host(host, tries=None, retry_wait=None, timeout=None):
    ip_address, port, uuid, model_name, friendly_name = host
    port = port or 8009
    record("get_chromecast_from_host", host=ip_address, port=port, uuid=str(uuid), model_name=model_name,
           friendly_name=friendly_name, tries=tries, timeout=timeout)
    gate = CONNECT_GATE
    if gate is not None and not gate.wait(120):
        raise ChromecastConnectionError("stand-in connection gate never opened")
    entry = _receiver(uuid=uuid) or _receiver(host=ip_address)
    if entry is None or _fails(entry, "connect"):
        record("connect_failed", host=ip_address, uuid=str(uuid))
        raise ChromecastConnectionError(f"Failed to connect to {ip_address}:{port}")
    record("connected", host=ip_address, uuid=str(uuid))
    info = CastInfo(services=set(), uuid=uuid, model_name=model_name, friendly_name=friendly_name,
                    host=ip_address, port=port, cast_type=None, manufacturer=None)
    return Chromecast(info, tries=tries, timeout=timeout, retry_wait=retry_wait)


def get_chromecasts(tries=None, retry_wait=None, timeout=None, blocking=True, callback=None,
                    zeroconf_instance=None, known_hosts=None):
    infos, browser = discovery.discover_chromecasts(zeroconf_instance=zeroconf_instance, known_hosts=known_hosts)
    return [Chromecast(info, tries=tries, timeout=timeout) for info in infos], browser


def get_listed_chromecasts(friendly_names=None, uuids=None, tries=None, retry_wait=None, discovery_timeout=5,
                           zeroconf_instance=None, known_hosts=None):
    infos, browser = discovery.discover_chromecasts(timeout=discovery_timeout)
    chosen = [info for info in infos
              if (friendly_names and info.friendly_name in friendly_names) or (uuids and info.uuid in uuids)]
    return [Chromecast(info, tries=tries, timeout=timeout) for info in chosen], browser

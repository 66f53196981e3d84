"""Stand-in UPnP devices: an AVTransport and a RenderingControl service whose actions keep a small state."""

from __future__ import annotations

import re
from typing import Any

from . import record
from .exceptions import UpnpActionError

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"

# Renderer state lives per description URL, so a renderer remembers what it plays across connections.
_STATES: dict[str, dict] = {}


def _seconds(text: str) -> int:
    match = re.fullmatch(r"(\d+):(\d{2}):(\d{2})(?:\.\d+)?", text or "")
    if not match:
        raise UpnpActionError(f"Invalid time {text!r}")
    hours, minutes, seconds = (int(part) for part in match.groups())
    return hours * 3600 + minutes * 60 + seconds


def _clock(seconds: int) -> str:
    return f"{seconds // 3600}:{seconds % 3600 // 60:02d}:{seconds % 60:02d}"


class UpnpStateVariable:
    def __init__(self, name: str, min_value: Any = None, max_value: Any = None):
        self.name = name
        self.min_value = min_value
        self.max_value = max_value


class UpnpAction:
    def __init__(self, service: "UpnpService", name: str, in_arguments: tuple):
        self.service = service
        self.name = name
        self._in = in_arguments

    async def async_call(self, **kwargs):
        device = self.service.device
        extra = {}
        if self.name == "SetVolume" and "DesiredVolume" in kwargs:
            # The level the caller meant, so that a check need not know the renderer's volume range.
            variable = self.service.state_variables["Volume"]
            extra["level"] = (float(kwargs["DesiredVolume"]) - variable.min_value) / (
                variable.max_value - variable.min_value)
        record("action", location=device.device_url, service=self.service.service_type, action=self.name,
               arguments=kwargs, **extra)
        missing = [name for name in self._in if name not in kwargs]
        if missing:
            raise UpnpActionError(f"{self.name}: missing arguments {missing}")
        if self.name in (device.entry.get("fail") or []):
            raise UpnpActionError(f"{self.name} failed")
        return device.perform(self.name, kwargs)


class UpnpService:
    def __init__(self, device: "UpnpDevice", service_type: str, actions: dict, state_variables: dict):
        self.device = device
        self.service_type = service_type
        self.actions = {name: UpnpAction(self, name, args) for name, args in actions.items()}
        self.state_variables = state_variables

    def action(self, name: str) -> UpnpAction:
        return self.actions[name]

    def has_action(self, name: str) -> bool:
        return name in self.actions

    def state_variable(self, name: str) -> UpnpStateVariable:
        return self.state_variables[name]


class UpnpDevice:
    def __init__(self, requester, entry: dict):
        self.requester = requester
        self.entry = entry
        self.device_url = entry["location"]
        self.friendly_name = entry.get("friendly_name") or "Stand-in Renderer"
        self.name = self.friendly_name
        self.udn = (entry.get("usn") or "").split("::")[0]
        self.state = _STATES.setdefault(self.device_url, {"transport": "NO_MEDIA_PRESENT", "uri": "", "meta": "",
                                                          "position": 0, "volume": 10})
        instance = ("InstanceID",)
        self.services = {
            AVT: UpnpService(self, AVT, {
                "SetAVTransportURI": instance + ("CurrentURI", "CurrentURIMetaData"),
                "Play": instance + ("Speed",), "Pause": instance, "Stop": instance,
                "Seek": instance + ("Unit", "Target"), "GetTransportInfo": instance,
                "GetPositionInfo": instance, "GetMediaInfo": instance}, {}),
            RC: UpnpService(self, RC, {
                "SetVolume": instance + ("Channel", "DesiredVolume"), "GetVolume": instance + ("Channel",)},
                {"Volume": UpnpStateVariable("Volume", 0, int(entry.get("volume_max", 100)))}),
        }

    @property
    def all_services(self):
        return list(self.services.values())

    def service(self, service_type: str) -> UpnpService:
        return self.services[service_type]

    def has_service(self, service_type: str) -> bool:
        return service_type in self.services

    def perform(self, action: str, arguments: dict) -> dict:
        state = self.state
        if action == "SetAVTransportURI":
            state.update(uri=arguments["CurrentURI"], meta=arguments["CurrentURIMetaData"], transport="STOPPED",
                         position=0)
            return {}
        if action == "Play":
            state["transport"] = "PLAYING"
            return {}
        if action == "Pause":
            state["transport"] = "PAUSED_PLAYBACK"
            return {}
        if action == "Stop":
            state.update(transport="STOPPED", position=0)
            return {}
        if action == "Seek":
            if arguments["Unit"] != "REL_TIME":
                raise UpnpActionError("Unsupported seek mode")
            state["position"] = _seconds(arguments["Target"])
            return {}
        if action == "GetTransportInfo":
            return {"CurrentTransportState": state["transport"], "CurrentTransportStatus": "OK",
                    "CurrentSpeed": "1"}
        if action == "GetPositionInfo":
            playing = bool(state["uri"])
            return {"Track": 1 if playing else 0, "TrackDuration": self.entry.get("duration", "0:10:00")
                    if playing else "0:00:00", "TrackMetaData": state["meta"], "TrackURI": state["uri"],
                    "RelTime": _clock(state["position"]), "AbsTime": _clock(state["position"]),
                    "RelCount": 2147483647, "AbsCount": 2147483647}
        if action == "GetMediaInfo":
            return {"CurrentURI": state["uri"], "CurrentURIMetaData": state["meta"]}
        if action == "SetVolume":
            state["volume"] = int(arguments["DesiredVolume"])
            return {}
        if action == "GetVolume":
            return {"CurrentVolume": state["volume"]}
        raise UpnpActionError(f"Unknown action {action}")


def reset_states() -> None:
    _STATES.clear()

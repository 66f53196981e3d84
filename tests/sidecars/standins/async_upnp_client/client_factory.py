"""Builds stand-in devices from a description URL listed in the scenario."""

from __future__ import annotations

from . import record, scenario
from .client import UpnpDevice
from .exceptions import UpnpConnectionError


class UpnpFactory:
    def __init__(self, requester, non_strict=False):
        self.requester = requester
        self.non_strict = non_strict

    async def async_create_device(self, description_url):
        record("async_create_device", location=description_url)
        for entry in scenario().get("dlna", []):
            if entry.get("location") == description_url:
                if "describe" in (entry.get("fail") or []):
                    raise UpnpConnectionError(f"Cannot fetch {description_url}")
                return UpnpDevice(self.requester, entry)
        raise UpnpConnectionError(f"Cannot fetch {description_url}")

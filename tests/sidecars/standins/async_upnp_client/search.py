"""SSDP search of the stand-in: the scenario's answers, handed to the callback without multicast."""

from __future__ import annotations

from . import record, scenario
from .exceptions import UpnpCommunicationError
from .utils import CaseInsensitiveDict

SSDP_MX = 4
SSDP_ST_ALL = "ssdp:all"


async def async_search(async_callback, timeout=SSDP_MX, search_target=SSDP_ST_ALL, source=None, target=None,
                       loop=None):
    record("async_search", timeout=timeout, search_target=search_target)
    current = scenario()
    if current.get("dlna_scan_error"):
        raise UpnpCommunicationError("SSDP search is not available")
    for entry in current.get("dlna", []):
        headers = CaseInsensitiveDict()
        for key, name in (("location", "LOCATION"), ("usn", "USN"), ("server", "SERVER"), ("st", "ST")):
            if key in entry:
                headers[name] = entry[key]
        for name, value in (entry.get("headers") or {}).items():
            headers[name] = value
        await async_callback(headers)

"""Stand-in for async-upnp-client: SSDP search and UPnP AV control of renderers listed in a scenario.

Renderers come from a scenario (JSON), taken from, in this order:
  - the module attribute ``SCENARIO``: a dict, or the path of a JSON file;
  - the environment variable QUILLMARSH_STANDIN_CAST_SCENARIO: the path of a JSON file (the same file the
    pychromecast stand-in reads).
The scenario's "dlna" list holds one object per search answer: "location", "usn", "server", "st" (headers of
the answer; a missing key is a missing header), optional "friendly_name" (the device description's name),
"headers" (more answer headers, e.g. {"_FRIENDLY_NAME": "..."}), "duration" ("H:MM:SS" of the media it
plays, default "0:10:00"), "volume_max" (default 100) and "fail" (action names that raise, or "describe"
to make fetching the description fail). A true "dlna_scan_error" makes the search raise.

Every call is appended to ``CALLS`` as {"call": name, ...arguments}; a device action is recorded as
{"call": "action", "location", "service", "action", "arguments"}; SetVolume also records "level", the
volume asked for on a 0 to 1 scale. When QUILLMARSH_STANDIN_RECORD (or the
module attribute ``RECORD_DIR``) names a folder, one JSON line per call is also appended to
<folder>/async_upnp_client.jsonl. Nothing here touches the network.
"""

from __future__ import annotations

import json
import os
import threading
from typing import Any, Optional

SCENARIO: Any = None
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
            with open(os.path.join(folder, "async_upnp_client.jsonl"), "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry, default=str) + "\n")


def reset() -> None:
    with _lock:
        CALLS.clear()

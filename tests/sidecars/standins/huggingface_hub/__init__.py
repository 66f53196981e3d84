"""A model hub client that serves files from a local folder instead of the network.

hf_hub_download(repo_id, filename, revision=..., local_dir=..., endpoint=...) copies
<source>/<repo_id>/<filename> (or, when that does not exist, <source>/<filename>) to <local_dir>/<filename>
and returns that path. Whatever bytes the folder holds are served as they are: a test that wants a truncated
or altered download writes those bytes there.

Module attribute / environment variable:

- SOURCE / QUILLMARSH_STANDIN_HF_SOURCE: the folder files are served from. Unset: every download raises
  EntryNotFoundError.
- QUILLMARSH_STANDIN_RECORD: a folder; every call appends one JSON line to <folder>/huggingface_hub.jsonl.

CALLS (a list) records every call in-process as dicts of its arguments.
"""

from __future__ import annotations

import json
import os
import shutil
import threading

__version__ = "0.36.0"

SOURCE = None
CALLS: list = []
_lock = threading.Lock()


class EntryNotFoundError(Exception):
    pass


def _record(details: dict) -> None:
    with _lock:
        CALLS.append(details)
        folder = os.environ.get("QUILLMARSH_STANDIN_RECORD")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "huggingface_hub.jsonl"), "a", encoding="utf-8") as out:
                out.write(json.dumps({"call": "hf_hub_download", **details}) + "\n")


def hf_hub_download(repo_id, filename, *, subfolder=None, repo_type=None, revision=None, endpoint=None,
                    cache_dir=None, local_dir=None, token=None, force_download=False, **kwargs):
    _record({"repo_id": repo_id, "filename": filename, "revision": revision, "endpoint": endpoint,
             "local_dir": None if local_dir is None else str(local_dir), "cache_dir": cache_dir})
    source = SOURCE if SOURCE is not None else os.environ.get("QUILLMARSH_STANDIN_HF_SOURCE")
    if not source:
        raise EntryNotFoundError(f"{repo_id}/{filename}: no source folder configured")
    candidates = [os.path.join(source, repo_id, filename), os.path.join(source, filename)]
    found = next((path for path in candidates if os.path.isfile(path)), None)
    if found is None:
        raise EntryNotFoundError(f"404 Client Error: Entry Not Found for url: {repo_id}/{filename}")
    target_dir = local_dir if local_dir is not None else (cache_dir or os.path.join(source, ".cache"))
    os.makedirs(target_dir, exist_ok=True)
    target = os.path.join(target_dir, filename)
    shutil.copyfile(found, target)
    return target

"""Header dictionaries as async-upnp-client hands them to search callbacks."""

from __future__ import annotations

from typing import Any


class CaseInsensitiveDict(dict):
    """A dict whose keys are looked up without regard to case, keeping their given spelling."""

    def __init__(self, data: Any = None, **kwargs: Any):
        super().__init__()
        for key, value in dict(data or {}, **kwargs).items():
            self[key] = value

    def _key(self, key: str) -> str:
        for existing in dict.keys(self):
            if existing.lower() == key.lower():
                return existing
        return key

    def __setitem__(self, key, value):
        dict.__setitem__(self, self._key(key), value)

    def __getitem__(self, key):
        return dict.__getitem__(self, self._key(key))

    def __contains__(self, key):
        return dict.__contains__(self, self._key(key))

    def get(self, key, default=None):
        return dict.get(self, self._key(key), default)

"""Receiver descriptions as pychromecast 14 hands them out."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional


@dataclass(frozen=True)
class CastInfo:
    services: Any
    uuid: Any
    model_name: Optional[str]
    friendly_name: Optional[str]
    host: str
    port: int
    cast_type: Optional[str]
    manufacturer: Optional[str]

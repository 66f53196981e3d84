"""The stand-in's requester: it never sends anything; devices are built from the scenario."""

from __future__ import annotations


class AiohttpRequester:
    def __init__(self, timeout=5, http_headers=None):
        self.timeout = timeout
        self.http_headers = http_headers


class AiohttpSessionRequester(AiohttpRequester):
    def __init__(self, session, with_sleep=False, timeout=5, http_headers=None):
        super().__init__(timeout, http_headers)
        self.session = session

"""Discovery of the stand-in: the scenario's receivers, found at once, without mDNS."""

from __future__ import annotations


class CastBrowser:
    def __init__(self):
        self.devices = {}
        self.zc = None
        self.stopped = False

    def start_discovery(self):
        import pychromecast
        pychromecast.record("start_discovery")

    def stop_discovery(self):
        import pychromecast
        pychromecast.record("stop_discovery")
        self.stopped = True


def discover_chromecasts(max_devices=None, timeout=5, zeroconf_instance=None, known_hosts=None):
    import pychromecast
    pychromecast.record("discover_chromecasts", timeout=timeout)
    gate = pychromecast.DISCOVERY_GATE
    if gate is not None and not gate.wait(120):
        raise pychromecast.PyChromecastError("stand-in discovery gate never opened")
    scenario = pychromecast.scenario()
    if scenario.get("chromecast_scan_error"):
        raise pychromecast.PyChromecastError("mDNS is not available")
    browser = CastBrowser()
    infos = [pychromecast.cast_info_of(entry) for entry in scenario.get("chromecasts", [])]
    for info in infos:
        browser.devices[info.uuid] = info
    return infos[:max_devices] if max_devices else infos, browser


def stop_discovery(browser):
    browser.stop_discovery()

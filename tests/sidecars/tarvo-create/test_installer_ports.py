"""A finished managed set-up runs: the receipt's Python starts the installed backend on the managed port."""
import json
import os
import signal
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request
from pathlib import Path
from unittest import mock

import installer_support as support
from installer_support import Rig, wait_for

MANAGED_PORT = 18010


def answers(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=5) as answer:
            return json.loads(answer.read())
    except (OSError, ValueError, urllib.error.URLError):
        return None


class InstalledBackendRuns(unittest.TestCase):
    def test_receipt_starts_the_backend(self):
        folder = tempfile.TemporaryDirectory(prefix="tarvo-setup-ports-")
        self.addCleanup(folder.cleanup)
        module, addon_dir = support.load_installer(folder.name)
        rig = Rig(module, addon_dir, folder.name)
        self.addCleanup(rig.stop)
        with mock.patch.dict(os.environ):
            for name in ("QUILLMARSH_CREATE_PYTHON", "QUILLMARSH_PACKAGE_INDEX_URL", "PIP_INDEX_URL"):
                os.environ.pop(name, None)
            installer, status = rig.setup()
        self.assertEqual(status["state"], "ready", status["error"])
        receipt = installer.ready()
        command = [receipt["python"], "main.py", "--listen", "127.0.0.1", "--port", str(MANAGED_PORT)]
        command += receipt["backend_args"]
        record = os.path.join(folder.name, "backend-record.json")
        env = dict(os.environ, FAKE_COMFY_RECORD=record)
        backend = subprocess.Popen(command, cwd=receipt["backend_dir"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def stop():
            try:
                os.killpg(backend.pid, signal.SIGKILL)
            except OSError:
                pass
            backend.wait(timeout=60)

        self.addCleanup(stop)
        catalog = wait_for(lambda: answers(f"http://127.0.0.1:{MANAGED_PORT}/object_info"), 60,
                           "the installed backend to answer")
        self.assertIn("TarvoSampler", catalog)
        started = json.loads(wait_for(lambda: os.path.exists(record) and Path(record).read_text(), 60, "the record"))
        # It runs in the set-up's own environment, from the installed folder, with the runtime's arguments.
        self.assertEqual(started["executable"], receipt["python"])
        self.assertEqual(started["cwd"], receipt["backend_dir"])
        self.assertIn("--cpu", started["argv"])


if __name__ == "__main__":
    unittest.main()

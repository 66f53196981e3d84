"""The controller's own backend process on the fixed port 18010: local and managed starts, the scrubbed
environment, its own process group, stop and kill, the controller's death taking it along, and a foreign
process holding the port. Uses the fixed ports, so CTest runs it under the add-on ports' lock."""

import contextlib
import json
import os
import signal
import sys
import unittest
from pathlib import Path

import controller_support as cs

TOKEN = "ports-sidecar-secret"
BACKEND_PORT = 18010
SECRET_NAMES = {"SOME_TOKEN": "t", "MY_API_KEY": "k", "DB_PASSWORD": "p", "A_SECRET_VALUE": "s",
                "lower_token_name": "l", "PYTHONPATH": "/nonexistent-python-path"}


class BackendCase(unittest.TestCase):
    def setUp(self):
        self.assertFalse(cs.port_accepts(BACKEND_PORT), "port 18010 is busy before the test")
        self.fc = cs.fake_comfy_module()
        self.layout = cs.Layout()
        self.addCleanup(self.layout.cleanup)
        self.record_path = self.layout.base / "backend-record.json"
        self.installation = self.fc.make_local_installation(self.layout.base / "comfy")
        self.addCleanup(self.kill_recorded_backend)

    def kill_recorded_backend(self):
        """Last resort after a failure: nothing of this test may stay on the port."""
        with contextlib.suppress(OSError, ValueError, KeyError):
            os.killpg(cs.read_json(self.record_path)["pgid"], signal.SIGKILL)

    def local_config(self, folder=None, python=cs.PYTHON):
        return {"mode": "local", "backend_url": "http://127.0.0.1:18010",
                "comfy_directory": str(folder or self.installation), "python_executable": python}

    def controller(self, config, **env):
        self.layout.write_config(config)
        env.setdefault("FAKE_COMFY_RECORD", str(self.record_path))
        ctl = cs.ControllerProcess(self.layout, token=TOKEN, env=env)
        ctl.start()
        self.addCleanup(ctl.stop)
        ctl.wait_healthy()
        return ctl

    def status(self, ctl):
        response = ctl.request("GET", "/create/status")
        self.assertEqual(response.status_code, 200, response.text)
        return response.json()["backend"]

    def wait_backend(self, ctl, **expected):
        def matches():
            backend = self.status(ctl)
            return backend if all(backend[k] == v for k, v in expected.items()) else None
        return cs.wait_until(matches, 60, 0.1, f"backend never reached {expected}")

    def start_and_record(self, ctl):
        if self.record_path.exists():
            self.record_path.unlink()
        response = ctl.request("POST", "/create/backend/start")
        self.assertEqual(response.status_code, 200, response.text)
        self.assertIn(response.json()["backend"]["state"], ("starting", "running"))
        self.assertTrue(response.json()["backend"]["owned"])
        cs.wait_until(self.record_path.exists, 60, 0.05, "the backend did not start")
        self.wait_backend(ctl, running=True, owned=True)
        return cs.read_json(self.record_path)


class LocalBackendTest(BackendCase):
    def test_start_environment_group_stop_and_controller_shutdown(self):
        ctl = self.controller(self.local_config(), PYTHONHOME=sys.base_prefix, **SECRET_NAMES)
        self.assertEqual(self.status(ctl), {"running": False, "ready": False, "owned": False, "error": None,
                                            "missing_nodes": [], "missing_models": [], "controllable": True,
                                            "state": "stopped"})
        record = self.start_and_record(ctl)
        self.assertEqual(record["argv"], ["main.py", "--listen", "127.0.0.1", "--port", "18010"])
        self.assertEqual(Path(record["cwd"]).resolve(), self.installation.resolve())
        self.assertEqual(record["ppid"], ctl.proc.pid)
        self.assertEqual(record["pgid"], record["pid"])
        self.assertNotEqual(record["pgid"], os.getpgid(ctl.proc.pid))
        env = record["env"]
        self.assertEqual(env.get("PYTHONUNBUFFERED"), "1")
        for name in list(SECRET_NAMES) + ["PYTHONHOME", "QUILLMARSH_SIDECAR_TOKEN"]:
            self.assertNotIn(name, env)
        self.assertEqual([n for n in env if any(p in n.upper() for p in ("TOKEN", "API_KEY", "PASSWORD", "SECRET"))],
                         [])
        self.assertEqual(env.get("QUILLMARSH_CREATE_STATE_DIR"), str(self.layout.state_dir))
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{record['pid']}/fd/{fd}"), "/dev/null")

        backend = self.wait_backend(ctl, ready=True)
        self.assertEqual((backend["owned"], backend["state"], backend["error"]), (True, "running", None))
        session = ctl.request("POST", "/create/sessions")
        self.assertEqual(session.status_code, 200, session.text)
        self.assertEqual(session.json()["backend_url"], "http://127.0.0.1:18010")

        refused = ctl.request("POST", "/create/config", json={"mode": "existing", "backend_url": "http://127.0.0.1:1"})
        self.assertEqual((refused.status_code, refused.json()),
                         (409, {"detail": "Stop ComfyUI before changing its backend configuration."}))
        again = ctl.request("POST", "/create/backend/start")
        self.assertEqual(again.status_code, 200)
        self.assertEqual(cs.read_json(self.record_path)["pid"], record["pid"])

        stopped = ctl.request("POST", "/create/backend/stop")
        self.assertEqual(stopped.status_code, 200, stopped.text)
        self.assertEqual((stopped.json()["backend"]["owned"], stopped.json()["backend"]["state"]), (False, "stopped"))
        self.assertFalse(cs.group_alive(record["pgid"]))
        self.assertFalse(cs.port_accepts(BACKEND_PORT))

        restarted = self.start_and_record(ctl)
        self.assertNotEqual(restarted["pid"], record["pid"])
        response = ctl.request("POST", "/create/backend/restart")
        self.assertEqual(response.status_code, 200, response.text)
        self.assertFalse(cs.group_alive(restarted["pgid"]))
        cs.wait_until(lambda: cs.read_json(self.record_path)["pid"] != restarted["pid"], 60, 0.05,
                      "restart started no new backend")
        latest = cs.read_json(self.record_path)

        ctl.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ctl.proc.wait(60), 0, ctl.log())
        self.assertFalse(cs.group_alive(latest["pgid"]))
        self.assertFalse(cs.port_accepts(BACKEND_PORT))

    def test_sigkill_of_the_controller_leaves_no_backend(self):
        ctl = self.controller(self.local_config())
        record = self.start_and_record(ctl)
        ctl.kill()
        cs.wait_until(lambda: not cs.group_alive(record["pgid"]), 60, 0.05, "the backend outlived its controller")
        cs.wait_until(lambda: not cs.port_accepts(BACKEND_PORT), 60, 0.05, "port 18010 still answers")

    def test_term_ignored_then_killed_after_the_grace(self):
        ctl = self.controller(self.local_config(), FAKE_COMFY_IGNORE_TERM="1")
        record = self.start_and_record(ctl)
        response = ctl.request("POST", "/create/backend/stop", timeout=90)
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(response.json()["backend"]["state"], "stopped")
        self.assertFalse(cs.group_alive(record["pgid"]))
        self.assertFalse(cs.port_accepts(BACKEND_PORT))

    def test_exit_and_start_failures(self):
        broken = self.layout.base / "exits"
        broken.mkdir()
        (broken / "main.py").write_text("import sys\nsys.exit(3)\n", encoding="utf-8")
        bad_python = self.layout.base / "bad-python"
        bad_python.write_text("#!/nonexistent/interpreter\n", encoding="utf-8")
        bad_python.chmod(0o755)
        ctl = self.controller(self.local_config(broken))
        response = ctl.request("POST", "/create/backend/start")
        self.assertEqual(response.status_code, 200, response.text)
        self.wait_backend(ctl, owned=False, state="stopped",
                          error="ComfyUI exited with code 3. Check the installation and restart it.")
        configured = ctl.request("POST", "/create/config", json=self.local_config(python=str(bad_python)))
        self.assertEqual(configured.status_code, 200, configured.text)
        self.assertIsNone(configured.json()["backend"]["error"])
        response = ctl.request("POST", "/create/backend/start")
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(response.json()["backend"]["error"],
                         "ComfyUI could not start. Check its installation and Python executable.")
        self.assertEqual(response.json()["backend"]["state"], "stopped")
        self.assertFalse(cs.port_accepts(BACKEND_PORT))


class ForeignBackendTest(BackendCase):
    def test_port_held_by_a_backend_the_controller_does_not_own(self):
        occupied = "Port 18010 is occupied by a backend this controller does not own."
        foreign = self.fc.FakeComfy(port=BACKEND_PORT)
        foreign.start()
        self.addCleanup(foreign.stop)
        ctl = self.controller(self.local_config())
        backend = self.status(ctl)
        self.assertEqual((backend["running"], backend["owned"], backend["ready"], backend["error"], backend["state"]),
                         (True, False, False, occupied, "running"))
        for path in ("/create/backend/start", "/create/backend/restart"):
            response = ctl.request("POST", path)
            self.assertEqual((response.status_code, response.json()), (409, {"detail": occupied}))
        response = ctl.request("POST", "/create/sessions")
        self.assertEqual((response.status_code, response.json()), (409, {"detail": occupied}))
        self.assertFalse(self.record_path.exists())


class ManagedBackendTest(BackendCase):
    def test_managed_start_uses_the_ready_receipt(self):
        self.layout.state_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        module = cs.load_app(self.layout.addon_dir)
        revision = module.Installer(self.layout.addon_dir, self.layout.state_dir)._revision()
        cs.write_json(self.layout.state_file("ready.json"), {
            "runtime": "cpu", "profile": "base", "python": cs.PYTHON, "backend_dir": str(self.installation),
            "revision": revision})
        ctl = self.controller({"mode": "managed", "backend_url": "http://127.0.0.1:18010"})
        record = self.start_and_record(ctl)
        self.assertEqual(record["argv"], ["main.py", "--listen", "127.0.0.1", "--port", "18010", "--cpu"])
        self.assertEqual(Path(record["cwd"]).resolve(), self.installation.resolve())
        backend = self.wait_backend(ctl, ready=True)
        self.assertEqual((backend["owned"], backend["controllable"]), (True, True))
        self.assertEqual(ctl.request("POST", "/create/sessions").json()["backend_url"], "http://127.0.0.1:18010")
        ctl.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ctl.proc.wait(60), 0, ctl.log())
        self.assertFalse(cs.group_alive(record["pgid"]))


if __name__ == "__main__":
    unittest.main()

"""The controller as a real process (uvicorn serving app:app from a copied add-on folder on a free port):
start-up refusals, the sidecar secret over HTTP and on the WebSocket handshake, shutdown and the entry point."""

import os
import signal
import socket
import subprocess
import unittest
from pathlib import Path
from unittest import mock

import controller_support as cs

TOKEN = "process-sidecar-secret"


def open_handshake(port: int, path: str, token=None):
    """A raw WebSocket opening handshake: (status code, the open connection); 101 when accepted."""
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if token is not None:
        lines.append(f"X-Quillmarsh-Sidecar-Token: {token}")
    conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
    data = b""
    while b"\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return (int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0), conn


def handshake(port: int, path: str, token=None) -> int:
    status, conn = open_handshake(port, path, token)
    conn.close()
    return status


class StartupRefusalTest(unittest.TestCase):
    def test_refused_state_folders_and_configurations(self):
        def in_checkout(layout):
            (layout.base / "repo" / ".git").mkdir(parents=True)
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.base / "repo" / "deep" / "state")}

        def in_worktree(layout):
            (layout.base / "wt").mkdir()
            (layout.base / "wt" / ".git").write_text("gitdir: /elsewhere\n", encoding="utf-8")
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.base / "wt" / "state")}

        def checkout_is_state(layout):
            (layout.base / "self" / ".git").mkdir(parents=True)
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.base / "self")}

        def under_root(layout):
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.root / "state")}

        def root_itself(layout):
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.root)}

        def beside_script(layout):
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.addon_dir / "state")}

        def through_link(layout):
            (layout.base / "link").symlink_to(layout.root)
            return {"QUILLMARSH_CREATE_STATE_DIR": str(layout.base / "link" / "state")}

        def packages_dir_under_root(layout):
            return {"QUILLMARSH_CREATE_STATE_DIR": "", "QUILLMARSH_PACKAGES_DIR": str(layout.root / "packages")}

        def bad_url(layout):
            layout.write_config({"mode": "existing", "backend_url": "http://u:p@127.0.0.1:9"})
            return {}

        def bad_mode(layout):
            layout.write_config({"mode": "cloud", "backend_url": "http://127.0.0.1:9"})
            return {}

        def managed_elsewhere(layout):
            layout.write_config({"mode": "managed", "backend_url": "http://127.0.0.1:9"})
            return {}

        outside = "Tarvo Create state must live outside the repository."
        cases = [
            ("inside a checkout", in_checkout, outside),
            ("inside a worktree", in_worktree, outside),
            ("a checkout itself", checkout_is_state, outside),
            ("under the add-on root", under_root, outside),
            ("the add-on root", root_itself, outside),
            ("beside the script", beside_script, outside),
            ("through a link into the root", through_link, outside),
            ("packages folder under the root", packages_dir_under_root, outside),
            ("invalid backend URL", bad_url,
             "invalid backend URL: Use a ComfyUI origin without credentials, paths, queries, or fragments."),
            ("unknown mode", bad_mode, "unknown backend mode"),
            ("managed mode elsewhere", managed_elsewhere, "invalid backend URL for managed mode"),
        ]
        for name, prepare, text in cases:
            with self.subTest(name), cs.Layout() as layout:
                env = prepare(layout)
                with cs.ControllerProcess(layout, env=env) as ctl:
                    cs.wait_until(lambda: ctl.proc.poll() is not None, 60, 0.05, "the controller kept running")
                    self.assertNotEqual(ctl.proc.returncode, 0)
                    self.assertIn(text, ctl.log())
                    if name == "under the add-on root":
                        self.assertFalse((layout.root / "state").exists())
                    self.assertFalse(cs.port_accepts(ctl.port))


class StateFolderTest(unittest.TestCase):
    def test_state_folder_sources(self):
        with cs.Layout() as layout:
            module = cs.load_app(layout.addon_dir)
            base = layout.base
            cases = [
                ({"QUILLMARSH_CREATE_STATE_DIR": str(base / "a"), "QUILLMARSH_PACKAGES_DIR": str(base / "p"),
                  "XDG_DATA_HOME": str(base / "x")}, base / "a"),
                ({"QUILLMARSH_PACKAGES_DIR": str(base / "p"), "XDG_DATA_HOME": str(base / "x")},
                 base / "p" / "tarvo-create-runtime"),
                ({"XDG_DATA_HOME": str(base / "x")}, base / "x" / "quillmarsh" / "tarvo-create"),
                ({"HOME": str(base / "home")}, base / "home" / ".local" / "share" / "quillmarsh" / "tarvo-create"),
                ({"HOME": str(base / "home2"), "XDG_DATA_HOME": ""},
                 base / "home2" / ".local" / "share" / "quillmarsh" / "tarvo-create"),
            ]
            for env, expected in cases:
                with self.subTest(env=sorted(env)):
                    clean = {k: v for k, v in os.environ.items()
                             if k not in ("QUILLMARSH_CREATE_STATE_DIR", "QUILLMARSH_PACKAGES_DIR", "XDG_DATA_HOME")}
                    with mock.patch.dict(os.environ, {**clean, **env}, clear=True):
                        state = module.resolve_state_dir(layout.addon_dir)
                    self.assertEqual(state, expected.resolve())
                    self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)


class RealProcessTest(unittest.TestCase):
    def setUp(self):
        self.fc = cs.fake_comfy_module()
        self.fake = self.fc.FakeComfy()
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.layout = cs.Layout()
        self.addCleanup(self.layout.cleanup)
        self.layout.write_config({"mode": "existing", "backend_url": self.fake.origin})

    def test_sidecar_secret_over_http_and_on_the_socket_handshake(self):
        with cs.ControllerProcess(self.layout, token=TOKEN) as ctl:
            ctl.wait_healthy()
            health = ctl.request("GET", "/health", token=None)
            self.assertEqual((health.status_code, health.json()), (200, {"status": "ok", "addon": "tarvo-create"}))
            for token in (None, "", "wrong", TOKEN.upper()):
                with self.subTest(http_token=token):
                    refused = ctl.request("GET", "/create/status", token=token)
                    self.assertEqual((refused.status_code, refused.json()), (403, {"detail": "Invalid sidecar token"}))
                    refused = ctl.request("POST", "/create/sessions", token=token)
                    self.assertEqual(refused.status_code, 403)
            self.assertEqual(ctl.request("GET", "/create/status").status_code, 200)
            session = ctl.request("POST", "/create/sessions")
            self.assertEqual(session.status_code, 200, session.text)
            path = f"/studio/{session.json()['id']}/ws"
            for token in (None, "", "wrong", TOKEN + "x"):
                with self.subTest(ws_token=token):
                    self.assertEqual(handshake(ctl.port, path, token), 403)
            self.assertEqual(self.fake.ws_clients(), [])  # refused before the route ran
            self.assertEqual(handshake(ctl.port, "/studio/abc/ws", TOKEN), 403)  # the route's own refusal
            status, conn = open_handshake(ctl.port, path, TOKEN)
            self.addCleanup(conn.close)
            self.assertEqual(status, 101)
            cs.wait_until(lambda: self.fake.ws_clients(), 60, message="the backend socket was not opened")
            self.assertEqual(self.fake.ws_clients(), ["tarvo-create-" + session.json()["id"]])
            for entry in self.fake.log + self.fake.ws_log:
                self.assertNotIn(TOKEN, repr(entry))

    def test_without_secret_nothing_is_required(self):
        with cs.ControllerProcess(self.layout) as ctl:
            ctl.wait_healthy()
            self.assertEqual(ctl.request("GET", "/create/status", token=None).status_code, 200)
            self.assertEqual(ctl.request("GET", "/create/status", token="anything").status_code, 200)

    def test_sigterm_ends_the_controller_cleanly(self):
        with cs.ControllerProcess(self.layout, token=TOKEN) as ctl:
            ctl.wait_healthy()
            sid = ctl.request("POST", "/create/sessions").json()["id"]
            ctl.proc.send_signal(signal.SIGTERM)
            self.assertEqual(ctl.proc.wait(60), 0, ctl.log())
        self.assertIn(sid, cs.read_json(self.layout.state_file("sessions.json")))
        with cs.ControllerProcess(self.layout, token=TOKEN) as again:
            again.wait_healthy()
            self.assertEqual(again.request("GET", f"/create/sessions/{sid}").status_code, 200)

    def test_access_log_never_shows_a_whole_session_id(self):
        # The program keeps the controller's output in its own log; a session id is the studio's key.
        with cs.ControllerProcess(self.layout, token=TOKEN) as ctl:
            ctl.wait_healthy()
            sid = ctl.request("POST", "/create/sessions").json()["id"]
            self.assertEqual(ctl.request("GET", f"/create/sessions/{sid}").status_code, 200)
            self.assertEqual(ctl.request("GET", f"/studio/{sid}/users").status_code, 200)
            ctl.proc.send_signal(signal.SIGTERM)
            self.assertEqual(ctl.proc.wait(60), 0, ctl.log())
            log = ctl.log()
        self.assertIn(f"/create/sessions/{sid[:6]}…", log)
        self.assertIn(f"/studio/{sid[:6]}…/users", log)
        self.assertNotIn(sid, log)
        self.assertNotIn(TOKEN, log)

    def test_started_by_hand(self):
        port = cs.free_port()
        env = dict(os.environ, QUILLMARSH_CREATE_STATE_DIR=str(self.layout.state_dir), PYTHONDONTWRITEBYTECODE="1")
        env.pop("QUILLMARSH_SIDECAR_TOKEN", None)
        log = open(self.layout.base / "by-hand.log", "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([cs.PYTHON, "-B", "app.py", "--port", str(port)], cwd=self.layout.addon_dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def finish():
            if proc.poll() is None:
                proc.terminate()
                proc.wait(60)
        self.addCleanup(finish)
        import httpx

        def healthy():
            self.assertIsNone(proc.poll(), (self.layout.base / "by-hand.log").read_text())
            try:
                return httpx.get(f"http://127.0.0.1:{port}/health", trust_env=False, timeout=2).json()
            except httpx.HTTPError:
                return None
        self.assertEqual(cs.wait_until(healthy, 60, 0.05), {"status": "ok", "addon": "tarvo-create"})
        proc.terminate()
        self.assertEqual(proc.wait(60), 0)

    def test_default_port_and_host(self):
        module = cs.load_app(self.layout.addon_dir)
        with mock.patch("uvicorn.run") as run:
            module.main([])
            module.main(["--port", "18111"])
        self.assertEqual([(c.kwargs["host"], c.kwargs["port"]) for c in run.call_args_list],
                         [("127.0.0.1", 18009), ("127.0.0.1", 18111)])


if __name__ == "__main__":
    unittest.main()

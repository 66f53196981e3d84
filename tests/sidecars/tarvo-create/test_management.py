"""Management endpoints of the controller in process: configuration, set-up, backend actions, readiness,
the status object and the sidecar secret. Nothing here starts a backend or touches the fixed ports."""

import json
import os
import stat
import unittest

import controller_support as cs

TOKEN = "s3cret-sidecar-token"
ORIGIN_ERROR = "Use a ComfyUI origin without credentials, paths, queries, or fragments."


class ConfigurationTest(cs.FakeBackendCase):
    def test_bad_configurations(self):
        cases = [
            ({"mode": "bogus"}, 400, "Choose managed, local installation, or URL connection mode."),
            ({"mode": ""}, 400, "Choose managed, local installation, or URL connection mode."),
            ({"mode": "existing"}, 400, "Enter the existing ComfyUI backend origin explicitly."),
            ({"mode": "existing", "backend_url": None}, 400, "Enter the existing ComfyUI backend origin explicitly."),
            ({"mode": "existing", "backend_url": "  "}, 400, "Enter the existing ComfyUI backend origin explicitly."),
            ({"mode": "existing", "backend_url": "http://u:p@127.0.0.1:18010"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://u@127.0.0.1:18010"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188/comfy"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188/?a=1"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188?"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188#top"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188\\"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1%3A8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1 :8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188\n"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:8188\x7f"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://[::1"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://[zz]:8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://a<b:8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://\ud800x:8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://b\u00fccher..example:8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://\u0661\u0662:8188"}, 400, ORIGIN_ERROR),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:99999"}, 400, "Invalid backend port."),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:0"}, 400, "Invalid backend port."),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:port"}, 400, "Invalid backend port."),
            ({"mode": "existing", "backend_url": "http://127.0.0.1:"}, 400, "Invalid backend port."),
            ({"mode": "existing", "backend_url": "ftp://127.0.0.1:8188"}, 400, "Enter an HTTP or HTTPS ComfyUI origin."),
            ({"mode": "existing", "backend_url": "ws://127.0.0.1:8188"}, 400, "Enter an HTTP or HTTPS ComfyUI origin."),
            ({"mode": "existing", "backend_url": "127.0.0.1:8188"}, 400, "Enter an HTTP or HTTPS ComfyUI origin."),
            ({"mode": "local"}, 400, "Enter the folder of the local ComfyUI installation."),
            ({"mode": "local", "comfy_directory": "/nonexistent-comfy", "python_executable": "/usr/bin/python3"},
             400, "The local ComfyUI folder must exist and hold main.py."),
            ({"mode": "local", "comfy_directory": "relative/comfy", "python_executable": "/usr/bin/python3"},
             400, "Enter absolute paths for the local ComfyUI installation."),
        ]
        before = dict(self.c.config)
        for body, code, detail in cases:
            with self.subTest(body=body):
                self.assert_detail(self.client.post("/create/config", json=body), code, detail)
                self.assertEqual(self.c.config, before)

    def test_accepted_origins(self):
        port = cs.free_port()
        through_the_endpoint = [  # loopback only: the answer's readiness asks the backend
            (self.fake.origin + "/", self.fake.origin),
            (f"HTTP://LocalHost:{port}", f"http://localhost:{port}"),
            (f"http://[::1]:{port}", f"http://[::1]:{port}"),
        ]
        for given, stored in through_the_endpoint:
            with self.subTest(given=given):
                response = self.client.post("/create/config", json={"mode": "existing", "backend_url": given})
                self.assertEqual(response.status_code, 200, response.text)
                self.assertEqual((response.json()["backend_url"], self.c.config["backend_url"]), (stored, stored))
                self.assertEqual(cs.read_json(self.ctl.layout.state_file("config.json"))["backend_url"], stored)
        for given, stored in [("https://Comfy.Example:8443", "https://comfy.example:8443"),
                              ("http://b\u00fccher.example", "http://b\u00fccher.example"),
                              ("http://my_host-2.lan", "http://my_host-2.lan")]:
            with self.subTest(given=given):
                self.assertEqual(self.module.normalize_origin(given), stored)

    def test_local_installation_checks(self):
        folder = self.ctl.layout.base / "comfy"
        folder.mkdir()
        cases = [
            ({"comfy_directory": str(folder)}, "Enter the Python executable of the local ComfyUI installation."),
            ({"comfy_directory": str(folder), "python_executable": "/usr/bin/python3"},
             "The local ComfyUI folder must exist and hold main.py."),
        ]
        for extra, detail in cases:
            with self.subTest(extra=extra):
                self.assert_detail(self.client.post("/create/config", json={"mode": "local", **extra}), 400, detail)
        (folder / "main.py").write_text("", encoding="utf-8")
        plain = self.ctl.layout.base / "not-executable"
        plain.write_text("", encoding="utf-8")
        self.assert_detail(self.client.post("/create/config", json={
            "mode": "local", "comfy_directory": str(folder), "python_executable": str(plain)}), 400,
            "The Python executable of the local ComfyUI installation does not exist.")

    def test_framework_validation(self):
        cases = [
            ("/create/config", {}),
            ("/create/config", {"mode": 5}),
            ("/create/config", {"mode": None}),
            ("/create/config", {"mode": "existing", "backend_url": 5}),
            ("/create/config", {"mode": "managed", "extra": 1}),
            ("/create/config", ["managed"]),
            ("/create/setup", {"runtime": "cpu"}),
            ("/create/setup", {"runtime": "cpu", "profile": 1}),
            ("/create/setup", {"runtime": "cpu", "profile": "base", "hf_token": 5}),
            ("/create/setup", {"runtime": "cpu", "profile": "base", "other": "x"}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(self.client.post(path, json=body).status_code, 422)

    def test_existing_origin_is_saved_compact_and_private(self):
        response = self.client.post("/create/config", json={"mode": "existing", "backend_url": self.fake.origin + "/"})
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual((response.json()["mode"], response.json()["backend_url"]), ("existing", self.fake.origin))
        path = self.ctl.layout.state_file("config.json")
        self.assertEqual(path.read_text(encoding="utf-8"),
                         json.dumps({"mode": "existing", "backend_url": self.fake.origin}, separators=(",", ":")))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.ctl.layout.state_dir).st_mode), 0o700)
        upper = self.client.post("/create/config", json={"mode": "existing",
                                                         "backend_url": self.fake.origin.replace("http", "HTTP")})
        self.assertEqual(upper.json()["backend_url"], self.fake.origin)

    def test_refusals_while_shutting_down(self):
        self.c.closing = True
        try:
            for method, path, body in [("POST", "/create/config", {"mode": "existing", "backend_url": self.fake.origin}),
                                       ("POST", "/create/backend/start", None),
                                       ("POST", "/create/backend/restart", None)]:
                with self.subTest(path=path):
                    self.assert_detail(self.client.request(method, path, json=body), 503,
                                       "The creator add-on is shutting down.")
        finally:
            self.c.closing = False


class SetupAndBackendActionsTest(unittest.TestCase):
    def test_refusals(self):
        fc = cs.fake_comfy_module()
        with fc.FakeComfy() as fake, cs.InProcess() as ctl:
            client = ctl.client
            managed = [
                ("/create/setup", {"runtime": "tpu", "profile": "base"}, 400,
                 "Choose a supported runtime and model profile."),
                ("/create/setup", {"runtime": "cpu", "profile": "huge"}, 400,
                 "Choose a supported runtime and model profile."),
                ("/create/setup", {"runtime": "cpu", "profile": "base"}, 409,
                 "This build carries no pinned ComfyUI release. Connect to an existing ComfyUI or register a local "
                 "installation."),
                ("/create/backend/start", None, 409, "Finish managed setup before starting ComfyUI."),
                ("/create/backend/restart", None, 409, "Finish managed setup before starting ComfyUI."),
            ]
            for path, body, code, detail in managed:
                with self.subTest(mode="managed", path=path, body=body):
                    response = client.post(path, json=body)
                    self.assertEqual((response.status_code, response.json()), (code, {"detail": detail}))
            self.assertEqual(client.post("/create/cancel-setup").json()["state"], ctl.controller.installer.status()["state"])
            ctl.controller.config = {"mode": "existing", "backend_url": fake.origin}
            existing = [
                ("/create/setup", {"runtime": "cpu", "profile": "base"}, 409,
                 "Switch to managed mode to install the backend."),
                ("/create/setup", {"runtime": "tpu", "profile": "base"}, 409,
                 "Switch to managed mode to install the backend."),
                ("/create/backend/start", None, 409,
                 "Register a local ComfyUI installation to control it, or use managed ComfyUI."),
                ("/create/backend/restart", None, 409,
                 "Register a local ComfyUI installation to control it, or use managed ComfyUI."),
                ("/create/backend/stop", None, 409, "This URL-only backend is controlled by its host application."),
            ]
            for path, body, code, detail in existing:
                with self.subTest(mode="existing", path=path, body=body):
                    response = client.post(path, json=body)
                    self.assertEqual((response.status_code, response.json()), (code, {"detail": detail}))


class ReadinessTest(unittest.TestCase):
    def status(self, fake=None, *, runtime=None):
        with cs.Layout() as layout:
            if runtime is not None:
                cs.write_json(layout.addon_dir / "runtime.json", runtime)
            origin = fake.origin if fake is not None else f"http://127.0.0.1:{cs.free_port()}"
            with cs.InProcess(layout=layout, config={"mode": "existing", "backend_url": origin}) as ctl:
                return ctl.client.get("/create/status").json()

    def test_status_object_and_ready_backend(self):
        fc = cs.fake_comfy_module()
        with fc.FakeComfy() as fake:
            status = self.status(fake)
        self.assertEqual(status["backend"], {"running": True, "ready": True, "owned": False, "error": None,
                                             "missing_nodes": [], "missing_models": [], "controllable": False,
                                             "state": "running"})
        self.assertEqual((status["mode"], status["backend_url"]), ("existing", fake.origin))
        self.assertNotIn("comfy_directory", status)
        self.assertEqual(status["session_ttl_seconds"], 86400)
        self.assertEqual((status["default_runtime"], status["supported_runtimes"], status["default_profile"]),
                         ("cuda", ["cuda", "cpu", "mps"], "workflow"))
        for member in ("state", "phase", "progress", "bytes_done", "bytes_total", "files_done", "files_total", "error",
                       "runtime", "profile"):
            self.assertIn(member, status["setup"])
        self.assertIn("pinned", status["catalog"])
        self.assertIn("free_bytes", status["disk"])

    def test_readiness_table(self):
        fc = cs.fake_comfy_module()
        runtime = cs.read_json(cs.SOURCE / "runtime.json")
        cases = [
            ("missing nodes", lambda f: [f.object_info.pop("TarvoSampler"), f.object_info.pop("CLIPLoader")], None,
             dict(running=True, ready=False, error="The backend is missing required workflow nodes or models.",
                  missing_nodes=["CLIPLoader", "TarvoSampler"], missing_models=[], state="running")),
            ("missing model", lambda f: f.models["unet"].clear(), None,
             dict(running=True, ready=False, error="The backend is missing required workflow nodes or models.",
                  missing_nodes=[], missing_models=["tarvo-base.safetensors"], state="running")),
            ("model lists unavailable", lambda f: f.failures.update({"models/*": {"status": 500, "body": "x"}}), None,
             dict(running=True, ready=False, error="The backend is missing required workflow nodes or models.",
                  missing_nodes=[], missing_models=["tarvo-base.safetensors", "tarvo-text.safetensors",
                                                    "tarvo-vae.safetensors"], state="running")),
            ("no required node list", lambda f: None, {k: v for k, v in runtime.items() if k != "required_node_classes"},
             dict(running=True, ready=False, error="The bundled v5 workflow is unavailable. Reinstall Tarvo Create.",
                  missing_nodes=[], missing_models=[], state="running")),
            ("catalogue not an object", lambda f: f.failures.update({"object_info": {"status": 200, "body": "[]"}}),
             None, dict(running=False, ready=False, error=None, missing_nodes=[], missing_models=[], state="stopped")),
            ("backend stopped", lambda f: f.stop(), None,
             dict(running=False, ready=False, error=None, missing_nodes=[], missing_models=[], state="stopped")),
        ]
        for name, prepare, runtime_override, expected in cases:
            with self.subTest(name), fc.FakeComfy() as fake:
                prepare(fake)
                backend = self.status(fake, runtime=runtime_override)["backend"]
                self.assertEqual(backend, dict(expected, owned=False, controllable=False))

    def test_proxy_settings_of_the_environment_are_ignored(self):
        fc = cs.fake_comfy_module()
        dead = f"http://127.0.0.1:{cs.free_port()}"
        with fc.FakeComfy() as fake, cs.InProcess(
                config={"mode": "existing", "backend_url": fake.origin},
                env={"HTTP_PROXY": dead, "http_proxy": dead, "ALL_PROXY": dead, "all_proxy": dead,
                     "NO_PROXY": "", "no_proxy": ""}) as ctl:
            self.assertTrue(ctl.client.get("/create/status").json()["backend"]["ready"])


class AcceptanceTest(cs.FakeBackendCase):
    def test_configuration_status_and_sessions(self):
        self.assert_detail(self.client.post("/create/config", json={"mode": "bogus"}), 400,
                           "Choose managed, local installation, or URL connection mode.")
        self.assert_detail(self.client.post("/create/config", json={
            "mode": "existing", "backend_url": "http://u:p@127.0.0.1:18010"}), 400, ORIGIN_ERROR)
        answer = self.client.post("/create/config", json={"mode": "existing", "backend_url": self.fake.origin}).json()
        self.assertEqual(answer["mode"], "existing")
        backend = self.client.get("/create/status").json()["backend"]
        self.assertEqual((backend["running"], backend["ready"], backend["controllable"], backend["state"]),
                         (True, True, False, "running"))
        session = self.client.post("/create/sessions").json()
        self.assertRegex(session["id"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(session["studio_path"], f"/api/create/studio/{session['id']}/")
        self.assertAlmostEqual(session["expires_at"] - self.c.sessions[session["id"]]["created_at"], 86400)
        self.assert_detail(self.client.get("/create/sessions/abc/outputs/x/metadata"), 404, "Studio session not found.")


class SidecarTokenTest(unittest.TestCase):
    def test_every_request_but_health_needs_the_secret(self):
        fc = cs.fake_comfy_module()
        with fc.FakeComfy() as fake, cs.InProcess(config={"mode": "existing", "backend_url": fake.origin},
                                                  token=TOKEN) as ctl:
            client = ctl.client
            sid = client.post("/create/sessions").json()["id"]
            ctl.controller.record_job(ctl.controller.sessions[sid], "P1", {}, None, {})
            fake.queue_prompt("P1")
            config_before = dict(ctl.controller.config)
            sessions_before = set(ctl.controller.sessions)
            routes = [("GET", "/create/status"), ("POST", "/create/config"), ("POST", "/create/setup"),
                      ("POST", "/create/cancel-setup"), ("POST", "/create/backend/start"),
                      ("POST", "/create/backend/stop"), ("POST", "/create/backend/restart"),
                      ("POST", "/create/sessions"), ("GET", f"/create/sessions/{sid}"),
                      ("POST", f"/create/sessions/{sid}/cancel"), ("GET", f"/create/sessions/{sid}/outputs/x"),
                      ("GET", f"/create/sessions/{sid}/outputs/x/metadata"),
                      ("GET", f"/create/sessions/{sid}/outputs/x/provenance"), ("HEAD", "/health"),
                      ("POST", "/health"), ("GET", "/nowhere")]
            for method in ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"):
                routes += [(method, f"/studio/{sid}/"), (method, f"/studio/{sid}/prompt"),
                           (method, f"/studio/{sid}/queue")]
            bodies = {"/create/config": {"mode": "existing", "backend_url": "http://127.0.0.1:1"},
                      "/create/setup": {"runtime": "cpu", "profile": "base"}}
            for method, path in routes:
                body = bodies.get(path)
                for label, headers in [("none", {"X-Quillmarsh-Sidecar-Token": ""}),
                                       ("wrong", {"X-Quillmarsh-Sidecar-Token": "wrong"}),
                                       ("same length", {"X-Quillmarsh-Sidecar-Token": TOKEN[:-1] + "X"}),
                                       ("longer", {"X-Quillmarsh-Sidecar-Token": TOKEN + "x"})]:
                    with self.subTest(method=method, path=path, token=label):
                        if label == "none":
                            response = cs_request_without_token(ctl, method, path, body)
                        else:
                            response = client.request(method, path, json=body, headers=headers)
                        self.assertEqual(response.status_code, 403)
                        if method != "HEAD":
                            self.assertEqual(response.json(), {"detail": "Invalid sidecar token"})
                with self.subTest(method=method, path=path, token="right"):
                    response = client.request(method, path, json=body)
                    self.assertFalse(response.status_code == 403 and
                                     response.content == b'{"detail":"Invalid sidecar token"}', response.text)
                    if path == "/create/config":  # the right token reached the handler; put the backend back
                        ctl.controller.config = dict(config_before)
            self.assertEqual(ctl.controller.config, config_before)
            unauthorised = cs_request_without_token(ctl, "GET", "/health", None)
            self.assertEqual((unauthorised.status_code, unauthorised.json()), (200, {"status": "ok",
                                                                                    "addon": "tarvo-create"}))
            self.assertGreater(len(ctl.controller.sessions), len(sessions_before))
            self.assertTrue(fake.log)
            for entry in fake.log:
                self.assertNotIn("x-quillmarsh-sidecar-token", entry["headers"])
                self.assertNotIn(TOKEN, json.dumps(entry["headers"]) + entry["query_string"])


def cs_request_without_token(ctl, method, path, body):
    from starlette.testclient import TestClient

    bare = TestClient(ctl.module.app)  # no default headers, same running app
    return bare.request(method, path, json=body)


if __name__ == "__main__":
    unittest.main()

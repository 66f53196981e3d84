"""The managed set-up (installer.py) against loopback servers: archives and model files made at test time,
the stand-in package index for pip, and the definition files the add-on ships."""
import errno
import json
import logging
import os
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import installer_support as support
from installer_support import Rig, file_member, sha256, special_member, tar_bytes, wait_for

NO_PINS = ("This build carries no pinned ComfyUI release. Connect to an existing ComfyUI or register a local "
           "installation.")
CHOOSE = "Choose a supported runtime and model profile."


class InstallerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module_dir = tempfile.TemporaryDirectory(prefix="tarvo-installer-")
        cls.module, cls.addon_dir = support.load_installer(cls.module_dir.name)
        logging.getLogger("tarvo_create.installer").addHandler(logging.NullHandler())

    @classmethod
    def tearDownClass(cls):
        cls.module_dir.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarvo-setup-")
        self.addCleanup(self.tmp.cleanup)
        self.rig = Rig(self.module, self.addon_dir, self.tmp.name)
        self.addCleanup(self.rig.stop)
        # The surroundings must not choose the interpreter or the index for the set-up.
        patcher = mock.patch.dict(os.environ)
        patcher.start()
        self.addCleanup(patcher.stop)
        for name in ("QUILLMARSH_CREATE_PYTHON", "QUILLMARSH_PACKAGE_INDEX_URL", "PIP_INDEX_URL"):
            os.environ.pop(name, None)

    def setup_in(self, folder_name, **kw):
        """A set-up whose state folder is a fresh subfolder (for several set-ups in one case)."""
        self.rig.state = Path(self.tmp.name) / folder_name
        return self.rig.setup(**kw)

    def assertReady(self, installer, status, profile="workflow", runtime="cpu"):
        self.assertEqual(status["state"], "ready", status["error"])
        self.assertEqual((status["progress"], status["error"]), (1.0, None))
        self.assertEqual(status["files_done"], status["files_total"])
        self.assertEqual(status["bytes_done"], status["bytes_total"])
        self.assertEqual(json.loads((self.rig.state / "setup.json").read_text()), status)
        receipt = json.loads((self.rig.state / "ready.json").read_text())
        self.assertEqual(installer.ready(), receipt)
        self.assertEqual((receipt["runtime"], receipt["profile"], receipt["revision"]),
                         (runtime, profile, "test-revision"))
        self.assertEqual(receipt["python"], str(self.rig.state / "venv" / "bin" / "python"))
        self.assertEqual(receipt["backend_dir"], str(self.rig.state / "backend"))
        self.assertTrue(receipt["time"].endswith("Z"))
        self.assertEqual(installer.profile(), profile)
        return receipt


class GoodSetups(InstallerCase):
    def test_setup_ends_ready(self):
        cases = [
            ("plain", {}),
            ("slow drip", {"/models/text-encoder": {"drip": 16384, "pause": 0.005}}),
        ]
        for name, behaviour in cases:
            with self.subTest(name):
                self.rig.a.behaviour = dict(behaviour)
                installer, status = self.setup_in(name.replace(" ", "-"))
                receipt = self.assertReady(installer, status)
                state = self.rig.state
                self.assertEqual(status["files_total"], 5)
                self.assertEqual(status["bytes_total"], len(self.rig.backend_tar) + len(self.rig.pack_tar) +
                                 sum(len(d) for d in self.rig.models.values()))
                self.assertEqual(receipt["backend_args"], ["--cpu"])
                # The backend source unwrapped from its top folder, the pack replacing the placeholder one.
                self.assertTrue((state / "backend" / "main.py").is_file())
                self.assertIn("TarvoSampler", (state / "backend" / "custom_nodes" / "tarvonodes" /
                                               "__init__.py").read_text())
                self.assertTrue((state / "backend" / "custom_nodes" / "tarvonodes" / "web" / "app.js").is_file())
                for mid, data in self.rig.models.items():
                    target, complete = self.rig.target(mid), state / "downloads" / sha256(data)
                    self.assertEqual(target.read_bytes(), data)
                    self.assertEqual(os.stat(target).st_ino, os.stat(complete).st_ino, "activated by hard link")
                leftovers = [p.name for p in state.rglob("*") if p.name.endswith((".part", ".staging", ".old",
                                                                                   ".tmp", ".link"))]
                self.assertEqual(leftovers, [])
                self.assertEqual(json.loads((state / "workflow.json").read_text()),
                                 json.loads((self.addon_dir / "workflow.json").read_text()))
                version = subprocess.run([receipt["python"], "-c", "import sys; print(sys.prefix)"],
                                         capture_output=True, text=True, timeout=60)
                self.assertEqual(version.stdout.strip(), str(state / "venv"))

                # A new installer on the same folder finds the set-up ready; a second set-up fetches nothing.
                again = self.rig.installer()
                self.assertEqual(again.status()["state"], "ready")
                self.assertEqual(again.ready(), receipt)
                before = len(self.rig.a.all_requests())
                again.start("cpu", "workflow")
                self.assertReady(again, self.rig.finish(again))
                self.assertEqual(len(self.rig.a.all_requests()), before)

    def test_profile_sets_only_its_models(self):
        installer, status = self.rig.setup(profile="base")
        self.assertReady(installer, status, profile="base")
        self.assertEqual(status["files_total"], 3)
        self.assertTrue(self.rig.target("vae").is_file())
        self.assertFalse(self.rig.target("base-unet").exists())
        self.assertEqual(self.rig.a.requests("/models/base-unet"), [])
        self.assertEqual(json.loads((self.rig.state / "workflow.json").read_text()),
                         json.loads((self.addon_dir / "assets" / "base-workflow.json").read_text()))

    def test_pinned_package_installed_from_the_configured_index(self):
        index = support.PackageIndex(Path(self.tmp.name) / "index")
        self.addCleanup(index.stop)
        index.add([{"name": "tarvo-tiny", "version": "1.0.0",
                    "files": {"tarvo_tiny/__init__.py": "VALUE = 7\n"}}])
        os.environ["QUILLMARSH_PACKAGE_INDEX_URL"] = index.simple_url
        self.rig.runtime["runtimes"]["cpu"]["packages"] = ["tarvo-tiny==1.0.0"]
        self.rig.runtime["python"]["system_site_packages"] = False
        installer, status = self.rig.setup()
        receipt = self.assertReady(installer, status)
        value = subprocess.run([receipt["python"], "-c", "import tarvo_tiny; print(tarvo_tiny.VALUE)"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(value.stdout.strip(), "7", value.stderr)
        self.assertEqual(index.downloads("tarvo_tiny-1.0.0-py3-none-any.whl"), 1)


class RefusedDownloads(InstallerCase):
    def test_bad_download_fails_naming_it(self):
        def flipped(data):
            return data[:100] + bytes([data[100] ^ 0x01]) + data[101:]

        cases = [
            ("model with a flipped byte", "/models/vae", flipped, "tarvo-vae.safetensors failed its SHA-256 check."),
            ("archive with a flipped byte", "/archives/tarvonodes.tar", flipped,
             "The tarvonodes archive failed its SHA-256 check."),
            ("short model", "/models/vae", lambda d: d[:-1000],
             "tarvo-vae.safetensors is smaller than its pinned size (99000 of 100000 bytes)."),
            ("long model", "/models/vae", lambda d: d + b"x" * 10, "tarvo-vae.safetensors is larger than its pinned size."),
            ("missing model", "/models/vae", None, "The download of tarvo-vae.safetensors failed: HTTP 404 Not Found."),
        ]
        for name, path, change, error in cases:
            with self.subTest(name):
                original = self.rig.a.files[path]
                if change is None:
                    del self.rig.a.files[path]
                else:
                    self.rig.a.files[path] = change(original)
                installer, status = self.setup_in(name.replace(" ", "-"))
                self.rig.a.files[path] = original
                self.assertEqual((status["state"], status["error"]), ("error", error))
                self.assertIsNone(installer.ready())
                self.assertFalse((self.rig.state / "ready.json").exists())
                self.assertEqual(list((self.rig.state / "downloads").glob("*.part")), [])
                self.assertEqual(json.loads((self.rig.state / "setup.json").read_text())["error"], error)

    def test_unsafe_archive_member_refused(self):
        outside = Path(self.tmp.name) / "outside"
        outside.mkdir()
        cases = [
            ("dot-dot", file_member("../x"), 'holds an unsafe member name "../x".'),
            ("absolute", file_member(str(outside / "abs")), f'holds an unsafe member name "{outside}/abs".'),
            ("link out", special_member("escape", "symlink", str(outside)),
             'holds a symbolic link "escape", which a setup archive may not contain.'),
            ("hard link", special_member("hard", "hardlink", "__init__.py"),
             'holds a hard link "hard", which a setup archive may not contain.'),
            ("fifo", special_member("pipe", "fifo"), 'holds a FIFO "pipe", which a setup archive may not contain.'),
            ("device", special_member("tty", "chr"),
             'holds a device file "tty", which a setup archive may not contain.'),
        ]
        good = self.rig.pack_tar
        for name, member, error in cases:
            with self.subTest(name):
                self.rig.set_pack(tar_bytes(self.rig.pack_members + [member]))
                _, status = self.setup_in(name.replace(" ", "-"))
                self.assertEqual((status["state"], status["error"]), ("error", "The tarvonodes archive " + error))
                nodes = self.rig.state / "backend" / "custom_nodes"
                self.assertEqual(sorted(p.name for p in nodes.iterdir()), ["tarvonodes"])
                self.assertFalse((nodes / "tarvonodes" / ".tarvo-archive.json").exists(), "the pack stays absent")
                self.assertEqual(list(outside.iterdir()), [])
                self.assertFalse((nodes / "x").exists())
                self.assertFalse((self.rig.state / "ready.json").exists())
        self.rig.set_pack(good)


def stall_timed_from_the_hold(installer, held, seconds):
    """Gives the vae download a stall limit of `seconds` only once the `held` bytes the server sends before
    it holds are in: the stall is then timed from the hold alone, however slowly a busy machine delivers
    what comes before it (every other transfer keeps the ordinary limit)."""
    receive = installer._receive

    def receive_vae(item, response, part, offset, mode, digest):
        if item.name == "vae" and not offset:
            read1, got = response.read1, [0]

            def read_counted(size):
                if got[0] >= held:
                    installer.stall_timeout = seconds
                    installer._socket.settimeout(seconds)
                block = read1(size)
                got[0] += len(block)
                return block

            response.read1 = read_counted
        return receive(item, response, part, offset, mode, digest)

    installer._receive = receive_vae


class CancelAndResume(InstallerCase):
    def interrupted_then_resumed(self, behaviour, *, cancel, stall=None):
        """Breaks the vae download as `behaviour` says, then sets up again: answers (first status, second
        status, the size the partial file had, the vae requests). `stall`: the seconds without a byte that
        fail the held download."""
        self.rig.a.behaviour["/models/vae"] = dict(behaviour, times=1)
        installer = self.rig.installer()
        if stall is not None:
            stall_timed_from_the_hold(installer, behaviour["hold_after"], stall)
        installer.start("cpu", "workflow")
        partial = self.rig.partial("vae")
        if cancel:
            wait_for(lambda: partial.is_file() and partial.stat().st_size == behaviour["hold_after"], 60,
                     "the first bytes of the download")
            self.assertIn(installer.cancel()["state"], ("cancelling", "cancelled"))
        first = self.rig.finish(installer)
        installer.stall_timeout = self.module.STALL_TIMEOUT
        size = partial.stat().st_size
        self.rig.a.release()
        installer.start("cpu", "workflow")
        second = self.rig.finish(installer)
        self.assertReady(installer, second)
        return first, second, size, self.rig.a.requests("/models/vae")

    def test_interrupted_download_resumes_with_a_range(self):
        cases = [
            ("cancel", {"hold_after": 40000}, True, None, ("cancelled", None)),
            ("stall", {"hold_after": 40000}, False, 2,
             ("error", "No data arrived for 2 seconds while downloading tarvo-vae.safetensors. "
                       "Set up again to resume it.")),
            ("closed early", {"cut_after": 30000}, False, None,
             ("error", "The download of tarvo-vae.safetensors was interrupted after 30000 of 100000 bytes. "
                       "Set up again to resume it.")),
        ]
        for name, behaviour, cancel, stall, expected in cases:
            with self.subTest(name):
                self.rig.state = Path(self.tmp.name) / name.replace(" ", "-")
                self.rig.a.released.clear()
                self.rig.a.log.clear()
                first, _, size, requests = self.interrupted_then_resumed(behaviour, cancel=cancel, stall=stall)
                self.assertEqual((first["state"], first["error"]), expected)
                self.assertEqual(size, next(iter(v for k, v in behaviour.items())))
                self.assertEqual(len(requests), 2)
                self.assertNotIn("range", requests[0]["headers"])
                self.assertEqual(requests[1]["headers"]["range"], f"bytes={size}-")
                self.assertEqual((requests[1]["status"], requests[1]["sent"]), (206, 100000 - size))
                self.assertEqual(self.rig.target("vae").read_bytes(), self.rig.models["vae"])

    def test_reset_connection_resumes(self):
        first, _, size, requests = self.interrupted_then_resumed({"reset_after": 50000}, cancel=False)
        self.assertEqual(first["state"], "error")
        self.assertIn("tarvo-vae.safetensors", first["error"])
        self.assertTrue(first["error"].endswith("Set up again to resume it."), first["error"])
        if size:
            self.assertEqual(requests[1]["headers"]["range"], f"bytes={size}-")

    def test_busy_setup_refused_and_close_cancels(self):
        self.rig.a.behaviour["/models/vae"] = {"hold_after": 1000}
        installer = self.rig.installer()
        installer.start("cpu", "workflow")
        with self.assertRaises(self.module.SetupRefused) as refused:
            installer.start("cpu", "workflow")
        self.assertEqual(refused.exception.status_code, 409)
        self.assertEqual(installer.profile(), "workflow")
        wait_for(lambda: self.rig.partial("vae").is_file() and self.rig.partial("vae").stat().st_size == 1000)
        installer.close()
        self.assertFalse(installer._thread.is_alive())
        self.assertEqual(installer.status()["state"], "cancelled")
        self.assertEqual(json.loads((self.rig.state / "setup.json").read_text())["state"], "cancelled")
        self.assertIsNone(installer.profile())
        with self.assertRaises(self.module.SetupRefused) as refused:
            installer.start("cpu", "workflow")
        self.assertEqual((refused.exception.status_code, refused.exception.detail),
                         (503, "The creator add-on is shutting down."))
        # A controller that restarts finds the set-up cancelled, not running.
        self.assertEqual(self.rig.installer().status()["state"], "cancelled")


class Tokens(InstallerCase):
    HF, CIVITAI, ENV = "hf_s3cr3t-token-value", "civitai-k3y-value", "env-s3cr3t-value"

    def secrets(self):
        return (self.HF, self.CIVITAI, self.ENV)

    def assertNoSecret(self, text, where):
        for secret in self.secrets():
            self.assertNotIn(secret, text, where)

    def state_texts(self):
        return {str(p): p.read_text(errors="replace") for p in self.rig.state.rglob("*.json") if p.is_file()}

    def test_tokens_go_to_their_own_origin_only(self):
        os.environ["HF_TOKEN"] = self.ENV
        rig = self.rig
        rig.model("base-unet")["token"] = "hf"
        rig.model("text-encoder").update(token="hf", url=rig.a.url("/redirect/text-encoder"))
        rig.a.behaviour["/redirect/text-encoder"] = {"redirect": rig.b.url("/models/text-encoder")}
        rig.b.files["/models/text-encoder"] = rig.models["text-encoder"]
        rig.model("vae").update(token="civitai", url=rig.b.url("/models/vae"))
        rig.b.files["/models/vae"] = rig.models["vae"]
        with self.assertLogs("tarvo_create.installer", "DEBUG") as logs:
            installer, status = rig.setup(hf_token=self.HF, civitai_api_key=self.CIVITAI)
        self.assertReady(installer, status)

        def auth(server, path):
            return [r["headers"].get("authorization") for r in server.requests(path)]

        self.assertEqual(auth(rig.a, "/models/base-unet"), [f"Bearer {self.HF}"])
        self.assertEqual(auth(rig.a, "/redirect/text-encoder"), [f"Bearer {self.HF}"])
        self.assertEqual(auth(rig.b, "/models/text-encoder"), [None], "not after a redirect to another origin")
        self.assertEqual(auth(rig.b, "/models/vae"), [f"Bearer {self.CIVITAI}"])
        self.assertEqual(auth(rig.a, "/archives/backend.tar.gz") + auth(rig.a, "/archives/tarvonodes.tar"),
                         [None, None])
        self.assertNoSecret("\n".join(logs.output), "log lines")
        for path, text in self.state_texts().items():
            self.assertNoSecret(text, path)
        child_env = json.loads((rig.state / "backend" / "check-env.json").read_text())
        self.assertNotIn("HF_TOKEN", child_env)
        self.assertNoSecret(json.dumps(child_env), "the child's environment")

    def test_token_cut_out_of_error_texts(self):
        self.rig.model("vae")["token"] = "hf"
        self.rig.a.behaviour["/models/vae"] = {"status": 401, "reason": "Refused {auth}"}
        with self.assertLogs("tarvo_create.installer", "DEBUG") as logs:
            installer, status = self.rig.setup(hf_token=self.HF)
        self.assertEqual(status["state"], "error")
        self.assertEqual(status["error"],
                         "The download of tarvo-vae.safetensors failed: HTTP 401 Refused Bearer [redacted].")
        self.assertEqual(self.rig.a.requests("/models/vae")[0]["headers"]["authorization"], f"Bearer {self.HF}")
        self.assertNoSecret("\n".join(logs.output), "log lines")
        for path, text in self.state_texts().items():
            self.assertNoSecret(text, path)

    def test_token_a_header_cannot_carry_is_cut_out_too(self):
        # The request refuses such a value and quotes it escaped in its error text.
        cases = [("newline", "hf_first\nsecond-half-1"), ("carriage return and NUL", "hf_first\rsecond-half-2\x00"),
                 ("not latin-1", "hf_\u20ac-second-half-3")]
        self.rig.model("vae")["token"] = "hf"
        for name, token in cases:
            with self.subTest(name):
                secret = token.split("second", 1)[1]
                self.rig.state = Path(self.tmp.name) / name.replace(" ", "-")
                with self.assertLogs("tarvo_create.installer", "DEBUG") as logs:
                    installer, status = self.rig.setup(hf_token=token)
                self.assertEqual(status["state"], "error")
                for where, text in [("status", status["error"]), ("log lines", "\n".join(logs.output)),
                                    *self.state_texts().items()]:
                    self.assertNotIn(secret, text, where)
                    self.assertNotIn(repr(secret)[1:-1], text, where)


class ModelsFolder(InstallerCase):
    def test_models_folder_reused_when_it_matches(self):
        root = Path(self.tmp.name) / "my-models"
        (root / "unet").mkdir(parents=True)
        (root / "vae").mkdir()
        (root / "unet" / "tarvo-base.safetensors").write_bytes(self.rig.models["base-unet"])
        (root / "tarvo-text.safetensors").write_bytes(self.rig.models["text-encoder"])
        wrong = os.urandom(len(self.rig.models["vae"]))
        (root / "vae" / "tarvo-vae.safetensors").write_bytes(wrong)
        installer, status = self.rig.setup(model_root=str(root))
        self.assertReady(installer, status)
        self.assertEqual(self.rig.a.requests("/models/base-unet") + self.rig.a.requests("/models/text-encoder"), [])
        self.assertEqual(len(self.rig.a.requests("/models/vae")), 1, "a wrong digest is not reused")
        self.assertEqual(os.stat(self.rig.target("base-unet")).st_ino,
                         os.stat(root / "unet" / "tarvo-base.safetensors").st_ino)
        self.assertEqual(os.stat(self.rig.target("text-encoder")).st_ino,
                         os.stat(root / "tarvo-text.safetensors").st_ino)
        self.assertEqual(self.rig.target("vae").read_bytes(), self.rig.models["vae"])
        self.assertEqual((root / "vae" / "tarvo-vae.safetensors").read_bytes(), wrong)

    def test_models_folder_on_another_device_copied(self):
        root = Path(self.tmp.name) / "other-device"
        (root / "vae").mkdir(parents=True)
        (root / "vae" / "tarvo-vae.safetensors").write_bytes(self.rig.models["vae"])
        link = self.module._link_into_place

        def cross_device(source, target):
            if str(source).startswith(str(root)):
                raise OSError(errno.EXDEV, "Invalid cross-device link")
            return link(source, target)

        with mock.patch.object(self.module, "_link_into_place", cross_device):
            installer, status = self.rig.setup(profile="base", model_root=str(root))
        self.assertReady(installer, status, profile="base")
        self.assertEqual(self.rig.a.requests("/models/vae"), [])
        complete = self.rig.state / "downloads" / sha256(self.rig.models["vae"])
        self.assertEqual(os.stat(self.rig.target("vae")).st_ino, os.stat(complete).st_ino)
        self.assertNotEqual(os.stat(complete).st_ino, os.stat(root / "vae" / "tarvo-vae.safetensors").st_ino)
        self.assertEqual(complete.read_bytes(), self.rig.models["vae"])

    def test_missing_models_folder_refused(self):
        installer = self.rig.installer()
        for root in (str(Path(self.tmp.name) / "absent"), "relative/models"):
            with self.subTest(root), self.assertRaises(self.module.SetupRefused) as refused:
                installer.start("cpu", "workflow", model_root=root)
            self.assertEqual((refused.exception.status_code, refused.exception.detail),
                             (400, "Choose an existing models folder."))
        self.assertEqual(installer.status()["state"], "idle")


class Pins(InstallerCase):
    def test_unpinned_build_refuses_before_downloading(self):
        shipped = self.module.Installer(self.addon_dir, self.rig.state)
        self.assertEqual((shipped.default_runtime, shipped.supported_runtimes, shipped.default_profile),
                         ("cuda", ["cuda", "cpu", "mps"], "workflow"))
        cases = [("cuda", "workflow", 409, NO_PINS), ("cpu", "all", 409, NO_PINS), ("mps", "base", 409, NO_PINS),
                 ("rocm", "workflow", 400, CHOOSE), ("cpu", "huge", 400, CHOOSE), (None, None, 400, CHOOSE)]
        for runtime, profile, code, detail in cases:
            with self.subTest(runtime=runtime, profile=profile), self.assertRaises(self.module.SetupRefused) as r:
                shipped.start(runtime, profile, hf_token="t")
            self.assertEqual((r.exception.status_code, r.exception.detail), (code, detail))
        self.assertEqual(shipped.status()["state"], "idle")
        self.assertFalse((self.rig.state / "downloads").exists())
        catalog = shipped.catalog()
        self.assertFalse(catalog["pinned"])
        self.assertEqual(catalog["profiles"]["workflow"], {"files": 3, "bytes": 0, "pinned": False})
        self.assertEqual([(m["folder"], m["filename"], m["size"], m["pinned"]) for m in catalog["models"]],
                         [("unet", "tarvo-base.safetensors", 0, False), ("clip", "tarvo-text.safetensors", 0, False),
                          ("vae", "tarvo-vae.safetensors", 0, False)])

    def test_incomplete_pin_counts_as_absent(self):
        def model(field, value):
            return lambda rig: rig.model("vae").__setitem__(field, value)

        def backend(field, value):
            return lambda rig: rig.runtime["backend"].__setitem__(field, value)

        cases = [
            ("model digest in upper case", model("sha256", "A" * 64)),
            ("model digest of 63 digits", model("sha256", "a" * 63)),
            ("model size 0", model("size", 0)),
            ("model size as text", model("size", "100000")),
            ("model without address", model("url", "")),
            ("model address not http", model("url", "ftp://127.0.0.1/x")),
            ("model folder leaving models", model("folder", "..")),
            ("backend without digest", backend("sha256", "")),
            ("backend size true", backend("size", True)),
            ("pack without address", lambda rig: rig.runtime["node_packs"][0].__setitem__("url", "")),
            ("package not pinned exactly", lambda rig: rig.runtime["runtimes"]["cpu"].__setitem__(
                "packages", ["torch>=2"])),
            ("profile naming an unknown model", lambda rig: rig.runtime["profiles"]["workflow"]["models"].append(
                "nope")),
        ]
        for name, spoil in cases:
            with self.subTest(name):
                self.rig.state = Path(self.tmp.name) / name.replace(" ", "-")
                saved = json.dumps([self.rig.runtime, self.rig.sources])
                spoil(self.rig)
                installer = self.rig.installer()
                with self.assertRaises(self.module.SetupRefused) as refused:
                    installer.start("cpu", "workflow")
                self.assertEqual((refused.exception.status_code, refused.exception.detail), (409, NO_PINS))
                if "package" not in name:
                    self.assertFalse(installer.catalog()["profiles"]["workflow"]["pinned"])
                self.rig.runtime, self.rig.sources = json.loads(saved)
        self.assertEqual(self.rig.a.all_requests(), [])

    def test_catalog_and_disk_of_a_pinned_build(self):
        installer = self.rig.installer()
        catalog = installer.catalog()
        self.assertTrue(catalog["pinned"])
        self.assertEqual(catalog["profiles"], {
            "base": {"files": 1, "bytes": 100000, "pinned": True},
            "workflow": {"files": 3, "bytes": 600000, "pinned": True},
            "all": {"files": 3, "bytes": 600000, "pinned": True},
        })
        self.assertEqual(catalog["models"][2], {"folder": "vae", "filename": "tarvo-vae.safetensors",
                                                "size": 100000, "profiles": ["base", "workflow", "all"],
                                                "pinned": True})
        disk = installer.disk()
        self.assertEqual(disk["path"], str(self.rig.state))
        self.assertTrue(0 < disk["free_bytes"] <= disk["total_bytes"])
        self.assertEqual(installer.status(), {
            "state": "idle", "phase": "", "progress": 0.0, "bytes_done": 0, "bytes_total": 0, "files_done": 0,
            "files_total": 0, "error": None, "runtime": None, "profile": None})
        self.assertIsNone(installer.ready())
        self.assertIsNone(installer.profile())


class Checks(InstallerCase):
    def test_setup_refused_by_its_checks(self):
        def pack(classes, extra=""):
            folder = support.make_pack_tree(Path(self.tmp.name) / f"pack-{len(classes)}-{len(extra)}", classes,
                                            extra)
            return lambda rig: rig.set_pack(tar_bytes(support.tree_members(folder)))

        cases = [
            ("pack without a required class", pack(support.PACK_CLASSES[:-1]),
             "The backend lacks required node classes: TarvoText."),
            ("model's own required class", lambda rig: rig.model("vae").__setitem__("required_classes",
                                                                                     ["TarvoToneLab"]),
             "The backend lacks required node classes: TarvoToneLab."),
            ("pack failing to import", pack(support.PACK_CLASSES, "raise RuntimeError('broken pack')\n"),
             "The backend or a node pack failed to import: "),
            ("no Python within the bounds", lambda rig: rig.runtime["python"].update(min="3.99", max="3.99"),
             "No Python 3.99 with the venv module was found. Install Python 3.99 and retry."),
            ("pack archive without its module", lambda rig: rig.set_pack(tar_bytes([file_member("README", b"x")])),
             "The tarvonodes archive has no __init__.py."),
            ("not enough disk", lambda rig: None, "Not enough free disk space: "),
        ]
        for name, spoil, error in cases:
            with self.subTest(name):
                self.rig.state = Path(self.tmp.name) / name.replace(" ", "-")
                saved = json.dumps([self.rig.runtime, self.rig.sources])
                saved_pack = self.rig.pack_tar
                spoil(self.rig)
                options = {"disk_reserve": 1 << 62} if name == "not enough disk" else {}
                requests = len(self.rig.a.all_requests())
                installer, status = self.rig.setup(options=options)
                self.assertEqual(status["state"], "error")
                self.assertTrue(status["error"].startswith(error), status["error"])
                self.assertIsNone(installer.ready())
                if name in ("no Python within the bounds", "not enough disk"):
                    self.assertEqual(len(self.rig.a.all_requests()), requests, "refused before downloading")
                self.rig.runtime, self.rig.sources = json.loads(saved)
                self.rig.set_pack(saved_pack)


class Definitions(unittest.TestCase):
    """The definition files the add-on ships."""

    def load(self, name):
        return json.loads((support.SOURCE / name).read_text(encoding="utf-8"))

    def test_shipped_definitions(self):
        runtime, sources = self.load("runtime.json"), self.load("model_sources.json")
        required = runtime["required_node_classes"]
        self.assertEqual(required, sorted(required))
        self.assertEqual((runtime["default_runtime"], runtime["default_profile"]), ("cuda", "workflow"))
        self.assertEqual(sorted(runtime["runtimes"]), ["cpu", "cuda", "mps"])
        self.assertEqual(runtime["python"]["min"], "3.12")
        for archive in [runtime["backend"]] + runtime["node_packs"]:
            self.assertEqual((archive["url"], archive["sha256"], archive["size"]), ("", "", 0))
        self.assertEqual([(m["id"], m["folder"], m["filename"], m["url"], m["sha256"], m["size"])
                          for m in sources["models"]],
                         [("base-unet", "unet", "tarvo-base.safetensors", "", "", 0),
                          ("text-encoder", "clip", "tarvo-text.safetensors", "", "", 0),
                          ("vae", "vae", "tarvo-vae.safetensors", "", "", 0)])
        for profile in ("base", "workflow", "all"):
            self.assertEqual(runtime["profiles"][profile]["models"], ["base-unet", "text-encoder", "vae"])
            self.assertTrue((support.SOURCE / runtime["profiles"][profile]["workflow"]).is_file())

    def test_workflows_hold_exactly_the_required_classes(self):
        required = self.load("runtime.json")["required_node_classes"]
        for name in ("workflow.json", "assets/base-workflow.json"):
            with self.subTest(name):
                graph = self.load(name)
                nodes = {node["id"]: node for node in graph["nodes"]}
                self.assertEqual(sorted({node["type"] for node in graph["nodes"]}), required)
                for link_id, source, slot, target, target_slot, kind in graph["links"]:
                    self.assertIn(link_id, nodes[source]["outputs"][slot]["links"])
                    self.assertEqual(nodes[target]["inputs"][target_slot]["link"], link_id)
                    self.assertEqual(nodes[source]["outputs"][slot]["type"], kind)
                finals = {node["type"]: node["properties"].get("qrv_final_output") for node in graph["nodes"]
                          if node["type"] in ("SaveImage", "TarvoImageSave")}
                self.assertEqual(finals, {"TarvoImageSave": True, "SaveImage": False})
                self.assertIn("extra", graph)
        base = self.load("assets/base-workflow.json")
        texts = {node["type"]: node["widgets_values"] for node in base["nodes"]}
        self.assertEqual(texts["TarvoText"][1], "")
        self.assertEqual((texts["TarvoPromptConditioning"][1], texts["TarvoPromptConditioning"][3]), ("", ""))


if __name__ == "__main__":
    unittest.main()

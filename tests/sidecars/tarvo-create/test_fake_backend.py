"""The fake ComfyUI backend speaks what the controller's tests rely on."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import httpx
import websockets

sys.path.insert(0, os.path.join(os.environ["QUILLMARSH_TEST_SUPPORT"], "fake_comfy"))
import fake_comfy  # noqa: E402


wait_until = fake_comfy.wait_until


class FakeBackendHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = fake_comfy.FakeComfy().start()
        cls.http = httpx.Client(base_url=cls.fake.origin, timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.http.close()
        cls.fake.stop()

    def setUp(self):
        self.fake.failures.clear()
        self.fake.clear_log()

    def test_routes_answer_with_and_without_api_prefix(self):
        cases = [
            ("object_info", "application/json"),
            ("object_info/SaveImage", "application/json"),
            ("models/unet", "application/json"),
            ("embeddings", "application/json"),
            ("extensions", "application/json"),
            ("features", "application/json"),
            ("system_stats", "application/json"),
            ("queue", "application/json"),
            ("history", "application/json"),
            ("settings", "application/json"),
            ("userdata", "application/json"),
            ("index.html", "text/html"),
            ("scripts/app.js", "text/javascript"),
        ]
        for route, content_type in cases:
            for prefix in ("/", "/api/"):
                with self.subTest(path=prefix + route):
                    answer = self.http.get(prefix + route)
                    self.assertEqual(answer.status_code, 200)
                    self.assertTrue(answer.headers["content-type"].startswith(content_type))
        self.assertEqual([e["route"] for e in self.fake.requests(route="queue")], ["queue", "queue"])

    def test_default_backend_is_ready_for_the_studio(self):
        required, models = fake_comfy.source_defaults()
        catalogue = self.http.get("/object_info").json()
        for name in required + ["PreviewImage", "LoadImage", "TarvoSubjectMaskPreview", "TarvoToneLab",
                                "TarvoLoRAStack", "EvilNode"]:
            self.assertIn(name, catalogue)
        for model in models:
            self.assertIn(model["filename"], self.http.get("/models/" + model["folder"]).json())
        self.assertEqual(self.http.get("/object_info/NoSuchNode").json(), {})
        self.assertEqual(list(fake_comfy.FakeComfy(classes=["SaveImage"]).object_info), ["SaveImage"])

    def test_answers_carry_what_the_gateway_rewrites(self):
        stats = self.http.get("/system_stats").json()
        self.assertIn("path", stats["system"]["storage"]["models"]["checkpoints"])
        scripts = self.http.get("/extensions").json()
        self.assertIn("/extensions/tarvonodes/app.js", scripts)
        self.assertTrue(any(not s.startswith(("/extensions/tarvonodes/", "/extensions/core/")) for s in scripts))
        page = self.http.get("/").text
        self.assertIn("<head>", page)
        self.assertIn('<base href="/">', page)
        self.assertIn('src="/scripts/app.js"', page)
        self.assertIn('href="/assets/x.css"', page)
        self.assertEqual(self.http.get("/extensions/tarvonodes/app.js").status_code, 200)

    def test_prompt_queue_completion_and_view(self):
        body = {"prompt": {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "bar"}}},
                "client_id": "tarvo-create-x", "prompt_id": "11111111-2222-4333-8444-555555555555",
                "extra_data": {"extra_pnginfo": {"workflow": {"nodes": []}}}}
        answer = self.http.post("/api/prompt", json=body).json()
        self.assertEqual(answer["prompt_id"], body["prompt_id"])
        self.assertEqual(answer["node_errors"], {})
        self.assertEqual(self.fake.prompts[-1]["body"], body)
        self.assertEqual(json.loads(self.fake.requests(route="prompt")[-1]["body"]), body)
        pending = self.http.get("/queue").json()["queue_pending"]
        self.assertIn(body["prompt_id"], [row[1] for row in pending])

        self.fake.add_file("a.png", b"\x89PNG-bytes")
        self.fake.complete(body["prompt_id"], {"9": {"images": [fake_comfy.image("a.png")]}},
                           extra_node_outputs={"9": {"tarvo_final_prompt": ["a cat"]}})
        self.assertNotIn(body["prompt_id"], [row[1] for row in self.http.get("/queue").json()["queue_pending"]])
        record = self.http.get("/history/" + body["prompt_id"]).json()[body["prompt_id"]]
        self.assertEqual(record["status"]["status_str"], "success")
        self.assertTrue(record["status"]["completed"])
        self.assertEqual(record["outputs"]["9"]["images"], [{"filename": "a.png", "subfolder": "", "type": "output"}])
        self.assertEqual(record["outputs"]["9"]["tarvo_final_prompt"], ["a cat"])
        view = self.http.get("/view", params={"filename": "a.png", "subfolder": "", "type": "output"})
        self.assertEqual((view.status_code, view.content), (200, b"\x89PNG-bytes"))
        self.assertEqual(self.http.get("/view", params={"filename": "b.png"}).status_code, 404)

    def test_scripted_prompt_ids_and_queue_changes(self):
        cases = [("not a uuid", "not a uuid"), (None, None)]
        for scripted, expected in cases:
            with self.subTest(scripted=scripted):
                self.fake.next_prompt_id = fake_comfy.OMIT if scripted is None else scripted
                answer = self.http.post("/prompt", json={"prompt": {}, "prompt_id": "own"}).json()
                self.assertEqual(answer.get("prompt_id"), expected)
        self.assertEqual(self.http.post("/prompt", json={"prompt": {}, "prompt_id": "own"}).json()["prompt_id"], "own")
        self.http.post("/queue", json={"delete": ["own"]})
        self.assertNotIn("own", [row[1] for row in self.fake.queue_pending])
        self.http.post("/api/queue", json={"clear": True})
        self.assertEqual(self.fake.queue_pending, [])

    def test_job_cancellation_and_interrupt(self):
        running = self.fake.queue_prompt(running=True)
        self.assertEqual(self.http.post("/api/jobs/%s/cancel" % running).status_code, 200)
        self.assertEqual(self.fake.history[running]["status"]["messages"][-1][0], "execution_interrupted")
        self.fake.jobs_cancel_supported = False
        try:
            self.assertEqual(self.http.post("/api/jobs/x/cancel").status_code, 404)
        finally:
            self.fake.jobs_cancel_supported = True
        self.assertEqual(self.http.post("/interrupt", json={}).status_code, 200)

    def test_upload_stores_the_file_under_its_name(self):
        data = b"\x00\r\n--boundary-like\r\n\xff"
        answer = self.http.post("/upload/image", files={"image": ("in.png", data, "image/png")},
                                data={"overwrite": "true"})
        self.assertEqual(answer.json(), {"name": "in.png", "subfolder": "", "type": "input"})
        self.assertEqual(self.fake.files[("input", "", "in.png")], data)

    def test_view_ranges(self):
        self.fake.add_file("r.png", b"0123456789")
        self.fake.view_ranges = True
        try:
            part = self.http.get("/view", params={"filename": "r.png"}, headers={"range": "bytes=2-4"})
        finally:
            self.fake.view_ranges = False
        self.assertEqual((part.status_code, part.content, part.headers["content-range"]), (206, b"234", "bytes 2-4/10"))

    def test_scripted_failures(self):
        cases = [
            ({"status": 503, "body": "down"}, lambda r: r.status_code == 503 and r.text == "down"),
            ({"redirect": "http://127.0.0.2:9/queue"},
             lambda r: r.status_code == 302 and r.headers["location"] == "http://127.0.0.2:9/queue"),
            ({"non_json": True}, lambda r: r.status_code == 200 and not _is_json(r.content)),
            ({"stall": 0.2, "status": 500}, lambda r: r.status_code == 500),
        ]
        for failure, check in cases:
            with self.subTest(failure=failure):
                self.fake.failures["queue"] = dict(failure)
                self.assertTrue(check(self.http.get("/api/queue")))
        self.fake.failures.clear()
        self.fake.failures["POST prompt"] = {"status": 500, "times": 1}
        self.assertEqual(self.http.post("/prompt", json={"prompt": {}}).status_code, 500)
        self.assertEqual(self.http.post("/prompt", json={"prompt": {}}).status_code, 200)
        self.fake.failures["history/*"] = {"drop": True}
        with self.assertRaises(httpx.TransportError):
            self.http.get("/history/abc")


def _is_json(data):
    try:
        json.loads(data)
        return True
    except ValueError:
        return False


class FakeBackendSocket(unittest.TestCase):
    def setUp(self):
        self.fake = fake_comfy.FakeComfy().start()
        self.addCleanup(self.fake.stop)

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 30))

    def test_events_and_previews_reach_their_client(self):
        async def scenario():
            async with websockets.connect(self.fake.ws_origin + "/ws?clientId=one") as one, \
                    websockets.connect(self.fake.ws_origin + "/api/ws?clientId=two") as two:
                self.assertEqual(json.loads(await one.recv())["type"], "status")
                await two.recv()
                await one.send("from the page")
                await asyncio.to_thread(wait_until, lambda: sorted(self.fake.ws_clients()) == ["one", "two"])
                await asyncio.to_thread(self.fake.send_event, {"type": "executing", "data": {"node": "9"}}, "one")
                await asyncio.to_thread(self.fake.send_binary, fake_comfy.preview_frame(b"img"))
                self.assertEqual(json.loads(await one.recv()), {"type": "executing", "data": {"node": "9"}})
                self.assertEqual(await one.recv(), b"\x00\x00\x00\x01\x00\x00\x00\x02img")
                self.assertEqual(await two.recv(), b"\x00\x00\x00\x01\x00\x00\x00\x02img")
        self.run_async(scenario())
        wait_until(lambda: {"event": "message", "client_id": "one", "text": "from the page"} in self.fake.ws_log)
        wait_until(lambda: self.fake.ws_clients() == [], message="disconnects")
        self.assertEqual(self.fake.requests(method="WEBSOCKET")[0]["query"], {"clientId": "one"})

    def test_refused_and_dropped_handshakes_and_connections(self):
        async def handshake():
            async with websockets.connect(self.fake.ws_origin + "/ws?clientId=x"):
                pass

        self.fake.ws_refuse_status = 503
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            self.run_async(handshake())
        self.assertEqual(refused.exception.status_code, 503)
        self.fake.ws_refuse_status = None
        self.fake.ws_drop_connection = True
        with self.assertRaises((websockets.InvalidHandshake, OSError, EOFError)):
            self.run_async(handshake())
        self.fake.ws_drop_connection = False

        async def dropped():
            async with websockets.connect(self.fake.ws_origin + "/ws?clientId=y") as ws:
                await ws.recv()
                await asyncio.to_thread(self.fake.drop_ws, "y")
                with self.assertRaises(websockets.ConnectionClosedError):
                    await ws.recv()
        self.run_async(dropped())


def ignored_signals(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("SigIgn:"):
            return int(line.split()[1], 16)
    return 0


class FakeBackendProcess(unittest.TestCase):
    def start_installation(self, tmp, ignore_term):
        folder = fake_comfy.make_local_installation(Path(tmp) / "ComfyUI")
        record_path = Path(tmp) / "record.json"
        env = dict(os.environ, FAKE_COMFY_RECORD=str(record_path))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        if ignore_term:
            env["FAKE_COMFY_IGNORE_TERM"] = "1"
        process = subprocess.Popen([sys.executable, "main.py", "--listen", "127.0.0.1", "--port", "0", "--cpu"],
                                   cwd=folder, env=env, stdout=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(process.wait, 20)
        self.addCleanup(process.kill)
        record = json.loads(wait_until(lambda: record_path.exists() and record_path.read_text(),
                                       message="the process record"))
        return process, record

    def test_local_installation_runs_the_fake_and_records_itself(self):
        with tempfile.TemporaryDirectory() as tmp:
            process, record = self.start_installation(tmp, ignore_term=True)
            self.assertEqual(record["argv"][1:], ["--listen", "127.0.0.1", "--port", "0", "--cpu"])
            self.assertEqual((record["pid"], record["pgid"]), (process.pid, process.pid))
            self.assertEqual(record["env"]["FAKE_COMFY_IGNORE_TERM"], "1")
            self.assertTrue(ignored_signals(process.pid) & (1 << (signal.SIGTERM - 1)))
            with httpx.Client(base_url="http://127.0.0.1:%d" % record["port"], timeout=20) as http:
                http.post("/__fake/script", json={"next_prompt_id": "scripted",
                                                  "files": [{"filename": "a.png", "text": "png"}]})
                self.assertEqual(http.post("/api/prompt", json={"prompt": {}}).json()["prompt_id"], "scripted")
                self.assertEqual(http.get("/view", params={"filename": "a.png"}).content, b"png")
                log = http.get("/__fake/log").json()["log"]
                self.assertEqual([(e["method"], e["route"]) for e in log], [("POST", "prompt"), ("GET", "view")])
        self.assertEqual(list(Path(fake_comfy.FAKE_DIR).glob("__pycache__")), [])

    def test_sigterm_ends_the_fake_unless_ignored(self):
        with tempfile.TemporaryDirectory() as tmp:
            process, _record = self.start_installation(tmp, ignore_term=False)
            self.assertFalse(ignored_signals(process.pid) & (1 << (signal.SIGTERM - 1)))
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(20), 0)


if __name__ == "__main__":
    unittest.main()

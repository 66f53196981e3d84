"""Studio sessions: creation, lookup, reconciliation with the backend, outputs, execution metadata,
provenance, cancellation and persistence (controller in process, fake backend)."""

import base64
import hashlib
import json
import os
import stat
import unittest
from unittest import mock

import controller_support as cs

T0 = 1_700_000_000.0


def expected_output_id(*parts):
    return hashlib.sha256(json.dumps(list(parts), ensure_ascii=True).encode()).hexdigest()[:32]


def status(status_str="success", completed=True, messages=None):
    return {"status_str": status_str, "completed": completed, "messages": messages or []}


class SessionCreationTest(cs.FakeBackendCase):
    def test_new_session_is_a_fresh_capability_with_a_day_to_live(self):
        with mock.patch.object(self.module, "now", return_value=T0):
            session = self.new_session()
        self.assertRegex(session["id"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(session["studio_path"], f"/api/create/studio/{session['id']}/")
        self.assertEqual(session["expires_at"], T0 + 86400)
        self.assertEqual(session["backend_url"], self.fake.origin)
        self.assertEqual(sorted(session), sorted(["id", "backend_url", "studio_path", "expires_at", "workspace",
                                                  "latest_run_revision", "jobs", "outputs", "previews"]))
        self.assertEqual((session["workspace"], session["latest_run_revision"], session["jobs"], session["outputs"],
                          session["previews"]), (False, 0, [], [], []))
        record = self.c.sessions[session["id"]]
        self.assertEqual(record["backend_key"], self.c.backend_key())
        self.assertEqual(record["profile"], "base")
        self.assertEqual(record["created_at"], T0)
        self.assertNotEqual(self.new_session()["id"], session["id"])

    def test_capability_comes_from_32_secure_random_bytes(self):
        raw = bytes(range(200, 232))
        with mock.patch("secrets.token_bytes", return_value=raw) as draw:
            session = self.new_session()
        draw.assert_called_with(32)
        self.assertEqual(session["id"], base64.urlsafe_b64encode(raw).decode().rstrip("="))

    def test_session_options_bodies(self):
        cases = [
            (b"", 200, None),
            (b"{}", 200, None),
            (b'{"workspace": false}', 200, None),
            (b'{"workspace": true}', 200, None),
            (b"x" * 1025, 413, "Studio request is too large."),
            (b'{"workspace": true, "pad": "' + b"x" * 1100 + b'"}', 413, "Studio request is too large."),
            (b"not json", 400, "Invalid studio options."),
            (b"[" * 1024, 400, "Invalid studio options."),
            (b"[true]", 400, "Choose a valid studio workspace."),
            (b'{"workspace": "yes"}', 400, "Choose a valid studio workspace."),
            (b'{"workspace": 1}', 400, "Choose a valid studio workspace."),
            (b'{"workspace": true, "other": 1}', 400, "Choose a valid studio workspace."),
        ]
        for body, code, detail in cases:
            with self.subTest(body=body[:40]):
                response = self.client.post("/create/sessions", content=body,
                                            headers={"content-type": "application/json"})
                if detail is None:
                    self.assertEqual(response.status_code, code, response.text)
                    self.assertEqual(response.json()["workspace"], body == b'{"workspace": true}')
                else:
                    self.assert_detail(response, code, detail)

    def test_refused_while_backend_not_ready(self):
        del self.fake.object_info["TarvoSampler"]
        self.assert_detail(self.client.post("/create/sessions"), 409,
                           "The backend is missing required workflow nodes or models.")
        self.fake.stop()
        self.assert_detail(self.client.post("/create/sessions"), 409, "ComfyUI is not ready for this workflow.")


class SessionLookupTest(cs.FakeBackendCase):
    def test_unknown_and_expired_sessions_on_every_session_endpoint(self):
        with mock.patch.object(self.module, "now", return_value=T0):
            sid = self.new_session()["id"]
        paths = ["/create/sessions/{}", "/create/sessions/{}/outputs/x", "/create/sessions/{}/outputs/x/metadata",
                 "/create/sessions/{}/outputs/x/provenance"]
        unissued = "A" * 43 if sid != "A" * 43 else "B" * 43
        for template in paths + ["/create/sessions/{}/cancel"]:
            method = "POST" if template.endswith("cancel") else "GET"
            for ident, clock, code, detail in [
                ("abc", T0, 404, "Studio session not found."),
                (unissued, T0, 404, "Studio session not found."),
                (sid + "x", T0, 404, "Studio session not found."),
                (sid, T0 + 86400, 410, "Studio session expired. Open a new studio."),
                (sid, T0 + 90000, 410, "Studio session expired. Open a new studio."),
            ]:
                with self.subTest(path=template, ident=ident[:5], clock=clock), \
                        mock.patch.object(self.module, "now", return_value=clock):
                    self.assert_detail(self.client.request(method, template.format(ident)), code, detail)
        with mock.patch.object(self.module, "now", return_value=T0 + 86399):
            self.assertEqual(self.client.get(f"/create/sessions/{sid}").status_code, 200)

    def test_workspace_sessions_renew_past_half_their_life_ordinary_ones_never(self):
        with mock.patch.object(self.module, "now", return_value=T0):
            ordinary = self.new_session()["id"]
            workspace = self.new_session(workspace=True)["id"]
        for clock, expected_workspace in [(T0 + 43199, T0 + 86400), (T0 + 43201, T0 + 43201 + 86400)]:
            with self.subTest(clock=clock), mock.patch.object(self.module, "now", return_value=clock):
                self.assertEqual(self.client.get(f"/create/sessions/{ordinary}").json()["expires_at"], T0 + 86400)
                self.assertEqual(self.client.get(f"/create/sessions/{workspace}").json()["expires_at"],
                                 expected_workspace)
        saved = cs.read_json(self.ctl.layout.state_file("sessions.json"))
        self.assertEqual(saved[workspace]["expires_at"], T0 + 43201 + 86400)


class WorkspaceReuseTest(cs.FakeBackendCase):
    def fill_jobs(self, sid, count, last_status="completed"):
        session = self.c.sessions[sid]
        self.c.record_job(session, "J0", {}, None, {})
        for i in range(count):
            session["jobs"][f"J{i}"] = dict(session["jobs"]["J0"], id=f"J{i}", status="completed",
                                            history_reconciled=True)
        session["jobs"][f"J{count - 1}"]["status"] = last_status
        if last_status in ("queued", "running"):
            session["jobs"][f"J{count - 1}"]["history_reconciled"] = False
            self.fake.queue_prompt(f"J{count - 1}", running=last_status == "running")

    def test_reuse_rules(self):
        def fresh(case):
            first = self.new_session(workspace=True)["id"]
            case(first)
            return first, self.new_session(workspace=True)["id"]

        def expire(sid):
            self.c.sessions[sid]["expires_at"] = 1.0

        def other_backend(sid):
            self.c.config = {"mode": "existing", "backend_url": self.fake.origin.replace("127.0.0.1", "localhost")}

        cases = [
            ("fresh workspace", lambda sid: None, True),
            ("255 jobs", lambda sid: self.fill_jobs(sid, 255), True),
            ("256 finished jobs", lambda sid: self.fill_jobs(sid, 256), False),
            ("256 jobs, one queued", lambda sid: self.fill_jobs(sid, 256, "queued"), True),
            ("256 jobs, one running", lambda sid: self.fill_jobs(sid, 256, "running"), True),
            ("expired", expire, False),
            ("another backend", other_backend, False),
            ("session forgotten", lambda sid: self.c.sessions.pop(sid), False),
        ]
        for name, case, reused in cases:
            with self.subTest(name):
                self.c.config = {"mode": "existing", "backend_url": self.fake.origin}
                first, second = fresh(case)
                self.assertEqual(first == second, reused)
                record = self.c.workspace_record(self.c.backend_key())
                self.assertEqual(record["session"], second)

    def test_reused_session_is_renewed_and_ordinary_sessions_never_reused(self):
        with mock.patch.object(self.module, "now", return_value=T0):
            first = self.new_session(workspace=True)
        with mock.patch.object(self.module, "now", return_value=T0 + 100):
            again = self.new_session(workspace=True)
        self.assertEqual(again["id"], first["id"])
        self.assertEqual(again["expires_at"], T0 + 100 + 86400)
        self.assertTrue(again["workspace"])
        self.assertNotEqual(self.new_session()["id"], self.new_session()["id"])
        self.assertNotIn(first["id"], [self.new_session(False)["id"] for _ in range(2)])

    def test_new_workspace_session_takes_over_the_workspace(self):
        first = self.new_session(workspace=True)["id"]
        session = self.c.sessions[first]
        session["uploads"].append("tarvo-create-up1.png")
        session["references"].append("ref-a")
        session["masks"].append("mask-a")
        workflow = {"nodes": [{"id": 1}], "links": []}
        self.assertEqual(self.c.record_job(session, "W1", {}, workflow, {}), 1)
        self.assertIsNone(self.c.record_job(session, "W0", {}, None, {}))
        self.assertEqual(self.c.record_job(session, "W2", {}, workflow, {}), 2)
        record = self.c.workspace_record(self.c.backend_key())
        self.assertEqual((record["session"], record["revision"], record["workflow"]), (first, 2, workflow))
        session["expires_at"] = 1.0  # forces a new session for the same workspace
        second = self.new_session(workspace=True)
        self.assertNotEqual(second["id"], first)
        self.assertEqual(second["latest_run_revision"], 2)
        new = self.c.sessions[second["id"]]
        self.assertEqual((new["uploads"], new["references"], new["masks"], new["latest_run_workflow"]),
                         (["tarvo-create-up1.png"], ["ref-a"], ["mask-a"], workflow))
        self.assertEqual(new["jobs"], {})
        saved = cs.read_json(self.ctl.layout.state_file("workspaces.json"))
        self.assertEqual(saved[self.c.backend_key()]["session"], second["id"])


class ReconciliationTest(cs.FakeBackendCase):
    def setUp(self):
        super().setUp()
        self.sid = self.new_session()["id"]

    def job(self, pid):
        return {j["id"]: j for j in self.client.get(f"/create/sessions/{self.sid}").json()["jobs"]}[pid]

    def test_history_records_to_job_status(self):
        long_text = "x" * 3000
        error = lambda **data: status("error", False, [["execution_start", {}], ["execution_error", data]])  # noqa
        out = {"9": {"images": [cs.image("a.png")]}}
        cases = [
            ("completed flag", cs.history_record(out, status=status("weird", True)), "completed", None, 1),
            ("success text", cs.history_record(out, status=status("success", False)), "completed", None, 1),
            ("no status, outputs", cs.history_record(out, status=None), "completed", None, 1),
            ("no status, no outputs", cs.history_record({}, status=None), "queued", None, 0),
            ("error message", cs.history_record(out, status=error(exception_message="boom", exception_type="E")),
             "error", "boom", 0),
            ("error type only", cs.history_record(out, status=error(exception_type="ValueError")),
             "error", "ValueError", 0),
            ("error without text", cs.history_record({}, status=error()), "error", "Generation failed.", 0),
            ("error cut", cs.history_record({}, status=error(exception_message=long_text)), "error", "x" * 2000, 0),
            ("interrupted", cs.history_record({}, status=status("error", False, [
                ["execution_interrupted", {"exception_message": "stopped by user"}]])), "cancelled",
             "stopped by user", 0),
            ("error status only", cs.history_record(out, status=status("error", False)), "error",
             "ComfyUI reported an execution error.", 0),
            ("still running", cs.history_record({}, status=status("running", False)), "queued", None, 0),
        ]
        for n, (name, record, expected, error_text, outputs) in enumerate(cases):
            with self.subTest(name):
                pid = f"H{n}"
                self.record(self.sid, pid, {"9": {"class_type": "SaveImage", "inputs": {}}}, queue=None)
                self.fake.history[pid] = record
                job = self.job(pid)
                self.assertEqual((job["status"], job["error"]), (expected, error_text))
                self.assertNotIn("history_reconciled", job)
                mine = [o for o in self.client.get(f"/create/sessions/{self.sid}").json()["outputs"]
                        if o["prompt_id"] == pid]
                self.assertEqual(len(mine), outputs)
                if expected == "completed":
                    self.assertEqual(job["execution"], {"status": record.get("status"), "prompt_id": pid})
                    self.assertIsNotNone(job["completed_at"])

    def test_reconciled_jobs_are_final(self):
        self.record(self.sid, "F1", queue=None)
        self.fake.history["F1"] = cs.history_record({}, status=status("error", False))
        self.assertEqual(self.job("F1")["status"], "error")
        self.fake.history["F1"] = cs.history_record({"9": {"images": [cs.image("a.png")]}})
        self.fake.queue_prompt("F1", running=True)
        self.fake.clear_log()
        self.assertEqual(self.job("F1")["status"], "error")
        self.assertEqual(self.fake.requests("queue"), [])  # nothing left to reconcile: the backend is not asked

    def test_completed_at_is_set_once(self):
        self.record(self.sid, "C1", queue=None)
        self.fake.history["C1"] = cs.history_record({"9": {"images": [cs.image("a.png")]}})
        with mock.patch.object(self.module, "now", return_value=T0 + 5):
            self.assertEqual(self.job("C1")["completed_at"], T0 + 5)

    def test_queue_rows_and_the_ten_second_rule(self):
        with mock.patch.object(self.module, "now", return_value=T0):
            self.record(self.sid, "Q1", queue="pending")
            self.record(self.sid, "Q2", queue="running")
            self.record(self.sid, "Q3", queue=None)
        steps = [
            # clock, what the backend does first, expected statuses of Q1, Q2, Q3
            (T0 + 2, None, ("queued", "running", "queued")),
            (T0 + 9, lambda: self.fake.set_running("Q1"), ("running", "running", "queued")),
            (T0 + 10, None, ("running", "running", "queued")),
            (T0 + 10.5, None, ("running", "running", "error")),
            (T0 + 15, lambda: (self.fake.queue_running.clear(), self.fake.queue_pending.clear()),
             ("running", "running", "error")),
            (T0 + 25.6, None, ("error", "error", "error")),
        ]
        for clock, action, expected in steps:
            with self.subTest(clock=clock - T0), mock.patch.object(self.module, "now", return_value=clock):
                if action:
                    action()
                jobs = {j["id"]: j for j in self.client.get(f"/create/sessions/{self.sid}").json()["jobs"]}
                self.assertEqual(tuple(jobs[p]["status"] for p in ("Q1", "Q2", "Q3")), expected)
        jobs = {j["id"]: j for j in self.client.get(f"/create/sessions/{self.sid}").json()["jobs"]}
        self.assertEqual(jobs["Q3"]["error"],
                         "The backend no longer reports this prompt. It may have restarted or cleared history.")
        self.assertEqual(jobs["Q1"]["last_seen_at"], T0 + 10.5)

    def test_values_that_could_not_be_answered_or_stored(self):
        # NaN and the infinities are not JSON, and a lone surrogate has no UTF-8 form: the backend's
        # Python writes both. They must neither break the answers nor the state file.
        self.record(self.sid, "O1", {"9": {"class_type": "SaveImage", "inputs": {}}}, queue=None)
        record = ('{"O1": {"status": {"status_str": "success", "completed": true, "messages": [], "took": NaN},'
                  ' "outputs": {"9": {"images": [{"filename": "a.png", "subfolder": "", "type": "output"}],'
                  ' "tarvo_final_prompt": ["half \\ud83d emoji"], "tarvo_final_negative_prompt": [-Infinity],'
                  ' "\\udc80": {"x": 1}}}}}')
        self.fake.failures["history/*"] = {"status": 200, "body": record, "headers": {"content-type": "application/json"}}
        session = self.client.get(f"/create/sessions/{self.sid}")
        self.assertEqual(session.status_code, 200, session.text)
        job = session.json()["jobs"][0]
        self.assertEqual((job["status"], job["execution"]["status"]["took"]), ("completed", None))
        oid = expected_output_id("O1", "9", "a.png", "")
        metadata = self.client.get(f"/create/sessions/{self.sid}/outputs/{oid}/metadata")
        self.assertEqual(metadata.json(), {"prompt_id": "O1", "prompt": "half \ufffd emoji",
                                           "prompt_source": "executed_output"})
        self.assertEqual(cs.read_json(self.ctl.layout.state_file("sessions.json"))[self.sid]["jobs"]["O1"]["status"],
                         "completed")
        # What a client sent is kept as it came (a half emoji, say), and still answered and stored.
        self.c.record_job(self.c.sessions[self.sid], "O2", {"1": {"class_type": "TarvoText",
                                                                  "inputs": {"text": "cut \ud83d"}}}, None, {})
        self.fake.queue_prompt("O2")
        answer = self.client.get(f"/create/sessions/{self.sid}")
        self.assertEqual(answer.status_code, 200, answer.text)
        self.assertEqual({j["id"]: j["prompt"] for j in answer.json()["jobs"]}["O2"]["1"]["inputs"]["text"],
                         "cut \ud83d")
        self.ctl.restart()
        self.assertEqual(self.c.sessions[self.sid]["jobs"]["O2"]["prompt"]["1"]["inputs"]["text"], "cut \ud83d")

    def test_backend_failures_during_reconciliation(self):
        self.record(self.sid, "B1", queue=None)
        cases = [
            ({"queue": {"status": 500, "body": "no"}}, "ComfyUI did not return queue data."),
            ({"history/*": {"status": 503, "body": "{}"}}, "ComfyUI did not return history data."),
            ({"queue": {"non_json": True}}, "ComfyUI returned invalid JSON."),
            ({"history/*": {"non_json": True}}, "ComfyUI returned invalid JSON."),
            ({"queue": {"status": 200, "body": "[1, 2]"}}, "ComfyUI returned an invalid queue."),
            ({"queue": {"status": 200, "body": '{"queue_running": 5}'}}, "ComfyUI returned an invalid queue."),
            ({"queue": {"status": 200, "body": "[" * 5000 + "]" * 5000}}, "ComfyUI returned invalid JSON."),
            ({"history/*": {"status": 200, "body": '{"B1": ' + "[" * 5000 + "]" * 5000 + "}"}},
             "ComfyUI returned invalid JSON."),
            ({"queue": {"redirect": "http://127.0.0.2:9/queue"}}, "ComfyUI redirected outside the configured backend."),
            ({"queue": {"drop": True}}, "ComfyUI is unavailable. Check the backend and retry."),
        ]
        for failures, detail in cases:
            with self.subTest(detail=detail, failures=failures):
                self.fake.failures.clear()
                self.fake.failures.update(failures)
                for path in (f"/create/sessions/{self.sid}", f"/create/sessions/{self.sid}/outputs/x/metadata"):
                    self.assert_detail(self.client.get(path), 502, detail)
        self.fake.failures.clear()
        self.fake.stop()
        self.assert_detail(self.client.get(f"/create/sessions/{self.sid}"), 502,
                           "ComfyUI is unavailable. Check the backend and retry.")


class OutputsTest(cs.FakeBackendCase):
    def setUp(self):
        super().setUp()
        self.sid = self.new_session()["id"]

    def outputs(self):
        return self.client.get(f"/create/sessions/{self.sid}").json()["outputs"]

    def test_output_id_of_the_documented_example(self):
        self.assertEqual(self.module.output_id("P", "9", "a.png", ""),
                         hashlib.sha256(b'["P", "9", "a.png", ""]').hexdigest()[:32])
        self.assertEqual(self.module.output_id("P", "9", "\u00e9.png", "d"),
                         hashlib.sha256(b'["P", "9", "\\u00e9.png", "d"]').hexdigest()[:32])

    def test_which_images_become_outputs(self):
        prompt = {"9": {"class_type": "SaveImage", "inputs": {}}, "10": {"class_type": "PreviewImage", "inputs": {}},
                  "11": {"class_type": "PreviewImage", "inputs": {}}}
        images = {
            "9": {"images": [cs.image("a.png"), cs.image("B.PNG", "sub/dir"), cs.image("c.webp", "", "temp"),
                             cs.image("d.tif"), cs.image("../e.png"), cs.image("f/g.png"), cs.image("h.txt"),
                             cs.image("i\\j.png"), cs.image("k.png", "../up"), cs.image("l.png", "/abs"),
                             cs.image("m.png", "a//b"), cs.image("n.png", "", "input"), cs.image("", "")]},
            "10": {"images": [cs.image("p1.png", "", "temp")]},
            "11": {"images": [cs.image("s1.png", "", "temp")]},
        }
        self.record(self.sid, "P", prompt, save_nodes={"9": False, "11": True}, queue=None)
        self.fake.history["P"] = cs.history_record(images)
        outputs = {(o["node_id"], o["filename"]): o for o in self.outputs()}
        self.assertEqual(sorted(outputs), [("11", "s1.png"), ("9", "B.PNG"), ("9", "a.png"), ("9", "c.webp"),
                                           ("9", "d.tif")])
        a = outputs[("9", "a.png")]
        oid = expected_output_id("P", "9", "a.png", "")
        self.assertEqual(a, {
            "id": oid, "prompt_id": "P", "node_id": "9", "filename": "a.png", "subfolder": "", "type": "output",
            "storage": "comfy", "final": False, "media_type": "image/png",
            "url": f"/api/create/output/{self.sid}/{oid}", "workflow": None, "prompt": prompt,
            "execution": a["execution"], "metadata": {"prompt_id": "P"}})
        self.assertEqual(outputs[("9", "B.PNG")]["id"], expected_output_id("P", "9", "B.PNG", "sub/dir"))
        self.assertEqual((outputs[("9", "c.webp")]["storage"], outputs[("9", "c.webp")]["type"]),
                         ("temporary", "temp"))
        self.assertEqual(outputs[("9", "d.tif")]["media_type"], "image/tiff")
        self.assertTrue(outputs[("11", "s1.png")]["final"])
        previews = self.client.get(f"/create/sessions/{self.sid}").json()["previews"]
        self.assertEqual([(p["node_id"], p["filename"]) for p in previews], [("10", "p1.png")])
        self.assertEqual(self.module.media_type_of("x.unknownkind"), "application/octet-stream")

    def test_previews_keep_the_newest_128(self):
        for n in range(3):
            pid = f"V{n}"
            self.record(self.sid, pid, {"5": {"class_type": "PreviewImage", "inputs": {}}}, queue=None)
            self.fake.history[pid] = cs.history_record(
                {"5": {"images": [cs.image(f"{pid}-{i}.png", "", "temp") for i in range(50)]}})
            self.client.get(f"/create/sessions/{self.sid}")
        previews = self.client.get(f"/create/sessions/{self.sid}").json()["previews"]
        self.assertEqual(len(previews), 128)
        self.assertEqual(previews[0]["filename"], "V0-22.png")
        self.assertEqual(previews[-1]["filename"], "V2-49.png")

    def test_output_endpoints(self):
        self.fake.add_file("a.png", b"\x89PNG\r\n\x1a\nthe-bytes")
        self.record(self.sid, "P", {"9": {"class_type": "SaveImage", "inputs": {}}}, queue=None)
        self.fake.history["P"] = cs.history_record({"9": {"images": [cs.image("a.png")]}})
        oid = expected_output_id("P", "9", "a.png", "")
        base = f"/create/sessions/{self.sid}/outputs/{oid}"
        response = self.client.get(base, headers={"range": "bytes=0-3"})
        self.assertEqual(response.status_code, 200)
        self.assertEqual(response.content, b"\x89PNG\r\n\x1a\nthe-bytes")
        self.assertEqual(response.headers["content-type"], "image/png")
        self.assertEqual(response.headers["cache-control"], "private, no-store")
        self.assertEqual(response.headers["x-content-type-options"], "nosniff")
        view = self.fake.requests("view")[-1]
        self.assertEqual((view["query"].get("filename"), view["query"].get("type")), ("a.png", "output"))
        self.assertNotIn("range", {k.lower() for k in view["headers"]})
        self.assertEqual(self.client.get(base + "/metadata").json(), {"prompt_id": "P"})
        for path in ("", "/metadata", "/provenance"):
            with self.subTest(path=path):
                self.assert_detail(self.client.get(f"/create/sessions/{self.sid}/outputs/{'0' * 32}{path}"), 404,
                                   "Completed studio output not found.")
        del self.fake.files[("output", "", "a.png")]
        self.assert_detail(self.client.get(base), 502, "ComfyUI no longer serves this completed output.")
        self.fake.failures["view"] = {"redirect": "http://127.0.0.2:9/x.png"}
        self.assert_detail(self.client.get(base), 502, "ComfyUI no longer serves this completed output.")
        self.fake.stop()
        self.assert_detail(self.client.get(base), 502, "ComfyUI output is unavailable.")

    def test_backend_answer_released_however_the_client_goes(self):
        self.fake.add_file("a.png", b"\x89PNG" + b"x" * 1_000_000)
        self.record(self.sid, "P", {"9": {"class_type": "SaveImage", "inputs": {}}}, queue=None)
        self.fake.history["P"] = cs.history_record({"9": {"images": [cs.image("a.png")]}})
        path = f"/create/sessions/{self.sid}/outputs/{expected_output_id('P', '9', 'a.png', '')}"
        self.assertEqual(self.client.get(path).status_code, 200)
        opened = []
        send_upstream = self.c.http.send

        async def recording_send(*args, **kw):
            opened.append(await send_upstream(*args, **kw))
            return opened[-1]

        self.c.http.send = recording_send
        cases = [  # how the client's side fails: the message count at which sending raises, or a disconnect
            ("gone before the answer starts", 1, False),
            ("gone in the middle of the body", 3, False),
            ("disconnect announced at once", None, True),
            ("whole answer sent", None, False),
        ]
        for name, fail_at, disconnect in cases:
            with self.subTest(name):
                opened.clear()
                self.client.portal.call(asgi_get, self.module.app, path, fail_at, disconnect)
                self.assertEqual(len(opened), 1)
                self.assertTrue(opened[0].is_closed)

    def test_output_of_a_job_not_completed_is_not_served(self):
        self.fake.add_file("a.png", b"png")
        self.record(self.sid, "P", {"9": {"class_type": "SaveImage", "inputs": {}}}, queue=None)
        self.fake.history["P"] = cs.history_record({"9": {"images": [cs.image("a.png")]}})
        oid = expected_output_id("P", "9", "a.png", "")
        self.assertEqual(self.client.get(f"/create/sessions/{self.sid}/outputs/{oid}/metadata").status_code, 200)
        self.c.sessions[self.sid]["jobs"]["P"]["status"] = "running"
        for path in ("", "/metadata", "/provenance"):
            with self.subTest(path=path):
                self.assert_detail(self.client.get(f"/create/sessions/{self.sid}/outputs/{oid}{path}"), 404,
                                   "Completed studio output not found.")

    def test_provenance_without_editor_graph(self):
        prompt = {"9": {"class_type": "PreviewImage", "inputs": {"images": ["8", 0]}}}
        self.record(self.sid, "P", prompt, save_nodes={"9": True}, queue=None)
        self.fake.history["P"] = cs.history_record({"9": {"images": [cs.image("t.png", "", "temp")]}})
        oid = expected_output_id("P", "9", "t.png", "")
        provenance = self.client.get(f"/create/sessions/{self.sid}/outputs/{oid}/provenance").json()
        self.assertEqual(provenance["workflow"], None)
        self.assertEqual(provenance["execution_prompt"], prompt)
        self.assertEqual(provenance["execution"]["prompt_id"], "P")
        self.assertEqual(provenance["prompt_id"], "P")


def chain(first, last, end):
    """SeedNodes first..last, each linking the next; the last one's seed is `end`."""
    nodes = {str(n): {"class_type": "SeedNode", "inputs": {"seed": [str(n + 1), 0]}} for n in range(first, last)}
    nodes[str(last)] = {"class_type": "SeedNode", "inputs": {"seed": end}}
    return nodes


def editor_graph(nodes, subgraphs=None):
    graph = {"nodes": nodes, "links": [], "extra": {}}
    if subgraphs is not None:
        graph["definitions"] = {"subgraphs": subgraphs}
    return graph


def enode(node_id, **props):
    return {"id": node_id, "type": "SaveImage", "properties": props}


async def asgi_get(app, path, fail_at, disconnect):
    """One GET straight through the ASGI interface, with a client that may vanish."""
    import anyio

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
             "headers": [(b"host", b"testserver")], "client": ("127.0.0.1", 50000), "server": ("testserver", 80)}
    sent = []
    finished = anyio.Event()

    async def receive():
        if disconnect:
            return {"type": "http.disconnect"}
        await finished.wait()
        return {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)
        if fail_at is not None and len(sent) >= fail_at:
            raise OSError("the client is gone")
        if message["type"] == "http.response.body" and not message.get("more_body"):
            finished.set()

    try:
        await app(scope, receive, send)
    except OSError:
        pass
    finally:
        finished.set()


class FinalFlagTest(cs.FakeBackendCase):
    def test_final_flag_table(self):
        inner = [enode(5, qrv_final_output=True), enode(6)]
        deeper = [{"id": 3, "type": "sub-b"}]
        sub_b = [enode(4, qrv_final_output=True)]
        graph = editor_graph(
            [enode(9, qrv_final_output=True), enode(10, qrv_final_output=False), enode(5, qrv_final_output=False),
             enode(11, qrv_final_output="yes"), {"id": 12, "type": "sub-a"}, {"id": 13, "type": "missing"},
             {"id": 14, "type": "sub-c"}],
            [{"id": "sub-a", "nodes": inner}, {"id": "sub-b", "nodes": sub_b}, {"id": "sub-c", "nodes": deeper}])
        cases = [
            ("9", "SaveImage", None, False),
            ("9", "TarvoImageSave", None, True),
            ("9", "SaveImage", graph, True),
            ("10", "TarvoImageSave", graph, False),
            ("11", "SaveImage", graph, False),
            ("11", "TarvoImageSave", graph, True),
            ("9", "PreviewImage", graph, False),
            ("9", "EvilNode", graph, False),
            ("5", "SaveImage", graph, False),
            ("12:5", "SaveImage", graph, True),
            ("12:6", "TarvoImageSave", graph, True),
            ("12:6", "SaveImage", graph, False),
            ("12:7", "SaveImage", graph, False),
            ("13:5", "SaveImage", graph, False),
            ("14:3:4", "SaveImage", graph, True),
            ("14:4", "SaveImage", graph, False),
            ("99", "TarvoImageSave", graph, True),
            ("9", "SaveImage", {"nodes": "x"}, False),
            ("9", "SaveImage", ["not", "a", "graph"], False),
        ]
        for node_id, class_type, workflow, expected in cases:
            with self.subTest(node=node_id, cls=class_type, graph=workflow is not None):
                self.assertIs(self.c.final_flag(node_id, class_type, workflow), expected)

    def test_flag_recorded_at_submission_wins(self):
        sid = self.new_session()["id"]
        graph = editor_graph([enode(9, qrv_final_output=True)])
        prompt = {"9": {"class_type": "SaveImage", "inputs": {}}, "8": {"class_type": "SaveImage", "inputs": {}}}
        self.record(sid, "P", prompt, workflow=graph, save_nodes={"9": False}, queue=None)
        self.fake.history["P"] = cs.history_record({"9": {"images": [cs.image("a.png")]},
                                                    "8": {"images": [cs.image("b.png")]}})
        flags = {o["node_id"]: o["final"] for o in self.client.get(f"/create/sessions/{sid}").json()["outputs"]}
        self.assertEqual(flags, {"9": False, "8": False})


class ExecutionMetadataTest(cs.FakeBackendCase):
    def setUp(self):
        super().setUp()
        self.sid = self.new_session()["id"]
        self.count = 0

    def metadata(self, prompt, node_outputs=None, workflow=None):
        self.count += 1
        pid = f"M{self.count}"
        prompt = dict(prompt)
        prompt.setdefault("9", {"class_type": "SaveImage", "inputs": {}})
        outputs = {"9": {"images": [cs.image(f"{pid}.png")]}}
        for node_id, members in (node_outputs or {}).items():
            outputs.setdefault(node_id, {}).update(members)
        self.record(self.sid, pid, prompt, workflow=workflow, queue=None)
        self.fake.history[pid] = cs.history_record(outputs)
        oid = expected_output_id(pid, "9", f"{pid}.png", "")
        meta = self.client.get(f"/create/sessions/{self.sid}/outputs/{oid}/metadata").json()
        self.assertEqual(meta.pop("prompt_id"), pid)
        return meta

    def test_seed_through_links(self):
        plan = {"class_type": "TarvoSeedPlan", "inputs": {"text_seed": 11, "sampler_seed": 100, "filename_seed": 7}}
        top = 2 ** 53 - 1

        def sampler(seed):
            return {"1": {"class_type": "TarvoSampler", "inputs": {"seed": seed}}}

        cases = [
            ("literal", sampler(42), 42),
            ("literal text", sampler("abc"), "abc"),
            ("plan slot 0", {**sampler(["20", 0]), "20": plan}, 11),
            ("plan slot 1", {**sampler(["20", 1]), "20": plan}, 100),
            ("plan slot 2", {**sampler(["20", 2]), "20": plan}, 102),
            ("plan slot 3", {**sampler(["20", 3]), "20": plan}, 103),
            ("plan slot 4", {**sampler(["20", 4]), "20": plan}, 104),
            ("plan slot 5", {**sampler(["20", 5]), "20": plan}, "7"),
            ("plan slot 6", {**sampler(["20", 6]), "20": plan}, None),
            ("plan wraps", {**sampler(["20", 4]), "20": {"class_type": "TarvoSeedPlan", "inputs": {
                "text_seed": 0, "sampler_seed": top, "filename_seed": 0}}}, 3),
            ("plan out of range", {**sampler(["20", 0]), "20": {"class_type": "TarvoSeedPlan", "inputs": {
                "text_seed": 2 ** 53, "sampler_seed": 1, "filename_seed": 1}}}, None),
            ("plan negative", {**sampler(["20", 1]), "20": {"class_type": "TarvoSeedPlan", "inputs": {
                "text_seed": 1, "sampler_seed": -1, "filename_seed": 1}}}, None),
            ("plan boolean", {**sampler(["20", 1]), "20": {"class_type": "TarvoSeedPlan", "inputs": {
                "text_seed": 1, "sampler_seed": True, "filename_seed": 1}}}, None),
            ("plan via seed node", {**sampler(["20", 2]), "20": {"class_type": "TarvoSeedPlan", "inputs": {
                "text_seed": ["30", 0], "sampler_seed": ["30", 0], "filename_seed": ["30", 0]}},
                "30": {"class_type": "SeedNode", "inputs": {"seed": 5}}}, 7),
            ("seed node", {**sampler(["30", 0]), "30": {"class_type": "SeedNode", "inputs": {"seed": 77}}}, 77),
            ("seed node slot 1", {**sampler(["30", 1]), "30": {"class_type": "SeedNode", "inputs": {"seed": 77}}},
             None),
            ("seed node chain", {**sampler(["30", 0]), "30": {"class_type": "SeedNode", "inputs": {"seed": ["31", 0]}},
                                 "31": {"class_type": "SeedNode", "inputs": {"seed": 8}}}, 8),
            ("cycle", {**sampler(["30", 0]), "30": {"class_type": "SeedNode", "inputs": {"seed": ["31", 0]}},
                       "31": {"class_type": "SeedNode", "inputs": {"seed": ["30", 0]}}}, None),
            ("self link", {**sampler(["30", 0]), "30": {"class_type": "SeedNode", "inputs": {"seed": ["30", 0]}}},
             None),
            ("other class", {**sampler(["30", 0]), "30": {"class_type": "TarvoText", "inputs": {"seed": 1}}}, None),
            ("missing node", sampler(["404", 0]), None),
            ("string slot", {**sampler(["30", "0"]), "30": {"class_type": "SeedNode", "inputs": {"seed": 1}}}, None),
            ("chain as long as a prompt allows", {**sampler(["100", 0]), **chain(100, 609, 6)}, 6),
            ("plan at the end of a long chain", {**sampler(["100", 0]), **chain(100, 608, ["700", 2]), "700": plan},
             102),
            ("long cycle", {**sampler(["100", 0]), **chain(100, 609, ["100", 0])}, None),
        ]
        for name, prompt, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.metadata(prompt).get("seed"), expected)

    def test_sampler_members(self):
        cases = [
            ({"seed": 1, "noise_seed": 2, "steps": 20, "cfg": 7.5, "cfg_start": 4, "sampler_name": "euler"},
             {"seed": 2, "steps": 20, "cfg": 4, "sampler": "euler"}),
            ({"seed": 1, "noise_seed": ["404", 0], "steps": 12.5, "cfg": 3, "sampler_name": "dpm"},
             {"seed": 1, "steps": 12.5, "cfg": 3, "sampler": "dpm"}),
            ({"seed": None, "cfg": {"not": "literal"}}, {}),
        ]
        for inputs, expected in cases:
            with self.subTest(inputs=inputs):
                prompt = {"1": {"class_type": "TarvoSampler", "inputs": inputs},
                          "2": {"class_type": "TarvoSampler", "inputs": {"seed": 999, "steps": 1}}}
                self.assertEqual(self.metadata(prompt), expected)

    def test_prompt_texts_from_executed_outputs(self):
        graph = editor_graph([{"id": 3, "type": "TarvoPromptConditioning", "properties": {"qrv_prompt_role": "face"}},
                              {"id": 4, "type": "TarvoPromptConditioning", "properties": {"qrv_prompt_role": "scene"}}])
        conditioning = {"class_type": "TarvoPromptConditioning", "inputs": {}}
        cases = [
            ("final prompt", {}, {"4": {"tarvo_final_prompt": ["a cat", "b"], "tarvo_final_negative_prompt": ["ugly"],
                                        "tarvo_prompt_set": [2]}}, None,
             {"prompt": "a cat", "prompt_source": "executed_output", "negative_prompt": "ugly",
              "negative_prompt_source": "executed_output", "prompt_set": 2}),
            ("face role skipped", {"3": conditioning, "4": conditioning},
             {"3": {"tarvo_final_prompt": ["face text"]}, "4": {"tarvo_final_prompt": ["scene text"]}}, graph,
             {"prompt": "scene text", "prompt_source": "executed_output"}),
            ("face role only", {"3": conditioning}, {"3": {"tarvo_final_prompt": ["face text"]}}, graph, {}),
            ("later overwrites", {}, {"4": {"tarvo_final_prompt": ["first"]}, "5": {"tarvo_final_prompt": ["second"]}},
             None, {"prompt": "second", "prompt_source": "executed_output"}),
            ("conditioning text", {"4": conditioning}, {"4": {"text": [7, "from text", "more"]}}, None,
             {"prompt": "from text", "prompt_source": "executed_output"}),
            ("text of another class", {"4": {"class_type": "TarvoText", "inputs": {}}}, {"4": {"text": ["t"]}}, None,
             {}),
            ("text does not replace a prompt", {"4": conditioning, "5": conditioning},
             {"4": {"tarvo_final_prompt": ["final"]}, "5": {"text": ["plain"]}}, None,
             {"prompt": "final", "prompt_source": "executed_output"}),
            ("non-text members ignored", {}, {"4": {"tarvo_final_prompt": [5], "tarvo_prompt_set": ["2"]},
                                              "5": {"tarvo_prompt_set": [True]}}, None, {}),
        ]
        for name, prompt, outputs, workflow, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.metadata(prompt, outputs, workflow), expected)


class CancellationTest(cs.FakeBackendCase):
    def studio(self, tag):
        """A session with one pending and one running prompt, beside another session's and a foreign prompt."""
        sid = self.new_session()["id"]
        other = self.new_session()["id"]
        self.record(sid, "PEND" + tag, queue="pending")
        self.record(sid, "RUN" + tag, queue="running")
        self.record(other, "OTHER" + tag, queue="pending")
        self.fake.queue_prompt("FOREIGN" + tag)
        return sid

    def statuses(self, sid):
        return {j["id"]: j["status"] for j in self.client.get(f"/create/sessions/{sid}").json()["jobs"]}

    def test_cancels_pending_and_running_prompts_of_this_session_only(self):
        sid = self.studio("")
        self.fake.clear_log()
        answer = self.client.post(f"/create/sessions/{sid}/cancel").json()
        self.assertEqual((sorted(answer["cancelled"]), answer["errors"]), (["PEND", "RUN"], []))
        self.assertEqual({j["id"]: j["status"] for j in answer["session"]["jobs"]},
                         {"PEND": "cancelled", "RUN": "cancelled"})
        deletes = [json.loads(e["body"]) for e in self.fake.requests("queue", "POST")]
        self.assertEqual(deletes, [{"delete": ["PEND"]}])
        self.assertEqual([e["route"] for e in self.fake.requests(method="POST") if "cancel" in e["route"]],
                         ["api/jobs/RUN/cancel"])
        self.assertEqual([row[1] for row in self.fake.queue_pending], ["OTHER", "FOREIGN"])
        self.assertEqual(self.statuses(sid), {"PEND": "cancelled", "RUN": "cancelled"})

    def test_queue_removal_refused(self):
        sid = self.studio("")
        self.fake.failures["POST queue"] = {"status": 500, "body": "no"}
        self.assert_detail(self.client.post(f"/create/sessions/{sid}/cancel"), 502,
                           "ComfyUI could not remove this studio's queued prompts.")
        self.fake.failures.clear()
        self.assertEqual(self.statuses(sid), {"PEND": "queued", "RUN": "running"})

    def test_texts_in_errors(self):
        cases = [
            ("no prompt-specific interruption", False, {}, ["PEND"],
             ["This backend lacks prompt-specific interruption. Its running prompt was left unchanged."],
             {"PEND": "cancelled", "RUN": "running"}),
            ("interruption refused", True, {"api/jobs/*": {"status": 500, "body": "no"}}, ["PEND"],
             ["ComfyUI could not cancel the running studio prompt."], {"PEND": "cancelled", "RUN": "running"}),
            ("queue left", True, {"POST queue": {"status": 200, "body": "{}"}}, ["RUN"],
             ["ComfyUI did not remove all of this studio's queued prompts."], {"PEND": "queued", "RUN": "cancelled"}),
            ("nothing to do", True, {}, [], [], {}),
        ]
        for n, (name, supported, failures, cancelled, errors, statuses) in enumerate(cases):
            with self.subTest(name):
                tag = str(n)
                sid = self.studio(tag) if statuses else self.new_session()["id"]
                self.fake.jobs_cancel_supported = supported
                self.fake.failures.clear()
                self.fake.failures.update(failures)
                answer = self.client.post(f"/create/sessions/{sid}/cancel")
                self.fake.failures.clear()
                self.assertEqual(answer.status_code, 200, answer.text)
                self.assertEqual((answer.json()["cancelled"], answer.json()["errors"]),
                                 ([c + tag for c in cancelled], errors))
                self.assertEqual(self.statuses(sid), {k + tag: v for k, v in statuses.items()})


class PersistenceTest(unittest.TestCase):
    def test_files_modes_and_reload(self):
        fc = cs.fake_comfy_module()
        with fc.FakeComfy() as fake, cs.Layout() as layout:
            valid = "V" * 43
            layout.write_config({"mode": "existing", "backend_url": fake.origin})
            future = 4_000_000_000.0
            good = {"id": valid, "backend_url": fake.origin, "backend_key": "k", "workspace": False,
                    "profile": "base", "created_at": 1.0, "expires_at": future, "jobs": {}, "outputs": {},
                    "previews": {}, "uploads": [], "references": [], "masks": [], "settings": {}, "userdata": {},
                    "latest_run_revision": 0, "latest_run_workflow": None}
            cs.write_json(layout.state_file("sessions.json"), {
                valid: good,
                "E" * 43: dict(good, id="E" * 43, expires_at=1.0),
                "short": dict(good, id="short"),
                "N" * 43: "not an object",
                "M" * 43: dict(good, id="X" * 43),
                "T" * 43: dict(good, id="T" * 43, expires_at="soon"),
            })
            os.chmod(layout.state_dir, 0o755)
            with cs.InProcess(layout=layout) as ctl:
                self.assertEqual(sorted(ctl.controller.sessions), [valid])
                self.assertEqual(ctl.client.get(f"/create/sessions/{valid}").status_code, 200)
                self.assert_refused(ctl, "E" * 43)
                sid = ctl.session()["id"]
                ctl.session(workspace=True)
                ctl.restart()
                self.assertEqual(sorted(ctl.controller.sessions), sorted([valid, sid, ctl.controller.workspace_record(
                    ctl.controller.backend_key())["session"]]))
                self.assertEqual(ctl.client.get(f"/create/sessions/{sid}").status_code, 200)
                instance = cs.read_json(layout.state_file("instance.json"))["id"]
                self.assertRegex(instance, r"^[0-9a-f]{32}$")
                self.assertEqual(ctl.controller.instance_id, instance)
                self.assertEqual(ctl.controller.backend_key(), hashlib.sha256(json.dumps(
                    [instance, "existing", fake.origin], separators=(",", ":")).encode()).hexdigest()[:32])
            self.assertEqual(stat.S_IMODE(os.stat(layout.state_dir).st_mode), 0o700)
            for name in ("instance.json", "config.json", "sessions.json", "workspaces.json"):
                with self.subTest(name):
                    path = layout.state_file(name)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    text = path.read_text(encoding="utf-8")
                    self.assertEqual(text, json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False))
            self.assertEqual([p.name for p in layout.state_dir.iterdir() if p.name.endswith(".tmp")], [])

    def assert_refused(self, ctl, sid):
        response = ctl.client.get(f"/create/sessions/{sid}")
        self.assertEqual(response.json(), {"detail": "Studio session not found."})

    def test_unreadable_files_read_as_empty(self):
        with cs.Layout() as layout:
            layout.state_dir.mkdir(mode=0o700)
            for name in ("sessions.json", "workspaces.json", "instance.json"):
                layout.state_file(name).write_text("{not json", encoding="utf-8")
            layout.state_file("config.json").write_text("[]", encoding="utf-8")
            with cs.InProcess(layout=layout) as ctl:
                self.assertEqual((ctl.controller.sessions, ctl.controller.workspaces), ({}, {}))
                self.assertEqual(ctl.controller.config["mode"], "managed")
                self.assertRegex(cs.read_json(layout.state_file("instance.json"))["id"], r"^[0-9a-f]{32}$")


class AcceptanceRunTest(cs.FakeBackendCase):
    def test_a_recorded_run_lists_its_output_with_provenance_and_bytes(self):
        session = self.new_session()
        sid = session["id"]
        prefix = "tarvo-create/" + sid[:16] + "/bar"
        prompt = {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": prefix, "images": ["8", 0]}},
                  "8": {"class_type": "VAEDecode", "inputs": {}},
                  "3": {"class_type": "TarvoSampler", "inputs": {"seed": 5, "steps": 20, "cfg": 6.0,
                                                                 "sampler_name": "euler"}}}
        workflow = editor_graph([enode(9)])
        workflow["extra"]["qrv_output_destination"] = "comfy"
        self.record(sid, "p-1", prompt, workflow=workflow, save_nodes={"9": False})
        self.assertEqual(self.client.get(f"/create/sessions/{sid}").json()["jobs"][0]["status"], "queued")
        self.fake.add_file("a.png", b"\x89PNG\r\n\x1a\nfake image")
        self.fake.complete("p-1", {"9": {"images": [cs.image("a.png")]}},
                           extra_node_outputs={"9": {"tarvo_final_prompt": ["a red fox"]}})
        listed = self.client.get(f"/create/sessions/{sid}").json()
        self.assertEqual(listed["latest_run_revision"], 1)
        oid = hashlib.sha256(json.dumps(["p-1", "9", "a.png", ""]).encode()).hexdigest()[:32]
        self.assertEqual([(o["id"], o["url"]) for o in listed["outputs"]], [(oid, f"/api/create/output/{sid}/{oid}")])
        provenance = self.client.get(f"/create/sessions/{sid}/outputs/{oid}/provenance").json()
        self.assertEqual(provenance["prompt"], "a red fox")
        self.assertEqual(provenance["prompt_source"], "executed_output")
        self.assertEqual((provenance["seed"], provenance["steps"], provenance["cfg"], provenance["sampler"]),
                         (5, 20, 6.0, "euler"))
        self.assertEqual(provenance["execution"]["prompt_id"], "p-1")
        self.assertEqual(provenance["execution"]["status"]["status_str"], "success")
        self.assertEqual(provenance["execution_prompt"], prompt)
        self.assertEqual(provenance["workflow"], workflow)
        image = self.client.get(f"/create/sessions/{sid}/outputs/{oid}")
        self.assertEqual((image.status_code, image.content), (200, b"\x89PNG\r\n\x1a\nfake image"))
        self.assertEqual(image.headers["cache-control"], "private, no-store")


if __name__ == "__main__":
    unittest.main()

"""The studio gateway over HTTP: routes and prefixes, the allow-list and query filter, controller-local routes,
body limits, session scoping, answer rewriting and prompt submissions (controller in process, fake backend)."""

import json
import re
import time
import unittest
import uuid
from unittest import mock

import controller_support as cs
import gateway_support as gs
from gateway_support import OMIT, editor_graph, save_prompt, studio_prompt, submission

T0 = 1_700_000_000.0
OUTSIDE = "This route is outside the studio."
NOT_ALLOWED = "This backend route is outside the creation studio."
BAD_NAME = "Invalid model or image name."
BAD_PROMPT = "Provide a valid workflow prompt."


def nested(depth, leaf=None):
    """A JSON value that nests lists `depth` levels deep."""
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


class RouteTest(gs.GatewayCase):
    def test_session_is_checked_first(self):
        cases = [("abc", 404, "Studio session not found."), ("A" * 43, 404, "Studio session not found.")]
        for sid, status, detail in cases:
            with self.subTest(sid=sid):
                self.assert_detail(self.studio("GET", "%2e%2e/x", sid), status, detail)
        with mock.patch.object(self.module, "now", return_value=time.time() + 86401):
            self.assert_detail(self.studio("GET", "queue", headers={"x-qrv-studio-prefix": "bad"}), 410,
                               "Studio session expired. Open a new studio.")

    def test_decoded_routes_outside_the_studio(self):
        paths = [self.base + raw for raw in (
            "%2e%2e/object_info", "a/%2E%2E/queue", "scripts/%252e%252e/x.js", "x%25", "a//b.js", "scripts%5Capp.js",
            "%00", "%2Fetc/passwd", "assets/%2E/x.css", "scripts/%2e%2E/x.js", "%ff.js")]
        # An encoded slash that ends the session's own segment: the rest the framework sees is not what was sent.
        paths += [f"/studio/{self.sid}%2Fqueue", f"/studio/{self.sid}%2F..%2Fqueue", f"/studio/{self.sid}%2f/queue"]
        for path in paths:
            with self.subTest(path=path):
                self.assert_detail(self.client.get(path), 403, OUTSIDE)
        self.assertEqual(self.fake.requests(), [])

    def test_route_check_comes_before_the_prefix_check(self):
        response = self.studio("GET", "%2e%2e/x", headers={"x-qrv-studio-prefix": "/elsewhere/"})
        self.assert_detail(response, 403, OUTSIDE)

    def test_prefix_header(self):
        other = "B" * 43
        cases = [
            (None, 200),
            (f"/api/create/studio/{self.sid}/", 200),
            (f"/remote/api/create/studio/{self.sid}/", 200),
            (f"/api/create/studio/{other}/", 400),
            (f"/remote/../api/create/studio/{self.sid}/", 400),
            (f"api/create/studio/{self.sid}/", 400),
            (f"/api/create/studio/{self.sid}", 400),
            (f"//host/api/create/studio/{self.sid}/", 400),
            (f"/api/create/studio/{self.sid}/x y/", 400),
            (f"/api/create/studio/{self.sid}/%2e/", 400),
            ("", 400),
        ]
        for value, status in cases:
            with self.subTest(prefix=value):
                headers = {} if value is None else {"x-qrv-studio-prefix": value}
                response = self.studio("GET", "queue", headers=headers)
                if status == 400:
                    self.assert_detail(response, 400, "Invalid studio prefix.")
                else:
                    self.assertEqual(response.status_code, 200, response.text)

    def test_prefix_copies_and_api_are_stripped(self):
        remote = f"/remote/api/create/studio/{self.sid}/"
        cases = [
            ("api/prompt", None, "prompt"),
            (f"api/create/studio/{self.sid}/api/create/studio/{self.sid}/api/features", None, "features"),
            (f"remote/api/create/studio/{self.sid}/api/create/studio/{self.sid}/system_stats", remote, "system_stats"),
            ("api/jobs", None, "api/jobs"),
            ("api/embeddings", None, "embeddings"),
        ]
        for route, prefix, backend_route in cases:
            with self.subTest(route=route):
                self.fake.clear_log()
                headers = {"x-qrv-studio-prefix": prefix} if prefix else {}
                response = self.studio("GET", route, headers=headers)
                self.assertEqual(response.status_code, 200, response.text)
                if backend_route != "prompt":  # the queue count is the session's own
                    self.assertEqual(self.backend_routes(), [backend_route])
                if backend_route == "api/jobs":
                    self.assertEqual(self.fake.requests()[0]["path"], "/api/jobs")


class AllowListTest(gs.GatewayCase):
    def test_routes_and_methods(self):
        hex64 = "ab" * 32
        refused = [
            ("GET", "internal/x"), ("GET", "ws"), ("GET", "history/a b"), ("GET", "api/jobs/x/y"),
            ("GET", "scripts/app.exe"), ("GET", "scripts"), ("GET", "extensions/strangepack/main.js"),
            ("GET", "extensions/tarvonodes"), ("GET", "tarvo/edit-studio/reference/" + "AB" * 32),
            ("GET", "tarvo/edit-studio/reference/abc"), ("GET", "object_info/a/b"), ("GET", "upload/image"),
            ("POST", "object_info"), ("POST", "history"), ("POST", "view"), ("POST", "api/jobs/x/y/cancel"),
            ("POST", "userdata"), ("PUT", "prompt"), ("PUT", "settings"), ("PATCH", "settings/a"),
            ("PATCH", "userdata/a.json"), ("DELETE", "queue"), ("OPTIONS", ""), ("OPTIONS", "prompt"),
            ("POST", "free_memory"), ("GET", "manager/queue/start"), ("POST", "tarvo/models/download"),
        ]
        for method, route in refused:
            with self.subTest(method=method, route=route):
                self.assert_detail(self.studio(method, route), 403, NOT_ALLOWED)
        self.assertEqual(self.fake.requests(), [])
        forwarded = [
            ("GET", "", ""), ("HEAD", "index.html", "index.html"), ("GET", "favicon.ico", "favicon.ico"),
            ("GET", "materialdesignicons.min.css", "materialdesignicons.min.css"),
            ("GET", "object_info", "object_info"), ("GET", "object_info/TarvoText", "object_info/TarvoText"),
            ("GET", "embeddings", "embeddings"), ("GET", "models", "models"), ("GET", "models/unet", "models/unet"),
            ("GET", "extensions", "extensions"), ("GET", "features", "features"),
            ("GET", "system_stats", "system_stats"), ("GET", "history", "history"), ("GET", "api/jobs", "api/jobs"),
            ("GET", "tarvo/loras/list", "tarvo/loras/list"), ("GET", "tarvo/styles/hierarchy", "tarvo/styles/hierarchy"),
            ("GET", "tarvo/wildcards", "tarvo/wildcards"), ("POST", "tarvo/wildcards/preview", "tarvo/wildcards/preview"),
            ("GET", "tarvo/edit-studio/subject-mask-model", "tarvo/edit-studio/subject-mask-model"),
            ("GET", "scripts/app.js", "scripts/app.js"), ("GET", "assets/X.CSS", "assets/X.CSS"),
            ("GET", "lib/a/b.woff2", "lib/a/b.woff2"), ("GET", "extensions/core/clipspace.js",
                                                         "extensions/core/clipspace.js"),
            ("GET", "extensions/tarvonodes/app.js", "extensions/tarvonodes/app.js"),
        ]
        for method, route, backend_route in forwarded:
            with self.subTest(method=method, route=route):
                self.fake.clear_log()
                response = self.studio(method, route)
                self.assertNotEqual(response.status_code, 403, response.text)
                self.assertEqual(self.backend_routes(), [backend_route])
        # Reference and mask images of other sessions are not served (below); the route itself is allowed.
        self.assert_detail(self.studio("GET", "tarvo/edit-studio/reference/" + hex64), 404,
                           "This image is outside the studio.")

    def test_query_filter(self):
        cases = [
            ("view?filename=a.png&subfolder=&type=output&preview=webp&channel=rgb&rand=1&evil=1&path=/x", "view",
             {"filename": "a.png", "subfolder": "", "type": "output", "preview": "webp", "channel": "rgb",
              "rand": "1"}),
            ("history?max_items=5&offset=1&clear=1", "history", {"max_items": "5", "offset": "1"}),
            ("object_info?refresh=1", "object_info", {}),
            ("tarvo/loras/list?include_meta=1&root=/", "tarvo/loras/list", {"include_meta": "1"}),
            ("tarvo/loras/info?name=sub/x.safetensors&x=1", "tarvo/loras/info", {"name": "sub/x.safetensors"}),
            ("tarvo/loras/preview?hash=0123456789&type=collage&t=9&q=1", "tarvo/loras/preview",
             {"hash": "0123456789", "type": "collage", "t": "9"}),
            ("tarvo/loras/preview?hash=" + "A" * 64 + "&type=3", "tarvo/loras/preview",
             {"hash": "A" * 64, "type": "3"}),
            ("tarvo/styles/by_category?category=film&name=x", "tarvo/styles/by_category", {"category": "film"}),
            ("tarvo/edit-studio/subject-mask-model?name=sam.pth", "tarvo/edit-studio/subject-mask-model",
             {"name": "sam.pth"}),
            # A repeated member goes on once, with the value the gateway checked.
            ("view?filename=a.png&type=output&filename=b.png&type=temp", "view",
             {"filename": "a.png", "type": "output"}),
            ("tarvo/loras/info?name=x.safetensors&name=y.safetensors", "tarvo/loras/info", {"name": "x.safetensors"}),
        ]
        self.fake.add_file("a.png", b"png")
        self.c.sessions[self.sid]["outputs"]["o"] = {"filename": "a.png", "subfolder": "", "type": "output"}
        for route, backend_route, query in cases:
            with self.subTest(route=route):
                self.fake.clear_log()
                self.studio("GET", route)
                [entry] = self.fake.requests()
                self.assertEqual((entry["route"], entry["query"]), (backend_route, query))
                self.assertEqual(len(entry["query_string"].split("&")) if entry["query_string"] else 0, len(query))
        refusals = [
            ("tarvo/loras/preview?hash=012345678", "Invalid model preview identifier."),
            ("tarvo/loras/preview?hash=" + "a" * 65, "Invalid model preview identifier."),
            ("tarvo/loras/preview?hash=xyz0123456", "Invalid model preview identifier."),
            ("tarvo/loras/preview?hash=0123456789&type=4", "Invalid model preview identifier."),
            ("tarvo/loras/info?name=../x.safetensors", BAD_NAME),
            ("tarvo/loras/info?name=", BAD_NAME),
            ("tarvo/lora/get_hash?name=/abs", BAD_NAME),
            ("tarvo/loras/analyze?name=a%5Cb", BAD_NAME),
            ("view?filename=../a.png", BAD_NAME),
            ("view?filename=a.png&subfolder=..", BAD_NAME),
            ("view?filename=a.png&subfolder=C:/x", BAD_NAME),
        ]
        self.fake.clear_log()
        for route, detail in refusals:
            with self.subTest(route=route):
                self.assert_detail(self.studio("GET", route), 403, detail)
        self.assertEqual(self.fake.requests(), [])

    def test_only_content_type_and_accept_headers_reach_the_backend(self):
        self.studio("POST", "tarvo/wildcards/preview", content=b'{"text": "a"}',
                    headers={"content-type": "application/json", "accept": "application/json", "cookie": "c=1",
                             "authorization": "Bearer x", "x-qrv-studio-prefix": self.prefix, "x-custom": "1"})
        [entry] = self.fake.requests()
        self.assertEqual({k for k in entry["headers"] if k in ("cookie", "authorization", "x-custom",
                                                                "x-qrv-studio-prefix")}, set())
        self.assertEqual((entry["headers"]["content-type"], entry["headers"]["accept"], entry["body"]),
                         ("application/json", "application/json", b'{"text": "a"}'))


class BundledFilesTest(gs.GatewayCase):
    def test_bundled_files(self):
        addon = self.ctl.layout.addon_dir
        cases = [("workflow.json", self.c.preset_workflow_path(), "application/json"),
                 ("tarvo-create.js", addon / "assets/tarvo-create.js", "text/javascript"),
                 ("tarvo-create.css", addon / "assets/tarvo-create.css", "text/css")]
        for route, path, kind in cases:
            with self.subTest(route=route):
                response = self.studio("GET", route)
                self.assertEqual(response.status_code, 200)
                self.assertEqual(response.content, path.read_bytes())
                self.assertTrue(response.headers["content-type"].startswith(kind))
                self.assertEqual(response.headers["cache-control"], "private, no-store")
                head = self.studio("HEAD", "api/" + route)
                self.assertEqual((head.status_code, head.content), (200, b""))
        self.assertEqual(self.c.preset_workflow_path(), addon / "assets/base-workflow.json")
        self.assertEqual(self.fake.requests(), [])
        self.assert_detail(self.studio("POST", "workflow.json"), 403, NOT_ALLOWED)
        (addon / "assets/tarvo-create.js").unlink()
        self.assert_detail(self.studio("GET", "tarvo-create.js"), 503,
                           "The bundled studio assets are unavailable. Reinstall Tarvo Create.")


class LocalRoutesTest(gs.GatewayCase):
    def test_fixed_answers(self):
        cases = [("experiment/models", 404, []),
                 ("users", 200, {"storage": "server", "multi_user": False, "migrated": False}),
                 ("qrv/workflow", 200, {"revision": 0, "workflow": None}),
                 ("qrv/workflow?revision_only=1", 200, {"revision": 0}),
                 ("qrv/workflow?revision_only=0", 200, {"revision": 0, "workflow": None})]
        for route, status, body in cases:
            with self.subTest(route=route):
                response = self.studio("GET", route)
                self.assertEqual((response.status_code, response.json()), (status, body))
        config = self.studio("GET", "tarvo/config").json()
        self.assertTrue(config and not any(config.values()), config)
        css = self.studio("GET", "user.css")
        self.assertEqual((css.status_code, css.content), (200, b""))
        self.assertTrue(css.headers["content-type"].startswith("text/css"))
        self.assert_detail(self.studio("GET", "qrv/workflow?revision_only=1&x=1"), 400, "Invalid workflow query.")
        self.assert_detail(self.studio("GET", "qrv/workflow?full=1"), 400, "Invalid workflow query.")
        self.assertEqual(self.fake.requests(), [])

    def test_latest_workflow_follows_submissions(self):
        graph = editor_graph("comfy")
        self.assertEqual(self.submit(submission(save_prompt(), graph)).status_code, 200)
        self.assertEqual(self.studio("GET", "qrv/workflow").json(), {"revision": 1, "workflow": graph})
        self.assertEqual(self.studio("GET", "api/qrv/workflow?revision_only=1").json(), {"revision": 1})

    def test_settings_are_kept_per_session(self):
        other = self.new_session()["id"]
        self.assertEqual(self.studio("POST", "settings", json={"Comfy.A": 1, "Comfy.B": "x"}).status_code, 200)
        self.assertEqual(self.studio("POST", "settings/Comfy.C", json=[1, 2]).status_code, 200)
        self.assertEqual(self.studio("PUT", "settings/Comfy.B", json="y").status_code, 200)
        self.assertEqual(self.studio("DELETE", "settings/Comfy.A").status_code, 200)
        self.assertEqual(self.studio("GET", "settings").json(), {"Comfy.B": "y", "Comfy.C": [1, 2]})
        self.assertEqual(self.studio("GET", "settings/Comfy.C").json(), [1, 2])
        self.assertIsNone(self.studio("GET", "settings/Comfy.Missing").json())
        self.assertEqual(self.studio("GET", "settings", other).json(), {})
        self.assertEqual(cs.read_json(self.ctl.layout.state_file("sessions.json"))[self.sid]["settings"],
                         {"Comfy.B": "y", "Comfy.C": [1, 2]})
        self.assert_detail(self.studio("POST", "settings", content=b"[1]"), 400, "Invalid studio settings.")
        self.assert_detail(self.studio("POST", "settings", content=b"{"), 400, "Invalid studio settings.")
        # Nesting too deep to copy and persist safely is refused; ordinary nesting is kept.
        for depth, status in ((120, 400), (60, 200)):
            with self.subTest(depth=depth):
                response = self.studio("POST", "settings/Comfy.Deep", content=json.dumps(nested(depth, 1)).encode())
                self.assertEqual(response.status_code, status, response.text)
        self.assertEqual(self.studio("GET", "settings/Comfy.Deep").json(), nested(60, 1))
        self.assertEqual(self.fake.requests(), [])

    def test_documents(self):
        other = self.new_session()["id"]
        self.assertEqual(self.studio("POST", "userdata/workflows%2Fa.json", content=b'{"a":1}').json(),
                         "workflows/a.json")
        self.assertEqual(self.studio("PUT", "userdata/workflows/deep/b.json?full_info=true", content="é".encode()).json(),
                         {"path": "workflows/deep/b.json", "size": 2, "modified": 0})
        self.studio("POST", "userdata/notes.txt", content=b"n")
        self.assertEqual(self.studio("GET", "userdata/workflows%2Fa.json").content, b'{"a":1}')
        self.assertEqual(self.studio("GET", "userdata?dir=workflows").json(), ["a.json"])
        self.assertEqual(self.studio("GET", "userdata?dir=workflows&recurse=true").json(), ["a.json", "deep/b.json"])
        self.assertEqual(self.studio("GET", "userdata?dir=workflows&recurse=true&split=true").json(),
                         [["a.json", "a.json"], ["deep/b.json", "deep", "b.json"]])
        self.assertEqual(self.studio("GET", "userdata?dir=workflows", other).json(), [])
        self.assert_detail(self.studio("GET", "userdata/notes.txt", other), 404, "Studio document not found.")
        self.assertEqual(self.studio("POST", "userdata/workflows%2Fa.json/move/workflows%2Fc.json").json(),
                         "workflows/c.json")
        self.assert_detail(self.studio("POST", "userdata/notes.txt?overwrite=false", content=b"m"), 409,
                           "A studio document with this name already exists.")
        self.assertEqual(self.studio("DELETE", "userdata/notes.txt").status_code, 204)
        self.assertEqual(sorted(self.session["userdata"]), ["workflows/c.json", "workflows/deep/b.json"])
        self.assert_detail(self.studio("POST", "userdata/bin.dat", content=b"\xff\xfe"), 400,
                           "Studio documents must be UTF-8 text.")
        self.assert_detail(self.studio("POST", "userdata/..%2Fx.json", content=b"x"), 403, OUTSIDE)
        self.assertEqual(self.fake.requests(), [])

    def test_document_limits(self):
        documents = self.session["userdata"]
        documents.update({f"d{i}.json": "{}" for i in range(127)})
        self.assertEqual(self.studio("POST", "userdata/last.json", content=b"{}").status_code, 200)
        self.assert_detail(self.studio("POST", "userdata/extra.json", content=b"{}"), 413,
                           "Studio document storage limit reached.")
        self.assertEqual(self.studio("POST", "userdata/d0.json", content=b"[1]").status_code, 200)  # a replacement
        documents.pop("d1.json")
        big = b"x" * (self.module.MAX_PROMPT + 1)
        self.assert_detail(self.studio("POST", "userdata/big.txt", content=big), 413,
                           "Studio document storage limit reached.")
        self.assertEqual(self.studio("POST", "userdata/fits.txt", content=big[:-1]).status_code, 200)
        self.assertEqual(len(documents), 128)


class BodyLimitTest(gs.GatewayCase):
    def test_bodies_over_their_limit(self):
        limit_prompt, limit_body = self.module.MAX_PROMPT, self.module.MAX_BODY

        def chunks(total):
            sent = 0
            while sent < total:
                size = min(1 << 20, total - sent)
                sent += size
                yield b" " * size

        cases = [("prompt", limit_prompt + 1, False), ("prompt", limit_prompt + 1, True),
                 ("tarvo/wildcards/preview", limit_body + 1, False), ("upload/image", limit_body + 1, True),
                 ("userdata/a.txt", limit_body + 1, False)]
        for route, size, streamed in cases:
            with self.subTest(route=route, streamed=streamed):
                content = chunks(size) if streamed else b" " * size
                self.assert_detail(self.studio("POST", route, content=content), 413, "Studio request is too large.")
        self.assertEqual(self.fake.requests(), [])
        self.assertEqual(self.session["userdata"], {})
        # Just below the limit, the prompt body is read and judged on its content.
        self.assert_detail(self.submit(b" " * (limit_prompt - 2) + b"{}"), 400, BAD_PROMPT)


class ScopingTest(gs.GatewayCase):
    def setUp(self):
        super().setUp()
        self.other = self.new_session()["id"]
        self.record(self.sid, "mine-run", queue="running")
        self.record(self.sid, "mine-wait")
        self.record(self.other, "theirs")
        self.fake.queue_prompt("stranger")

    def test_queue_prompt_and_history_reads(self):
        queue = self.studio("GET", "queue").json()
        self.assertEqual(([r[1] for r in queue["queue_running"]], [r[1] for r in queue["queue_pending"]]),
                         (["mine-run"], ["mine-wait"]))
        self.assertEqual(self.studio("GET", "prompt").json(), {"exec_info": {"queue_remaining": 2}})
        self.assertEqual(self.studio("GET", "prompt", self.other).json(), {"exec_info": {"queue_remaining": 1}})
        self.fake.complete("mine-run", {"9": {"images": [cs.image("a.png")]}})
        self.fake.complete("theirs", {})
        self.fake.complete("stranger", {})
        self.assertEqual(sorted(self.studio("GET", "history").json()), ["mine-run"])
        self.assertEqual(list(self.studio("GET", "history/mine-run").json()), ["mine-run"])
        self.fake.clear_log()
        self.assertEqual(self.studio("GET", "history/theirs").json(), {})
        self.assertEqual(self.fake.requests(route="history/theirs"), [])
        jobs = self.studio("GET", "api/jobs").json()
        self.assertEqual([j["id"] for j in jobs["jobs"]], ["mine-wait", "mine-run"])
        self.assertEqual(self.studio("GET", "api/jobs/mine-wait").json()["id"], "mine-wait")
        self.assert_detail(self.studio("GET", "api/jobs/theirs"), 404, "This job is outside the studio.")

    def test_queue_deletion(self):
        only_own = "Only this studio's queued prompt IDs may be removed."
        for body in ({"clear": True}, {"delete": ["theirs"]}, {"delete": ["mine-wait", "stranger"]},
                     {"delete": "mine-wait"}, {"delete": ["mine-wait"], "clear": True}, {"other": 1}, [1]):
            with self.subTest(body=body):
                self.assert_detail(self.studio("POST", "queue", json=body), 403, only_own)
        self.assertEqual(self.fake.requests(route="queue", method="POST"), [])
        self.assertEqual(self.studio("POST", "queue", json={"delete": ["mine-wait"]}).status_code, 200)
        [entry] = self.fake.requests(route="queue", method="POST")
        self.assertEqual(json.loads(entry["body"]), {"delete": ["mine-wait"]})
        self.assertEqual([r[1] for r in self.fake.queue_pending], ["theirs", "stranger"])

    def test_interruption_and_cancellation(self):
        outside = "Only this studio's prompts may be interrupted or cancelled."
        self.fake.set_running("theirs")
        self.assertEqual(self.studio("POST", "interrupt").status_code, 200)
        self.assertEqual(self.fake.interrupts, [{"prompt_id": "mine-run"}])
        self.assert_detail(self.studio("POST", "interrupt", json={"prompt_id": "theirs"}), 403, outside)
        self.assertEqual(self.studio("POST", "interrupt", json={"prompt_id": "mine-wait"}).status_code, 200)
        self.assertEqual(len(self.fake.interrupts), 1)  # not running: nothing to interrupt
        self.assert_detail(self.studio("POST", "api/jobs/theirs/cancel"), 403, outside)
        self.assert_detail(self.studio("POST", "api/jobs/cancel", json={"prompt_ids": ["mine-wait", "theirs"]}),
                           403, outside)
        self.assert_detail(self.studio("POST", "api/jobs/cancel", json={}), 403, outside)
        self.assertEqual(self.fake.cancelled, [])
        self.assertEqual(self.studio("POST", "api/jobs/mine-run/cancel").status_code, 200)
        self.assertEqual(self.studio("POST", "api/jobs/cancel", json={"prompt_ids": ["mine-wait"]}).status_code, 200)
        self.assertEqual(self.fake.cancelled, ["mine-run", "mine-wait"])

    def test_odd_backend_and_page_values(self):
        def answer(value, kind="application/json"):
            return {"status": 200, "body": json.dumps(value), "headers": {"content-type": kind}}

        outside = "Only this studio's prompts may be interrupted or cancelled."
        # Rows and items whose ids are not texts belong to nobody; a list where rows belong is empty.
        self.fake.failures["queue"] = answer({"queue_running": 5, "queue_pending": [
            [1, {"a": 1}], [2, ["mine-wait"]], [3, "mine-wait", {}], "row", [4]]})
        self.assertEqual(self.studio("GET", "queue").json(), {"queue_running": [], "queue_pending": [
            [3, "mine-wait", {}]]})
        self.assertEqual(self.studio("POST", "interrupt").status_code, 200)
        self.assertEqual(self.fake.interrupts, [])
        self.assert_detail(self.studio("POST", "interrupt", json={"prompt_id": ["mine-run"]}), 403, outside)
        self.assert_detail(self.studio("POST", "interrupt", json={"prompt_id": {"a": 1}}), 403, outside)
        self.fake.failures["api/jobs"] = answer({"jobs": [{"id": ["mine-run"]}, {"prompt_id": {"x": 1}},
                                                          {"id": "theirs"}, {"id": "mine-run"}], "total": 4})
        self.assertEqual(self.studio("GET", "api/jobs").json(), {"jobs": [{"id": "mine-run"}], "total": 4})
        # Whatever type an answer claims, the scoped reads are still cut to this studio.
        self.fake.failures["api/jobs"] = answer({"jobs": [{"id": "theirs"}, {"id": "mine-wait"}]}, "text/plain")
        self.assertEqual(self.studio("GET", "api/jobs").json(), {"jobs": [{"id": "mine-wait"}]})
        self.fake.failures["history"] = answer({"theirs": {}, "mine-run": {"outputs": {}}}, "text/plain")
        self.assertEqual(self.studio("GET", "history").json(), {"mine-run": {"outputs": {}}})
        self.fake.failures["object_info"] = answer({"EvilNode": {}, "TarvoText": {"path": "/x"}}, "text/html")
        self.assertEqual(self.studio("GET", "object_info").json(), {"TarvoText": {}})
        self.fake.failures["object_info"] = answer([{"EvilNode": {}}])
        self.assertEqual(self.studio("GET", "object_info").json(), {})

    def test_view_across_two_sessions(self):
        self.fake.add_file("a.png", b"mine")
        self.fake.add_file("b.png", b"theirs", type="temp")
        self.fake.add_file("c.png", b"not recorded")
        self.fake.complete("mine-run", {"9": {"images": [cs.image("a.png")]}})
        self.fake.complete("theirs", {"9": {"images": [cs.image("b.png", kind="temp")]}})
        # The view itself brings the session up to date with the backend.
        response = self.studio("GET", "view?filename=a.png&type=output")
        self.assertEqual((response.status_code, response.content), (200, b"mine"))
        self.assertEqual(response.headers["cache-control"], "private, no-store")
        self.assertEqual(response.headers["x-content-type-options"], "nosniff")
        self.assertEqual(self.studio("GET", "view?filename=b.png&type=temp", self.other).content, b"theirs")
        for sid, query in ((self.other, "filename=a.png&type=output"), (self.sid, "filename=b.png&type=temp"),
                           (self.sid, "filename=c.png"), (self.sid, "filename=a.png&subfolder=x"),
                           (self.sid, "filename=a.png&type=input"), (self.sid, "subfolder="),
                           (self.sid, "filename=b.png&type=temp&filename=a.png&type=output")):
            with self.subTest(sid=sid, query=query):
                self.assert_detail(self.studio("GET", "view?" + query, sid), 404, "This image is outside the studio.")
        self.assertEqual([e["query"].get("filename") for e in self.fake.requests(route="view")], ["a.png", "b.png"])


class UploadTest(gs.GatewayCase):
    def test_upload_names_and_use(self):
        with mock.patch.object(self.module, "upload_token", return_value="0123456789abcdef"):
            response = self.upload("My Photo.PNG")
        name = f"tarvo-create-{self.sid[:16]}-0123456789abcdef.PNG"
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(response.json(), {"name": name, "subfolder": "", "type": "input"})
        self.assertEqual(self.fake.files[("input", "", name)], b"\x89PNG\r\n\x1a\nimage")
        self.assertEqual(self.session["uploads"], [name])
        second = self.upload("../../x").json()["name"]
        self.assertRegex(second, r"^tarvo-create-" + re.escape(self.sid[:16]) + r"-[0-9a-f]{16}$")
        self.assertEqual(self.studio("GET", f"view?filename={name}&type=input").content, b"\x89PNG\r\n\x1a\nimage")
        other = self.new_session()["id"]
        self.assert_detail(self.studio("GET", f"view?filename={name}&type=input", other), 404,
                           "This image is outside the studio.")
        prompt = {"1": {"class_type": "LoadImage", "inputs": {"image": name}}, **save_prompt()}
        self.assertEqual(self.submit(submission(prompt)).status_code, 200)
        self.assert_detail(self.submit(submission(prompt), other), 403, "Upload input images through this studio.")

    def test_invalid_upload_answers(self):
        answers = [{"name": "../x.png", "subfolder": "", "type": "input"},
                   {"name": "sub/x.png", "subfolder": "", "type": "input"},
                   {"name": "x.png", "subfolder": "sub", "type": "input"},
                   {"name": "x.png", "subfolder": "", "type": "output"},
                   {"subfolder": ""}, ["x.png"]]
        for answer in answers:
            with self.subTest(answer=answer):
                self.fake.upload_answer = answer
                self.assert_detail(self.upload(), 502, "ComfyUI returned an invalid studio upload.")
        self.assertEqual(self.session["uploads"], [])
        self.assert_detail(self.studio("POST", "upload/image", content=b"x", headers={"content-type": "text/plain"}),
                           400, "Upload one image file.")

    def test_references_and_masks(self):
        reference, mask = "1" * 64, "2" * 64
        self.fake.failures["POST tarvo/edit-studio/reference"] = {
            "status": 200, "body": json.dumps({"id": reference, "path": "/x"}),
            "headers": {"content-type": "application/json"}}
        self.fake.failures["POST tarvo/edit-studio/subject-mask"] = {
            "status": 200, "body": json.dumps({"mask_id": mask}), "headers": {"content-type": "application/json"}}
        self.assertEqual(self.studio("POST", "tarvo/edit-studio/reference", content=b"img").json(), {"id": reference})
        self.studio("POST", "tarvo/edit-studio/subject-mask", content=b"img")
        self.assertEqual((self.session["references"], self.session["masks"]), ([reference], [mask]))
        self.assertNotEqual(self.studio("GET", "tarvo/edit-studio/reference/" + reference).status_code, 403)
        self.assert_detail(self.studio("GET", "tarvo/edit-studio/subject-mask/" + reference), 404,
                           "This image is outside the studio.")
        prompt = {"5": {"class_type": "TarvoToneLab", "inputs": {"reference_id": reference, "subject_mask": mask}},
                  **save_prompt()}
        self.assertEqual(self.submit(submission(prompt)).status_code, 200)
        prompt["5"]["inputs"]["subject_mask"] = "3" * 64
        self.assert_detail(self.submit(submission(prompt)), 403, "Upload input images through this studio.")


class AnswerRewriteTest(gs.GatewayCase):
    def test_json_members_are_dropped_at_any_depth(self):
        self.fake.system_stats["a"] = {"b": {"c": {"d": {"path": "/secret", "keep": 1}}}}
        stats = self.studio("GET", "system_stats").json()
        self.assertEqual(stats["a"], {"b": {"c": {"d": {"keep": 1}}}})
        text = json.dumps(stats)
        for member in ("path", "full_path", "directory", "api_key", "token"):
            self.assertNotIn(f'"{member}"', text)

    def test_deeply_nested_answers_are_scrubbed(self):
        # Deeper than a recursive walk of the answer could go, still within what the JSON decoder reads.
        self.fake.system_stats["deep"] = nested(700, {"path": "/secret", "keep": 1})
        stats = self.studio("GET", "system_stats").json()
        self.assertEqual(stats["deep"], nested(700, {"keep": 1}))

    def test_node_catalogue_is_cut_to_discoverable_classes(self):
        catalogue = self.studio("GET", "object_info").json()
        expected = set(self.c.required_classes) | {"PreviewImage", "LoadImage", "TarvoSubjectMaskPreview",
                                                   "TarvoToneLab", "TarvoLoRAStack"}
        self.assertEqual(set(catalogue), expected)
        self.assertNotIn('"path"', json.dumps(catalogue))
        self.assertEqual(list(self.studio("GET", "object_info/TarvoLoRAStack").json()), ["TarvoLoRAStack"])
        self.fake.clear_log()
        for name in ("EvilNode", "KSampler"):
            self.assert_detail(self.studio("GET", "object_info/" + name), 403, "This node is outside the studio workflow.")
        self.assertEqual(self.fake.requests(), [])

    def test_extension_list_is_filtered_and_prefixed(self):
        self.fake.extensions.extend(["//evil.example/x.js", "/extensions/tarvonodes/../x.js", "relative.js"])
        remote = f"/remote/api/create/studio/{self.sid}/"
        for prefix in (self.prefix, remote):
            with self.subTest(prefix=prefix):
                listed = self.studio("GET", "extensions", headers={"x-qrv-studio-prefix": prefix}).json()
                self.assertEqual(listed, [prefix + "extensions/core/clipspace.js",
                                          prefix + "extensions/tarvonodes/app.js"])

    def test_studio_page(self):
        remote = f"/remote/api/create/studio/{self.sid}/"
        for route in ("", "index.html", "api/index.html"):
            for prefix in (self.prefix, remote):
                with self.subTest(route=route, prefix=prefix):
                    response = self.studio("GET", route, headers={"x-qrv-studio-prefix": prefix})
                    page = response.text
                    bootstrap = self.module.studio_bootstrap(prefix, self.sid, self.session["backend_key"], "base")
                    head = page.index("<head>") + len("<head>")
                    self.assertTrue(page[head:].startswith(f'<base href="{prefix}">' + bootstrap), page[:400])
                    self.assertEqual(page.count("<base"), 1)
                    self.assertIn(f'href="{prefix}assets/x.css"', page)
                    self.assertIn(f'src="{prefix}scripts/app.js"', page)
                    self.assertIn(f'src="{prefix}assets/logo.png"', page)
                    self.assertEqual(response.headers["cache-control"], "private, no-store")
                    self.assertEqual(response.headers["x-content-type-options"], "nosniff")

    def test_page_without_head_gets_the_bootstrap_in_front(self):
        self.fake.static["index.html"] = ("text/html", b"<p>bare</p>")
        page = self.studio("GET", "").text
        self.assertTrue(page.startswith(f'<base href="{self.prefix}"><script>'))
        self.assertTrue(page.endswith("</script><p>bare</p>"))

    def test_documents_are_rewritten_under_the_prefix(self):
        remote = f"/remote/api/create/studio/{self.sid}/"
        self.fake.static["scripts/mixed.js"] = ("text/javascript", (
            'import "/scripts/a.js";\nconst kept = "' + remote + 'scripts/b.js";\n'
            'const other = "https://cdn.example/x.js", proto = "//cdn.example/y.js", rel = "scripts/c.js";\n'
            'const parts = url.split("/");\nfetch(`/api/view?x=${y}`);\n').encode())
        self.fake.static["assets/mixed.css"] = ("text/css", (
            '@import "/assets/a.css";\nb { background: url(/assets/b.png) }\n'
            'c { background: url(\'' + remote + 'assets/c.png\') }\nd { background: url(data:x) }\n').encode())
        self.fake.failures["tarvo/styles/hierarchy"] = {"status": 200, "headers": {"content-type": "text/html"}, "body": (
            '<a href="/x.html">x</a><img src=/assets/i.png><form action=\'/prompt\'></form>'
            '<a href="' + remote + 'y.html">y</a><a href="//other/z">z</a>')}
        headers = {"x-qrv-studio-prefix": remote}
        script = self.studio("GET", "scripts/mixed.js", headers=headers).text
        self.assertEqual(script, (
            f'import "{remote}scripts/a.js";\nconst kept = "{remote}scripts/b.js";\n'
            'const other = "https://cdn.example/x.js", proto = "//cdn.example/y.js", rel = "scripts/c.js";\n'
            f'const parts = url.split("/");\nfetch(`{remote}api/view?x=${{y}}`);\n'))
        style = self.studio("GET", "assets/mixed.css", headers=headers).text
        self.assertEqual(style, (
            f'@import "{remote}assets/a.css";\nb {{ background: url({remote}assets/b.png) }}\n'
            f"c {{ background: url('{remote}assets/c.png') }}\nd {{ background: url(data:x) }}\n"))
        self.fake.static["assets/page.json"] = ("application/json", b'{"url": "/assets/x.png"}')
        page = self.studio("GET", "tarvo/styles/hierarchy", headers=headers).text
        self.assertEqual(page, (
            f'<a href="{remote}x.html">x</a><img src={remote}assets/i.png><form action=\'{remote}prompt\'></form>'
            f'<a href="{remote}y.html">y</a><a href="//other/z">z</a>'))
        # Other answers pass unchanged.
        self.assertEqual(self.studio("GET", "assets/page.json").json(), {"url": "/assets/x.png"})
        self.assertEqual(self.studio("GET", "assets/logo.png").content, b"\x89PNG\r\n\x1a\nlogo")

    def test_head_and_status_pass_through(self):
        get = self.studio("GET", "scripts/app.js")
        head = self.studio("HEAD", "scripts/app.js")
        self.assertEqual((head.status_code, head.content), (200, b""))
        self.assertEqual(head.headers["content-length"], str(len(get.content)))
        self.assertEqual(head.headers["cache-control"], "private, no-store")
        missing = self.studio("GET", "scripts/missing.js")
        self.assertEqual((missing.status_code, missing.text), (404, "404: Not Found"))
        self.assertEqual(missing.headers["x-content-type-options"], "nosniff")

    def test_backend_failures(self):
        cases = [({"drop": True}, "ComfyUI is unavailable. Check the backend and retry."),
                 ({"redirect": "http://127.0.0.1:1/x"}, "ComfyUI redirected outside the configured backend."),
                 ({"non_json": True}, "ComfyUI returned invalid JSON.")]
        for failure, detail in cases:
            with self.subTest(failure=failure):
                self.fake.failures["system_stats"] = failure
                self.assert_detail(self.studio("GET", "system_stats"), 502, detail)


class PromptTest(gs.GatewayCase):
    def assert_refused(self, body, status, detail, sid=None):
        before = json.dumps(self.c.sessions[sid or self.sid], sort_keys=True)
        self.assert_detail(self.submit(body, sid), status, detail)
        self.assertEqual(self.fake.prompts, [])
        self.assertEqual(json.dumps(self.c.sessions[sid or self.sid], sort_keys=True), before)

    def test_refusals(self):
        many = {str(i): {"class_type": "VAEDecode", "inputs": {}} for i in range(513)}
        text = lambda **inputs: {"5": {"class_type": "TarvoText", "inputs": inputs}, **save_prompt()}  # noqa: E731
        conditioning = lambda **inputs: {"6": {"class_type": "TarvoPromptConditioning", "inputs": inputs},  # noqa: E731
                                         **save_prompt()}
        cases = [
            ("not json", b"{", 400, BAD_PROMPT),
            ("not an object", [1], 400, BAD_PROMPT),
            ("no prompt", {"client_id": "x"}, 400, BAD_PROMPT),
            ("empty", submission({}), 400, BAD_PROMPT),
            ("513 nodes", submission(many), 400, BAD_PROMPT),
            ("node not an object", submission({"1": 5}), 400, BAD_PROMPT),
            ("no class", submission({"1": {"inputs": {}}}), 400, BAD_PROMPT),
            ("inputs not an object", submission({"1": {"class_type": "VAEDecode", "inputs": []}}), 400, BAD_PROMPT),
            ("EvilNode", submission({"1": {"class_type": "EvilNode", "inputs": {}}, **save_prompt()}), 403,
             "This studio supports the bundled image workflow nodes."),
            ("LoRA stack", submission({"1": {"class_type": "TarvoLoRAStack", "inputs": {}}}), 403,
             "This studio supports the bundled image workflow nodes."),
            ("wildcard in a text", submission(text(text="a __colors__ cat")), 403,
             "File wildcard expansion is unavailable through studio links."),
            ("wildcard anywhere", submission(save_prompt("__pack/name__")), 403,
             "File wildcard expansion is unavailable through studio links."),
            ("wildcard in the editor graph", submission(save_prompt(), {"nodes": [], "note": "__x__"}), 403,
             "File wildcard expansion is unavailable through studio links."),
            ("graph macro", submission(text(text="a %KSampler.seed% b")), 403,
             "File and graph text macros are unavailable through studio links."),
            ("file macro", submission(conditioning(face="{file:notes.txt}")), 403,
             "File and graph text macros are unavailable through studio links."),
            ("file macro in a variant", submission(conditioning(
                prompt_sets_json=json.dumps([{"face": "x", "scene": "<file:y>"}]))), 403,
             "File and graph text macros are unavailable through studio links."),
            ("macro in a linked source", submission({
                "4": {"class_type": "TarvoText", "inputs": {"text": "%date:yyyy%"}},
                "5": {"class_type": "TarvoText", "inputs": {"text": ["4", 0]}}, **save_prompt()}), 403,
             "File and graph text macros are unavailable through studio links."),
            ("wildcard built from parts", submission(text(prefix="__col", text="or", suffix="s__")), 403,
             "Prompt choices must not construct file wildcard tokens."),
            ("wildcard built by face and scene", submission(conditioning(face="__sea", scene="sons__")), 403,
             "Prompt choices must not construct file wildcard tokens."),
            ("wildcard built through a link", submission({
                "4": {"class_type": "TarvoText", "inputs": {"text": "colors__"}},
                "5": {"class_type": "TarvoText", "inputs": {"prefix": "__", "text": ["4", 0]}}, **save_prompt()}),
             403, "Prompt choices must not construct file wildcard tokens."),
            ("wildcard built by choices", submission(text(text="{a|_}_name__")), 403,
             "Prompt choices must not construct file wildcard tokens."),
            ("conditioning linked on slot 1", submission({
                "6": {"class_type": "TarvoPromptConditioning", "inputs": {"face": "a"}},
                "5": {"class_type": "TarvoText", "inputs": {"text": ["6", 1]}}, **save_prompt()}), 400, BAD_PROMPT),
            ("linked model name", submission({"1": {"class_type": "UNETLoader", "inputs": {"unet_name": ["2", 0]}}}),
             403, "Use literal model and image names in the studio workflow."),
            ("linked input image", submission({"1": {"class_type": "LoadImage", "inputs": {"image": ["2", 0]}}}),
             403, "Use literal model and image names in the studio workflow."),
            ("model path outside", submission({"1": {"class_type": "UNETLoader",
                                                     "inputs": {"unet_name": "../x.safetensors"}}}), 403,
             "Workflow paths must stay inside the backend model and image folders."),
            ("absolute model path", submission({"1": {"class_type": "CLIPLoader",
                                                      "inputs": {"clip_name": "/etc/x.safetensors"}}}), 403,
             "Workflow paths must stay inside the backend model and image folders."),
            ("save prefix outside", submission(save_prompt("../../other")), 403,
             "Workflow paths must stay inside the backend model and image folders."),
            ("image not uploaded here", submission({"1": {"class_type": "LoadImage", "inputs": {"image": "x.png"}}}),
             403, "Upload input images through this studio."),
            ("an output as input", submission({"1": {"class_type": "LoadImage",
                                                     "inputs": {"image": "x.png [output]"}}}), 403,
             "Upload input images through this studio."),
            ("editor graph without nodes", submission(save_prompt(), {"links": []}), 400,
             "Provide a valid workflow with the generation request."),
            ("editor graph not an object", submission(save_prompt(), [1]), 400,
             "Provide a valid workflow with the generation request."),
            ("destination disk", submission(save_prompt(), editor_graph("disk")), 400,
             "Choose a valid output destination."),
            ("prompt nested too deep", submission({"1": {"class_type": "UNETLoader",
                                                         "inputs": {"unet_name": nested(600)}}, **save_prompt()}),
             400, BAD_PROMPT),
            ("editor graph nested too deep", submission(save_prompt(), {"nodes": [], "extra": {"x": nested(120)}}),
             400, BAD_PROMPT),
        ]
        for name, body, status, detail in cases:
            with self.subTest(name):
                self.assert_refused(body, status, detail)

    def test_accepted_prompt_reaches_the_backend_rewritten(self):
        graph = editor_graph("comfy", final={"9": True})
        prompt = save_prompt("bar")
        prompt["2"] = {"class_type": "TarvoPromptConditioning",
                       "inputs": {"face": "a", "auto_download": True, "download_missing": True,
                                  "lora_hash": "abc", "loras": [{"name": "x.safetensors", "hash": "abc"}]}}
        response = self.submit(submission(prompt, graph, front=True, number=-1))
        self.assertEqual(response.status_code, 200, response.text)
        [sent] = self.fake.prompts
        body = sent["body"]
        self.assertEqual(sorted(body), ["client_id", "extra_data", "prompt", "prompt_id"])
        self.assertEqual(body["client_id"], "tarvo-create-" + self.sid)
        self.assertEqual(str(uuid.UUID(body["prompt_id"])), body["prompt_id"])
        self.assertEqual(body["prompt"]["9"], {"class_type": "SaveImage", "inputs": {
            "images": ["8", 0], "filename_prefix": f"tarvo-create/{self.sid[:16]}/bar"}})
        self.assertEqual(body["prompt"]["2"]["inputs"], {"face": "a", "auto_download": False,
                                                         "download_missing": False, "lora_hash": "",
                                                         "loras": [{"name": "x.safetensors", "hash": ""}]})
        self.assertEqual(body["extra_data"], {"extra_pnginfo": {"workflow": graph}})
        answer = response.json()
        self.assertEqual((answer["prompt_id"], answer["qrv_workflow_revision"]), (body["prompt_id"], 1))
        job = self.session["jobs"][body["prompt_id"]]
        self.assertEqual((job["status"], job["prompt"], job["workflow"], job["save_nodes"]),
                         ("queued", body["prompt"], graph, {"9": True}))
        self.assertEqual(self.session["latest_run_revision"], 1)
        self.assertEqual(self.submit(submission(save_prompt(), editor_graph())).json()["qrv_workflow_revision"], 2)
        self.assertNotIn("qrv_workflow_revision", self.submit(submission(save_prompt())).json())
        self.assertEqual(self.session["latest_run_revision"], 2)

    def test_destinations_and_save_nodes(self):
        cases = [(None, "preview"), (editor_graph(), "preview"), (editor_graph("preview"), "preview"),
                 (editor_graph("comfy"), "comfy")]
        for graph, destination in cases:
            with self.subTest(destination=destination, graph=graph):
                self.fake.prompts.clear()
                self.assertEqual(self.submit(submission(studio_prompt(), graph)).status_code, 200)
                sent = self.fake.prompts[0]["body"]["prompt"]
                save = sent["9"]["inputs"]
                self.assertEqual((save["filename_prefix"], save["overwrite_mode"], save["show_previews"]),
                                 (f"tarvo-create/{self.sid[:16]}/tarvo", False, True))
                self.assertEqual(save["save_to"], "temp" if destination == "preview" else "output")
                if destination == "preview":
                    self.assertEqual(sent["10"], {"class_type": "PreviewImage", "inputs": {"images": ["8", 0]}})
                else:
                    self.assertEqual(sent["10"]["inputs"]["filename_prefix"], f"tarvo-create/{self.sid[:16]}/tarvo-draft")
                job = self.session["jobs"][self.fake.prompts[0]["prompt_id"]]
                self.assertEqual(job["save_nodes"], {"9": True, "10": False})
        self.fake.prompts.clear()
        self.submit(submission(save_prompt(None)))
        self.assertEqual(self.fake.prompts[0]["body"]["prompt"]["9"]["inputs"], {"images": ["8", 0]})
        self.submit(submission(save_prompt(""), editor_graph("comfy")))
        self.assertEqual(self.fake.prompts[1]["body"]["prompt"]["9"]["inputs"]["filename_prefix"],
                         f"tarvo-create/{self.sid[:16]}/image")

    def test_backend_answers(self):
        other = self.new_session()["id"]
        self.record(other, "owned-elsewhere")
        cases = [("not an id", "ComfyUI returned an invalid prompt ID."),
                 ("x" * 129, "ComfyUI returned an invalid prompt ID."),
                 (OMIT, "ComfyUI accepted a prompt without returning its ID."),
                 ("owned-elsewhere", "ComfyUI returned a prompt ID already owned by a studio.")]
        for answered, detail in cases:
            with self.subTest(answered=answered):
                self.fake.next_prompt_id = answered
                self.assert_detail(self.submit(submission(save_prompt())), 502, detail)
        self.fake.next_prompt_id = None
        for body, detail in ((json.dumps({"prompt_id": "deep", "number": 1, "node_errors": nested(700)}),
                              "ComfyUI returned invalid JSON."),
                             ("[" * 100_000, "ComfyUI accepted a prompt without returning its ID.")):
            with self.subTest(body=body[:40]):
                self.fake.failures["POST prompt"] = {"status": 200, "body": body, "times": 1,
                                                     "headers": {"content-type": "application/json"}}
                self.assert_detail(self.submit(submission(save_prompt())), 502, detail)
        self.assertEqual(self.session["jobs"], {})
        self.fake.next_prompt_id = "backend-chosen"
        self.assertEqual(self.submit(submission(save_prompt())).json()["prompt_id"], "backend-chosen")
        self.assertEqual(list(self.session["jobs"]), ["backend-chosen"])
        self.fake.failures["POST prompt"] = {"status": 400, "body": json.dumps(
            {"error": "bad", "node_errors": {"9": {"path": "/x"}}}), "headers": {"content-type": "application/json"}}
        refused = self.submit(submission(save_prompt()))
        self.assertEqual((refused.status_code, refused.json()), (400, {"error": "bad", "node_errors": {"9": {}}}))
        self.assertEqual(list(self.session["jobs"]), ["backend-chosen"])

    def test_prompt_limit(self):
        for i in range(255):
            self.c.record_job(self.session, f"old-{i}", {}, None, {})
        self.assertEqual(self.submit(submission(save_prompt())).status_code, 200)
        self.fake.prompts.clear()
        self.assert_refused(submission(save_prompt()), 409, "This studio has reached its prompt limit. Open a new studio.")

    def test_linked_texts_are_resolved_once_per_node_and_depth(self):
        def fan_out(bottom):
            # Every level's prefix, text and suffix link to the level below: 3^16 paths, 17 nodes.
            prompt = {f"t{level}": {"class_type": "TarvoText", "inputs": {
                "prefix": [f"t{level + 1}", 0], "text": [f"t{level + 1}", 0], "suffix": [f"t{level + 1}", 0]}}
                for level in range(16)}
            prompt["t16"] = {"class_type": "TarvoText", "inputs": {"text": bottom}}
            prompt.update(save_prompt())
            return prompt
        self.assert_refused(submission(fan_out("ab")), 400, BAD_PROMPT)
        self.assertEqual(self.submit(submission(fan_out(""))).status_code, 200)
        self.fake.prompts.clear()
        # Links deeper than 16 levels and cycles end without a verdict of their own.
        cycle = {"a": {"class_type": "TarvoText", "inputs": {"text": ["b", 0], "prefix": ["a", 0]}},
                 "b": {"class_type": "TarvoText", "inputs": {"text": ["a", 0], "suffix": "x"}}, **save_prompt()}
        self.assertEqual(self.submit(submission(cycle)).status_code, 200)
        chain = {f"c{i}": {"class_type": "TarvoText", "inputs": {"text": [f"c{i + 1}", 0]}} for i in range(30)}
        chain["c30"] = {"class_type": "TarvoText", "inputs": {"text": "plain"}}
        self.assertEqual(self.submit(submission({**chain, **save_prompt()})).status_code, 200)
        self.fake.prompts.clear()

        # Texts that each repeat one large text three times: every one stays within MAX_PROMPT, but ten of them
        # would hold ten such copies at once.
        def repeats(count):
            prompt = {"big": {"class_type": "TarvoText", "inputs": {"text": "ab " * 400_000}}}
            for i in range(count):
                prompt[f"r{i}"] = {"class_type": "TarvoText", "inputs": {
                    "prefix": ["big", 0], "text": ["big", 0], "suffix": ["big", 0]}}
            return {**prompt, **save_prompt()}
        self.assert_refused(submission(repeats(10)), 400, BAD_PROMPT)
        self.assertEqual(self.submit(submission(repeats(2))).status_code, 200)

    def test_prompt_sets_select_the_linked_text(self):
        # Index 1 and 0 select the node's own face and scene, 2 and up the variants, cyclically.
        sets = json.dumps([{"face": "one", "scene": "__"}, {"face": "sea", "scene": "x"}])

        def graph(index):
            return {"6": {"class_type": "TarvoPromptConditioning", "inputs": {
                        "face": "own", "scene": "own", "separator": "", "prompt_sets_json": sets,
                        "prompt_set_index": index}},
                    "5": {"class_type": "TarvoText", "inputs": {"text": ["6", 0], "suffix": "sons__"}},
                    **save_prompt()}
        # Only "one" + "__" followed by the suffix "sons__" builds a token.
        for index, status in ((0, 200), (1, 200), (2, 403), (3, 200), (4, 200), (5, 403)):
            with self.subTest(index=index):
                self.assertEqual(self.submit(submission(graph(index))).status_code, status)


if __name__ == "__main__":
    unittest.main()

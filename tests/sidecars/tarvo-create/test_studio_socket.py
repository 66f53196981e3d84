"""The studio socket: refusal before accepting, the relay rules and the status replacement, expiry and backend
failures, and the workspace fan-out with its per-device queue (in process, and through a real controller)."""

import asyncio
import json
import time
import unittest
from unittest import mock

from starlette.websockets import WebSocketDisconnect

import controller_support as cs
import gateway_support as gs

REFUSED = "Studio session is invalid or expired."
EXPIRED = "Studio session expired."
RECONNECT = "ComfyUI connection unavailable; reconnect to restore job state."


def event(kind, prompt_id=None, **data):
    if prompt_id is not None:
        data["prompt_id"] = prompt_id
    return {"type": kind, "data": data}


class SocketCase(gs.GatewayCase):
    def connect(self, sid=None, query=""):
        return self.client.websocket_connect(f"/studio/{sid or self.sid}/ws{query}")

    def client_id(self, sid=None):
        return "tarvo-create-" + (sid or self.sid)

    def status(self, remaining, sid=None):
        return {"type": "status", "data": {"sid": self.client_id(sid), "status": {"exec_info": {
            "queue_remaining": remaining}}}}

    def wait_backend_clients(self, expected):
        return cs.wait_until(lambda: self.fake.ws_clients() == expected, message=f"backend sockets {expected}")

    def assert_closed(self, ws, code, reason, *, skip_status=False):
        message = ws.receive()
        while skip_status and message.get("text") and json.loads(message["text"])["type"] == "status":
            message = ws.receive()
        self.assertEqual((message["type"], message.get("code"), message.get("reason")),
                         ("websocket.close", code, reason))

    @staticmethod
    def next_event(ws):
        """The next message that is not a status event (a shared connection's first status reaches every
        device that has joined by then)."""
        while True:
            message = ws.receive_json()
            if message["type"] != "status":
                return message


class OrdinarySocketTest(SocketCase):
    def test_refused_before_accepting(self):
        expired = self.new_session()["id"]
        cases = [("abc", None), ("A" * 43, None), (expired, time.time() + 86401)]
        for sid, clock in cases:
            with self.subTest(sid=sid):
                with mock.patch.object(self.module, "now", return_value=clock or time.time()):
                    with self.assertRaises(WebSocketDisconnect) as refused:
                        with self.connect(sid):
                            pass
                self.assertEqual((refused.exception.code, refused.exception.reason), (1008, REFUSED))
        self.assertEqual(self.fake.ws_log, [])

    def test_relay_rules(self):
        other = self.new_session()["id"]
        self.record(self.sid, "mine")
        self.record(other, "theirs")
        with self.connect() as ws:
            self.assertEqual(ws.receive_json(), self.status(1))
            self.assertEqual(self.fake.ws_clients(), [self.client_id()])
            self.fake.send_binary(b"before the job runs")
            self.fake.send_event(event("progress", "theirs", value=1))
            self.fake.send_event(event("crystools.monitor", cpu=1))
            self.fake.send_text("not json")
            ws.send_text("the page's own message")
            ws.send_bytes(b"\x00")
            self.fake.send_event(event("executing", "mine", node="5", display_node="5",
                                       extra={"path": "/secret", "keep": 1}))
            # Everything before the job's own event was dropped; the event itself loses revealing members.
            self.assertEqual(ws.receive_json(), event("executing", "mine", node="5", display_node="5",
                                                      extra={"keep": 1}))
            self.fake.set_running("mine")
            self.fake.send_event(event("execution_start", "mine"))
            self.assertEqual(ws.receive_json(), event("execution_start", "mine"))
            self.fake.send_binary(b"preview")
            self.assertEqual(ws.receive_bytes(), b"preview")
            self.fake.send_event(event("status", status={"exec_info": {"queue_remaining": 7}}))
            self.assertEqual(ws.receive_json(), self.status(1))
            self.fake.complete("mine", {"9": {"images": [cs.image("a.png")]}})
            self.fake.send_event(event("executing", "mine", node=None))
            self.assertEqual(ws.receive_json(), event("executing", "mine", node=None))
            # The job is reconciled now: later events and previews of it stay behind.
            self.fake.send_event(event("progress", "mine", value=9))
            self.fake.send_binary(b"late preview")
            self.fake.send_event(event("status", status={"exec_info": {"queue_remaining": 3}}))
            self.assertEqual(ws.receive_json(), self.status(0))
            self.assertEqual(self.session["jobs"]["mine"]["status"], "completed")
        self.wait_backend_clients([])
        self.assertEqual([e for e in self.fake.ws_log if e["event"] == "message"], [])

    def test_expiry_and_removal_while_relaying(self):
        later = time.time() + 86401
        cases = [("quiet page, expired", later, False, 1008, EXPIRED),
                 ("quiet page, removed", None, True, 1011, "ComfyUI connection unavailable."),
                 ("backend message, expired", later, False, 1008, EXPIRED)]
        for name, clock, remove, code, reason in cases:
            with self.subTest(name):
                sid = self.new_session()["id"]
                interval = 0.05 if name.startswith("quiet") else 3600
                with mock.patch.object(self.module, "STUDIO_EXPIRY_INTERVAL", interval), self.connect(sid) as ws:
                    self.assertEqual(ws.receive_json(), self.status(0, sid))
                    with mock.patch.object(self.module, "now", return_value=clock or time.time()):
                        if remove:
                            self.c.sessions.pop(sid)
                        if name.startswith("backend"):
                            self.fake.send_event(event("status", status={}))
                        self.assert_closed(ws, code, reason)
                self.wait_backend_clients([])

    def test_backend_failures(self):
        def refuse():
            self.fake.ws_refuse_status = 500

        def unreconcilable():
            self.record(self.sid, "queued-job")
            self.fake.failures["queue"] = {"status": 500}

        for name, before, during in [("handshake refused", refuse, None), ("queue unreadable", unreconcilable, None),
                                     ("connection dropped", None, self.fake.drop_ws),
                                     ("closed by the backend", None, self.fake.close_ws)]:
            with self.subTest(name):
                if before:
                    before()
                with self.connect() as ws:
                    if during:
                        self.assertEqual(ws.receive_json()["type"], "status")
                        during()
                    self.assert_closed(ws, 1011, RECONNECT)
                self.fake.ws_refuse_status = None
                self.fake.failures.clear()
                self.wait_backend_clients([])


class WorkspaceSocketTest(SocketCase):
    def setUp(self):
        super().setUp()
        self.sid = self.new_session(workspace=True)["id"]
        self.record(self.sid, "job")

    def relay(self):
        return self.c.gateway_state.relays.get(self.sid)

    def test_devices_share_one_backend_connection(self):
        with mock.patch.object(self.module, "WORKSPACE_IDLE_SECONDS", 0.1):
            with self.connect() as first, self.connect() as second:
                for device in (first, second):
                    self.assertEqual(device.receive_json(), self.status(1))
                self.assertEqual(self.fake.ws_clients(), [self.client_id()])
                self.fake.send_event(event("progress", "job", value=1))
                for device in (first, second):
                    self.assertEqual(self.next_event(device), event("progress", "job", value=1))
                connects = [e for e in self.fake.ws_log if e["event"] == "connect"]
                self.assertEqual(len(connects), 1)
            # With no device left and a quiet backend, the shared connection ends.
            self.wait_backend_clients([])
            cs.wait_until(lambda: self.relay() is None, message="the relay to end")

    def test_a_device_that_stops_reading_is_dropped(self):
        sending = self.module.device_send

        async def stalled_device_send(websocket, message):
            if websocket.query_params.get("device") == "stalled":
                await asyncio.Event().wait()  # a page that never takes its messages
            await sending(websocket, message)

        # Without the backend's greeting, the stalled device's messages are exactly the events below.
        self.fake.ws_status_on_connect = False
        with mock.patch.object(self.module, "device_send", stalled_device_send):
            with self.connect(query="?device=stalled") as stalled, self.connect(query="?device=reading") as reading:
                self.assertEqual(reading.receive_json(), self.status(1))
                # The stalled device's sender holds the first event; 64 more fill its queue.
                for value in range(65):
                    self.fake.send_event(event("progress", "job", value=value))
                for value in range(65):
                    self.assertEqual(reading.receive_json(), event("progress", "job", value=value))
                self.assertEqual(len(self.relay().devices), 2)
                self.fake.send_event(event("progress", "job", value=65))
                self.assert_closed(stalled, 1011, RECONNECT)
                self.assertEqual(reading.receive_json(), event("progress", "job", value=65))
                self.assertEqual(len(self.relay().devices), 1)
                self.fake.send_event(event("progress", "job", value=66))
                self.assertEqual(reading.receive_json(), event("progress", "job", value=66))
        self.assertEqual(len([e for e in self.fake.ws_log if e["event"] == "connect"]), 1)

    def test_expiry_ends_every_device(self):
        with self.connect() as first, self.connect() as second:
            for device in (first, second):
                device.receive_json()
            with mock.patch.object(self.module, "now", return_value=time.time() + 86401):
                self.fake.send_event(event("progress", "job"))
                for device in (first, second):
                    self.assert_closed(device, 1008, EXPIRED, skip_status=True)
        self.wait_backend_clients([])


class RealSocketTest(unittest.TestCase):
    """The real controller under uvicorn: a workspace device that stops reading its socket is dropped with 1011
    once the network buffers and its 64-message queue are full, while another device keeps receiving."""

    # 32 KiB events: the stalled socket's buffers (128 KiB on its side while it never reads, at most 4 MiB on the
    # controller's) and the device's 64-message queue hold about 200 of them, far fewer than are sent.
    EVENTS = 320
    PADDING = "x" * 32768

    def setUp(self):
        self.fake = cs.fake_comfy_module().FakeComfy()
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.layout = cs.Layout()
        self.addCleanup(self.layout.cleanup)
        self.layout.write_config({"mode": "existing", "backend_url": self.fake.origin})
        self.controller = cs.ControllerProcess(self.layout).start()
        self.addCleanup(self.controller.stop)
        self.controller.wait_healthy()

    def test_stalled_device_is_dropped(self):
        sid = self.controller.request("POST", "/create/sessions", json={"workspace": True}).json()["id"]
        answer = self.controller.request("POST", f"/studio/{sid}/prompt", json=gs.submission(gs.save_prompt()))
        self.assertEqual(answer.status_code, 200, answer.text)
        stalled_got, closed = asyncio.run(self._devices(sid, answer.json()["prompt_id"]))
        self.assertEqual((closed.code, closed.reason), (1011, RECONNECT))
        self.assertLess(stalled_got, self.EVENTS)

    async def _devices(self, sid, prompt_id):
        import websockets

        address = f"ws://127.0.0.1:{self.controller.port}/studio/{sid}/ws"
        # Without compression, so that each event takes its full size in the buffers.
        stalled = await websockets.connect(address, max_queue=1, read_limit=4096, max_size=None, compression=None)
        reading = await websockets.connect(address, max_size=None, compression=None)
        try:
            stalled.transport.pause_reading()
            self.assertEqual(json.loads(await reading.recv())["type"], "status")
            for value in range(self.EVENTS):
                self.fake.send_event(event("progress", prompt_id, value=value, pad=self.PADDING))
            value = 0
            while value < self.EVENTS:
                message = json.loads(await asyncio.wait_for(reading.recv(), 60))
                if message["type"] != "status":
                    self.assertEqual(message["data"]["value"], value)
                    value += 1
            # Reading again, the stalled device finds what was under way to it, then the close.
            stalled.transport.resume_reading()
            got = 0
            while True:
                try:
                    await asyncio.wait_for(stalled.recv(), 60)
                except websockets.ConnectionClosed as closed:
                    return got, closed
                got += 1
        finally:
            await stalled.close()
            await reading.close()


if __name__ == "__main__":
    unittest.main()

"""The studio socket: refusal before accepting, the relay rules and the status replacement, expiry and backend
failures, and the workspace fan-out with its per-device queue (in process, and through a real controller)."""

import asyncio
import json
import queue
import socket
import subprocess
import threading
import time
import unittest
from unittest import mock

from starlette.websockets import WebSocketDisconnect

import controller_support as cs
import gateway_support as gs

REFUSED = "Studio session is invalid or expired."
EXPIRED = "Studio session expired."
RECONNECT = "ComfyUI connection unavailable; reconnect to restore job state."
# Waits end as soon as their condition holds; the bound only matters on a machine busy with other suites.
WAIT = 60.0


def with_deadline(session):
    """A test client's socket session whose reads fail after WAIT seconds instead of waiting for ever."""
    messages = getattr(session, "_send_queue", None)
    if not isinstance(messages, queue.Queue):
        return session

    def receive():
        try:
            message = messages.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError(f"the studio socket sent nothing within {WAIT:.0f} s") from None
        if isinstance(message, BaseException):
            raise message
        return message

    session.receive = receive
    return session


def event(kind, prompt_id=None, **data):
    if prompt_id is not None:
        data["prompt_id"] = prompt_id
    return {"type": kind, "data": data}


class SocketCase(gs.GatewayCase):
    def connect(self, sid=None, query=""):
        return with_deadline(self.client.websocket_connect(f"/studio/{sid or self.sid}/ws{query}"))

    def client_id(self, sid=None):
        return "tarvo-create-" + (sid or self.sid)

    def status(self, remaining, sid=None):
        return {"type": "status", "data": {"sid": self.client_id(sid), "status": {"exec_info": {
            "queue_remaining": remaining}}}}

    def wait_backend_clients(self, expected):
        return cs.wait_until(lambda: self.fake.ws_clients() == expected, WAIT, message=f"backend sockets {expected}")

    def assert_closed(self, ws, code, reason, *, skip_status=False, skip_events=False):
        message = ws.receive()
        while message["type"] != "websocket.close" and (skip_events or (
                skip_status and message.get("text") and json.loads(message["text"])["type"] == "status")):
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
            # Odd shapes are nobody's events; the relay goes on.
            for odd in (event("executing", ["mine"]), event("execution_start", {"id": "mine"}), [1, 2],
                        {"type": ["status"], "data": {}}, {"type": "progress", "data": 5}, {"data": {"prompt_id": 7}}):
                self.fake.send_event(odd)
            self.fake.send_text("[" * 100_000)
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

    def test_an_unexpected_failure_asks_for_a_reconnect(self):
        # Whatever breaks while relaying, the page is told to reconnect rather than left without events.
        async def failing_after_event(c, sid, message):
            if isinstance(message, str) and json.loads(message).get("type") == "progress":
                raise RuntimeError("unexpected")

        for workspace in (False, True):
            with self.subTest(workspace=workspace):
                sid = self.new_session(workspace)["id"]
                self.record(sid, "job-" + sid[:8])
                with mock.patch.object(self.module, "_after_event", failing_after_event), self.connect(sid) as ws:
                    self.assertEqual(ws.receive_json(), self.status(1, sid))
                    self.fake.send_event(event("progress", "job-" + sid[:8], value=1), client_id=self.client_id(sid))
                    self.assert_closed(ws, 1011, RECONNECT, skip_events=True)
                # The failed relay let go of its backend connection too.
                self.wait_backend_clients([])

    def test_a_cancelled_socket_handler_leaves_no_task_behind(self):
        async def scenario():
            tasks = [asyncio.ensure_future(asyncio.Event().wait()) for _ in range(2)]
            first = asyncio.ensure_future(self.module._first_of(*tasks))
            await asyncio.sleep(0)  # into its wait
            first.cancel()
            await asyncio.gather(first, return_exceptions=True)
            await asyncio.wait(tasks, timeout=WAIT)
            return [task.cancelled() for task in tasks]

        self.assertEqual(asyncio.run(scenario()), [True, True])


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
            cs.wait_until(lambda: self.relay() is None, WAIT, message="the relay to end")

    def test_a_backend_talking_to_nobody_does_not_keep_the_connection(self):
        with mock.patch.object(self.module, "WORKSPACE_IDLE_SECONDS", 0.2):
            with self.connect() as device:
                self.assertEqual(device.receive_json(), self.status(1))

            def ended():
                self.fake.send_event(event("crystools.monitor", cpu=1))
                return self.relay() is None

            cs.wait_until(ended, WAIT, message="the relay without devices to end")
            self.wait_backend_clients([])

    def test_a_device_that_stops_reading_is_dropped(self):
        sending = self.module.device_send
        # Without the backend's greeting, the stalled device's messages are exactly the events below.
        self.fake.ws_status_on_connect = False
        for reads_again in (True, False):
            with self.subTest(reads_again=reads_again):
                holding, release = threading.Event(), threading.Event()

                async def stalled_device_send(websocket, message):
                    if websocket.query_params.get("device") == "stalled":
                        holding.set()
                        while not release.is_set():  # a page that does not take its messages
                            await asyncio.sleep(0.01)
                    await sending(websocket, message)

                # A dropped page that never reads again is closed at once here; one that does gets what was
                # under way to it, then the close.
                grace = self.module.DROPPED_DEVICE_GRACE if reads_again else 0
                patches = [mock.patch.object(self.module, "device_send", stalled_device_send),
                           mock.patch.object(self.module, "DROPPED_DEVICE_GRACE", grace),
                           mock.patch.object(self.module, "WORKSPACE_IDLE_SECONDS", 0.1)]
                for patch in patches:
                    patch.start()
                try:
                    with self.connect(query="?device=stalled") as stalled, \
                            self.connect(query="?device=reading") as reading:
                        self.assertEqual(reading.receive_json(), self.status(1))
                        # The stalled device's sender holds the first event; 64 more fill its queue.
                        self.fake.send_event(event("progress", "job", value=0))
                        cs.wait_until(holding.is_set, WAIT, message="the stalled device's sender to hold an event")
                        for value in range(1, 65):
                            self.fake.send_event(event("progress", "job", value=value))
                        for value in range(65):
                            self.assertEqual(reading.receive_json(), event("progress", "job", value=value))
                        self.assertEqual(len(self.relay().devices), 2)
                        self.fake.send_event(event("progress", "job", value=65))
                        # The relay offers each event to the stalled device first: it has been dropped by the
                        # time the reading one has the event.
                        self.assertEqual(reading.receive_json(), event("progress", "job", value=65))
                        self.assertEqual(len(self.relay().devices), 1)
                        if reads_again:
                            release.set()
                            self.assertEqual(stalled.receive_json(), event("progress", "job", value=0))
                        self.assert_closed(stalled, 1011, RECONNECT)
                        self.fake.send_event(event("progress", "job", value=66))
                        self.assertEqual(reading.receive_json(), event("progress", "job", value=66))
                    # One backend connection served both devices; with both gone it ends.
                    self.assertEqual(len([e for e in self.fake.ws_log if e["event"] == "connect"]), 1)
                    cs.wait_until(lambda: self.relay() is None, WAIT, message="the relay to end")
                    self.wait_backend_clients([])
                finally:
                    release.set()
                    for patch in reversed(patches):
                        patch.stop()
                self.fake.clear_log()

    def test_expiry_ends_every_device(self):
        with self.connect() as first, self.connect() as second:
            for device in (first, second):
                device.receive_json()
            with mock.patch.object(self.module, "now", return_value=time.time() + 86401):
                self.fake.send_event(event("progress", "job"))
                for device in (first, second):
                    self.assert_closed(device, 1008, EXPIRED, skip_status=True)
        self.wait_backend_clients([])


class _ControllerWithoutKeepalive(cs.ControllerProcess):
    """The real controller, its server's keepalive pings far apart: a page that does not read cannot answer a
    ping, and the server's own verdict on that is not what the stalled-device case is about."""

    def start(self) -> "_ControllerWithoutKeepalive":
        log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen(
                [cs.PYTHON, "-B", "-m", "uvicorn", "app:app", "--host", "127.0.0.1", "--port", str(self.port),
                 "--ws-ping-interval", "3600", "--ws-ping-timeout", "3600"],
                cwd=self.layout.addon_dir, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()
        return self


def _send_buffer_limit() -> int:
    """The largest send buffer the kernel grows a TCP socket to (what the controller may hold for one page)."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem", encoding="ascii") as f:
            return int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 << 20


class RealSocketTest(unittest.TestCase):
    """The real controller under uvicorn: a workspace device that stops reading its socket is dropped with 1011
    once the network buffers and its 64-message queue are full, while another device keeps receiving; reading
    again, it gets what was under way to it, then the close."""

    PADDING = "x" * 32768
    # The stalled page's receive buffer, fixed so that the kernel does not grow it.
    RECEIVE_BUFFER = 65536

    def setUp(self):
        self.fake = cs.fake_comfy_module().FakeComfy()
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.layout = cs.Layout()
        self.addCleanup(self.layout.cleanup)
        self.layout.write_config({"mode": "existing", "backend_url": self.fake.origin})
        self.controller = _ControllerWithoutKeepalive(self.layout).start()
        self.addCleanup(self.controller.stop)
        self.controller.wait_healthy(WAIT)

    def events(self):
        """More events than can ever be under way to the stalled device: the sender's one and the queue's 64,
        the controller's send buffers (the kernel's limit, and the server's own write buffer) and the stalled
        page's receive buffer (the kernel doubles the size asked for), with room to spare."""
        size = len(self.PADDING) + 256
        held = _send_buffer_limit() + (256 << 10) + 2 * self.RECEIVE_BUFFER
        return held // size + 1 + 64 + 64

    def test_stalled_device_is_dropped(self):
        sid = self.controller.request("POST", "/create/sessions", json={"workspace": True}, timeout=WAIT).json()["id"]
        answer = self.controller.request("POST", f"/studio/{sid}/prompt", json=gs.submission(gs.save_prompt()),
                                         timeout=WAIT)
        self.assertEqual(answer.status_code, 200, answer.text)
        events = self.events()
        stalled_got, closed = asyncio.run(self._devices(sid, answer.json()["prompt_id"], events))
        self.assertEqual((closed.code, closed.reason), (1011, RECONNECT))
        # What was under way reached it in order, from the first event on; far from all of it.
        self.assertGreater(len(stalled_got), 0)
        self.assertEqual(stalled_got, list(range(len(stalled_got))))
        self.assertLess(len(stalled_got), events)

    async def _devices(self, sid, prompt_id, events):
        import websockets

        address = f"ws://127.0.0.1:{self.controller.port}/studio/{sid}/ws"
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RECEIVE_BUFFER)
        sock.connect(("127.0.0.1", self.controller.port))
        # Without compression, so that each event takes its full size in the buffers; no pings of its own,
        # which it could not see answered while it does not read.
        stalled = await websockets.connect(address, sock=sock, max_queue=1, read_limit=4096, max_size=None,
                                           compression=None, ping_interval=None)
        reading = None
        try:
            # Its first status shows the device among the relay's receivers: only then does it stop reading.
            self.assertEqual(json.loads(await asyncio.wait_for(stalled.recv(), WAIT))["type"], "status")
            stalled.transport.pause_reading()
            reading = await websockets.connect(address, max_size=None, compression=None, ping_interval=None)
            self.assertEqual(json.loads(await asyncio.wait_for(reading.recv(), WAIT))["type"], "status")
            # The relay offers each event to every device it still has: once the reading device has the last
            # one, the stalled device has certainly overflowed and been dropped. The events go out no more than
            # a few ahead of what the reading device has taken, so that it never falls 64 behind itself.
            value = 0

            async def take_one():
                nonlocal value
                while True:
                    message = json.loads(await asyncio.wait_for(reading.recv(), WAIT))
                    if message["type"] != "status":
                        self.assertEqual(message["data"]["value"], value)
                        value += 1
                        return

            for sent in range(events):
                self.fake.send_event(event("progress", prompt_id, value=sent, pad=self.PADDING))
                if sent - value >= 16:
                    await take_one()
            while value < events:
                await take_one()
            # Reading again, the stalled device finds what was under way to it, then the close: the controller
            # holds that close back for up to a minute while the page takes what was under way.
            stalled.transport.resume_reading()
            got = []
            while True:
                try:
                    message = json.loads(await asyncio.wait_for(stalled.recv(), WAIT))
                except websockets.ConnectionClosed as closed:
                    return got, closed
                if message["type"] != "status":
                    got.append(message["data"]["value"])
        finally:
            await stalled.close()
            if reading is not None:
                await reading.close()


if __name__ == "__main__":
    unittest.main()

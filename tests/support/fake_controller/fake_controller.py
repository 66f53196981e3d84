"""A stand-in for the image-generation controller in the program's tests of
its /api/create routes. Standard library only (asyncio), so every byte on
the wire is the test's to choose: statuses outside HTTP's range, answers
that stall or break off, WebSocket frames of any size and split.

Run as the `tarvo-create` sidecar (the add-on's app.py; the environment's
`uvicorn` is the shim next to this file) or by hand:
    python3 -B fake_controller.py --port 18009

When QUILLMARSH_SIDECAR_TOKEN is set, every request but GET /health and the
test's own /__fake/ paths must carry it in X-Quillmarsh-Sidecar-Token, else
403 {"detail": "Invalid sidecar token"}.

The test's paths:
  GET  /__fake/log       every request and socket event so far, as a JSON list
  POST /__fake/reset     forgets the log
  POST /__fake/unlisten  stops listening (the process stays: a controller that cannot be reached)

Every request is logged as {"kind": "http", "method", "target" (raw),
"headers": [[name, value], ...] in the order sent, "body_length",
"body_sha256"}. Answers:
  GET /health                                      {"status": "ok", "addon": "tarvo-create"}
  /create/sessions/{sid}/outputs/{oid}             an output: 200 image/png, PNG_LENGTH bytes,
                                                   with content-disposition, cache-control
                                                   "private, no-store", x-content-type-options
                                                   "nosniff", set-cookie and etag;
      sid "missing"                                404 {"detail": "Completed studio output not found."}
      oid "ranged"                                 honours Range (206, content-range, accept-ranges)
      oid "stalled"                                answers after STALL_SECONDS
      oid "broken"                                 the head, part of the body, then the connection drops
  /studio/{sid}/reply/{status}                     that status (any number of digits, "1000" too) with
                                                   body "reply {status}", set-cookie, location,
                                                   content-disposition, cache-control "private, no-store"
  /studio/{sid}/stall                              the echo after STALL_SECONDS
  anything else                                    200, the request echoed as JSON
                                                   ({"method", "target", "headers", "body_length",
                                                   "body_sha256"}), with set-cookie and location

WebSocket at /studio/{sid}/ws (and any path ending in /ws): the handshake is
logged as {"kind": "ws-open", "target", "headers"}; query `refuse=N`
answers the handshake with status N, `drop=1` closes the connection instead
of answering. Once open, every message is logged ({"kind": "ws-message",
"opcode", "length", "sha256", "text" for short texts}) and echoed with its
opcode, pings are logged ({"kind": "ws-ping", "payload" hex}) and answered
unless the query has `pong=0`, pongs logged ({"kind": "ws-pong"}), a Close
logged ({"kind": "ws-close", "code": number or null, "reason"}) and
answered, and the end logged ({"kind": "ws-end"}). Text messages starting
with "!" are commands instead of echoes:
  !frames OPCODE TOTAL FRAME   one message of TOTAL bytes (byte i = i % 251) in frames of FRAME bytes
  !burst COUNT SIZE            COUNT text messages "<i>:" padded with "x" to SIZE bytes
  !ping HEX                    a Ping with that payload
  !close [CODE [REASON]]       a Close (without status when no code)
  !drop                        ends the TCP connection without a Close
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import urllib.parse

PNG_LENGTH = 70_000
STALL_SECONDS = 1.5
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TOKEN = os.environ.get("QUILLMARSH_SIDECAR_TOKEN")
LOG = []
SERVERS = []


def png_bytes(length):
    header = b"\x89PNG\r\n\x1a\n"
    body = bytes(i % 251 for i in range(length - len(header)))
    return header + body


PNG = png_bytes(PNG_LENGTH)


def reason_phrase(status):
    return {200: "OK", 206: "Partial Content", 404: "Not Found"}.get(status, "Status")


async def read_head(reader):
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        return None
    lines = raw.decode("latin-1").split("\r\n")
    method, target, _version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    return method, target, headers


def header(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


async def write_answer(writer, status, body=b"", fields=(), length=True):
    lines = [f"HTTP/1.1 {status} {reason_phrase(int(status) if str(status).isdigit() else 0)}"]
    lines += [f"{name}: {value}" for name, value in fields]
    if length:
        lines.append(f"content-length: {len(body)}")
    lines.append("connection: close")
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    await writer.drain()


def json_answer(value):
    return json.dumps(value).encode("utf-8"), [("content-type", "application/json")]


CONTROLLER_FIELDS = [
    ("set-cookie", "controller=1; Path=/"),
    ("location", "/elsewhere"),
    ("cache-control", "private, no-store"),
    ("etag", '"fake"'),
]


async def answer_output(writer, method, session_id, output_id, headers):
    fields = [("content-type", "image/png"), ("content-disposition", 'inline; filename="output.png"'),
              ("cache-control", "private, no-store"), ("x-content-type-options", "nosniff"),
              ("set-cookie", "controller=1; Path=/"), ("etag", '"fake"')]
    if session_id == "missing":
        body, json_fields = json_answer({"detail": "Completed studio output not found."})
        await write_answer(writer, 404, body, json_fields + [("cache-control", "private, no-store")])
        return
    if output_id == "stalled":
        await asyncio.sleep(STALL_SECONDS)
    if output_id == "broken":
        lines = "HTTP/1.1 200 OK\r\ncontent-type: image/png\r\ncontent-length: 1000\r\n\r\n"
        writer.write(lines.encode("latin-1") + PNG[:100])
        await writer.drain()
        writer.transport.abort()
        return
    body = PNG
    status = 200
    wanted = header(headers, "range")
    if output_id == "ranged":
        fields.append(("accept-ranges", "bytes"))
        if wanted and wanted.startswith("bytes="):
            first, _, last = wanted[len("bytes="):].partition("-")
            start, end = int(first), min(int(last), len(PNG) - 1)
            body = PNG[start:end + 1]
            status = 206
            fields.append(("content-range", f"bytes {start}-{end}/{len(PNG)}"))
    if method == "HEAD":
        fields.append(("content-length", str(len(body))))
        await write_answer(writer, status, b"", fields, length=False)
        return
    await write_answer(writer, status, body, fields)


async def handle_http(reader, writer, method, target, headers):
    length = int(header(headers, "content-length") or 0)
    digest = hashlib.sha256()
    remaining = length
    while remaining > 0:
        chunk = await reader.read(min(remaining, 1 << 20))
        if not chunk:
            break
        digest.update(chunk)
        remaining -= len(chunk)
    path = target.split("?", 1)[0]
    LOG.append({"kind": "http", "method": method, "target": target, "headers": headers,
                "body_length": length - remaining, "body_sha256": digest.hexdigest()})

    if path.startswith("/__fake/"):
        if path == "/__fake/log":
            body, fields = json_answer(LOG)
        elif path == "/__fake/unlisten":
            body, fields = json_answer({"listening": False})
        else:
            LOG.clear()
            body, fields = json_answer({"reset": True})
        await write_answer(writer, 200, body, fields)
        if path == "/__fake/unlisten":
            for server in SERVERS:
                server.close()
        return
    if path == "/health":
        body, fields = json_answer({"status": "ok", "addon": "tarvo-create"})
        await write_answer(writer, 200, body, fields)
        return
    if TOKEN is not None:
        sent = header(headers, "x-quillmarsh-sidecar-token") or ""
        if not hmac.compare_digest(sent.encode(), TOKEN.encode()):
            body, fields = json_answer({"detail": "Invalid sidecar token"})
            await write_answer(writer, 403, body, fields)
            return
    parts = path.split("/")
    if len(parts) == 6 and parts[1:3] == ["create", "sessions"] and parts[4] == "outputs":
        await answer_output(writer, method, parts[3], parts[5], headers)
        return
    if len(parts) >= 5 and parts[1] == "studio" and parts[3] == "reply":
        status = parts[4]
        body = f"reply {status}".encode()
        fields = [("content-type", "text/plain"), ("content-disposition", "attachment; filename=\"r.txt\"")]
        await write_answer(writer, status, body, fields + CONTROLLER_FIELDS)
        return
    if len(parts) >= 4 and parts[1] == "studio" and parts[3] == "stall":
        await asyncio.sleep(STALL_SECONDS)
    body, fields = json_answer({"method": method, "target": target, "headers": headers,
                                "body_length": length - remaining, "body_sha256": digest.hexdigest()})
    if method == "HEAD":
        body = b""
    await write_answer(writer, 200, body, fields + CONTROLLER_FIELDS)


# --- WebSocket ---------------------------------------------------------------

def unmask(payload, mask):
    if not payload:
        return payload
    repeated = (mask * (len(payload) // 4 + 1))[:len(payload)]
    value = int.from_bytes(payload, "little") ^ int.from_bytes(repeated, "little")
    return value.to_bytes(len(payload), "little")


def frame_header(fin, opcode, length):
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        return struct.pack("!BB", first, length)
    if length < 65536:
        return struct.pack("!BBH", first, 126, length)
    return struct.pack("!BBQ", first, 127, length)


async def read_frame(reader):
    first, second = await reader.readexactly(2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    mask = await reader.readexactly(4) if second & 0x80 else b""
    payload = await reader.readexactly(length)
    if mask:
        payload = unmask(payload, mask)
    return bool(first & 0x80), first & 0x0F, bool(mask), payload


async def send_frame(writer, opcode, payload, fin=True):
    writer.write(frame_header(fin, opcode, len(payload)) + payload)
    await writer.drain()


def pattern(total):
    block = bytes(i % 251 for i in range(251 * 64))
    return (block * (total // len(block) + 1))[:total]


async def run_command(writer, text):
    words = text[1:].split(" ")
    if words[0] == "frames":
        opcode, total, frame = int(words[1]), int(words[2]), int(words[3])
        data = pattern(total)
        offset = 0
        first = True
        while True:
            piece = data[offset:offset + frame]
            offset += len(piece)
            last = offset >= total
            await send_frame(writer, opcode if first else 0, piece, fin=last)
            first = False
            if last:
                break
    elif words[0] == "burst":
        count, size = int(words[1]), int(words[2])
        for i in range(count):
            text = f"{i}:"
            await send_frame(writer, 1, (text + "x" * max(0, size - len(text))).encode())
    elif words[0] == "ping":
        await send_frame(writer, 9, bytes.fromhex(words[1]) if len(words) > 1 else b"")
    elif words[0] == "close":
        payload = b""
        if len(words) > 1:
            payload = struct.pack("!H", int(words[1])) + " ".join(words[2:]).encode()
        await send_frame(writer, 8, payload)
    elif words[0] == "drop":
        writer.transport.abort()
        return False
    return True


async def handle_websocket(reader, writer, target, headers, query):
    LOG.append({"kind": "ws-open", "target": target, "headers": headers})
    if "drop" in query:
        writer.transport.abort()
        return
    if "refuse" in query:
        await write_answer(writer, query["refuse"][0], b"refused", [("content-type", "text/plain")])
        return
    if TOKEN is not None and not hmac.compare_digest((header(headers, "x-quillmarsh-sidecar-token") or "").encode(),
                                                     TOKEN.encode()):
        await write_answer(writer, 403, b"Invalid sidecar token", [("content-type", "text/plain")])
        return
    key = header(headers, "sec-websocket-key") or ""
    accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    await writer.drain()
    answer_pings = query.get("pong", ["1"])[0] != "0"
    message = bytearray()
    message_opcode = 0
    try:
        while True:
            fin, opcode, _masked, payload = await read_frame(reader)
            if opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                LOG.append({"kind": "ws-close", "code": code, "reason": payload[2:].decode("utf-8", "replace")})
                await send_frame(writer, 8, payload[:2])
                break
            if opcode == 9:
                LOG.append({"kind": "ws-ping", "payload": payload.hex()})
                if answer_pings:
                    await send_frame(writer, 10, payload)
                continue
            if opcode == 10:
                LOG.append({"kind": "ws-pong", "payload": payload.hex()})
                continue
            if opcode != 0:
                message_opcode = opcode
                message = bytearray()
            message += payload
            if not fin:
                continue
            data = bytes(message)
            entry = {"kind": "ws-message", "opcode": message_opcode, "length": len(data),
                     "sha256": hashlib.sha256(data).hexdigest()}
            if message_opcode == 1 and len(data) <= 200:
                entry["text"] = data.decode("utf-8", "replace")
            LOG.append(entry)
            if message_opcode == 1 and data.startswith(b"!"):
                if not await run_command(writer, data.decode()):
                    break
                continue
            await send_frame(writer, message_opcode, data)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    LOG.append({"kind": "ws-end"})


async def serve_connection(reader, writer):
    try:
        while True:
            head = await read_head(reader)
            if head is None:
                break
            method, target, headers = head
            path, _, query_text = target.partition("?")
            upgrade = (header(headers, "upgrade") or "").lower() == "websocket"
            if upgrade and path.endswith("/ws"):
                await handle_websocket(reader, writer, target, headers, urllib.parse.parse_qs(query_text))
                break
            await handle_http(reader, writer, method, target, headers)
            break
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            writer.close()
        except Exception:  # noqa: BLE001 - the connection may be gone already
            pass


async def main(port):
    server = await asyncio.start_server(serve_connection, "127.0.0.1", port, limit=1 << 20)
    SERVERS.append(server)
    # Runs on after the server stops listening.
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=18009)
    parser.add_argument("--host", default="127.0.0.1")
    arguments, _ = parser.parse_known_args()
    try:
        asyncio.run(main(arguments.port))
    except KeyboardInterrupt:
        sys.exit(0)

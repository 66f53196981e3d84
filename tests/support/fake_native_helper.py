#!/usr/bin/env python3
"""A stand-in for quillmarsh-native-video that the session tests and the bench drive.

It speaks the helper's side of the protocol: command lines on standard input, event lines on standard output,
surface packets (with memfds) on descriptor 3. What it does is chosen by the JSON scenario file named in
FAKE_NATIVE_HELPER_SCENARIO:

  log             file receiving one JSON line per command line and per packet read, with its bytes (hex), the
                  number of descriptors that came with a packet, and the monotonic time of the read (ns)
  releases        file rewritten (atomically) after every frame_ready sent and every frame_release read:
                  {"sent": [[g, b, s], ...], "released": [[g, b, s], ...], "unanswered": [...], "repeated": [...],
                  "unexpected": [...]}; every frame answered exactly once leaves the last three empty
  report          file receiving the confinement self-report before anything else
  sigterm_file    on SIGTERM, "SIGTERM" is written there and the helper exits
  handshake       "ready" (default), "exit" (exit 0 at once), "silent" (never answer), "line" (write
                  `first_line` instead of ready)
  ready_version   protocol_version of the ready event (default 1000)
  first_line      the raw first line for handshake "line"
  read_stdin      false: never read standard input (default true)
  on_eof          what end of file on standard input does: "exit" (status 0, default), "ignore", or a number
                  (that exit status)
  steps           actions run in order after the handshake:
                    {"event": {...}}                 one compact event line
                    {"line": "text"}                 a raw line (a line feed is added)
                    {"raw": "text"}                  raw bytes, no line feed added
                    {"line_length": n}               a valid recoverable_error line of exactly n bytes
                    {"flood": n}                     n navigate_next events (generation = index)
                    {"packet": {...}, "fds": k, "fd_size": s}   a surface packet with k memfds of s bytes
                    {"packet_raw": "text", "fds": k} raw packet bytes
                    {"packet_size": n}               n bytes of "x" as one packet
                    {"wait_commands": n}             until n command lines have been read
                    {"wait_packets": n}              until n packets have been read
                    {"close_stdin": true}            closes standard input (commands then fail)
                    {"pause_ms": n}                  a pause (only where the protocol needs ordering)
                    {"exit": code}                   exit now with that status
                    {"frames": {...}}                the bench's frame loop (see run_frames)
                    {"wait_releases": n}             until n frame_release packets have been read
                  frame kinds (packets with surfaces the helper fills itself; see the functions named):
                    {"shm_surface": {...}}           a YU12 or AB24 memfd surface (shm_surface_step): odd sizes,
                                                     given strides and offsets (AB24 with a plane offset), a file
                                                     `short_by` bytes shorter than its planes, colour bands
                    {"frame_ready": {...}}           frame_ready packets (frame_ready_step): `count` frames from
                                                     `sequence` on, cycling `buffers`; a fence descriptor with
                                                     has_native_fence, or `fence_fds` descriptors whatever it says
                    {"frame_release": {...}}         a frame_release sent by the helper, which the program refuses
                    {"dmabuf_surface": {...}}        an NV12 DMA-BUF stand-in (dmabuf_surface_step): a memfd with a
                                                     producer node and a dma-buf layout, `reusable` or not
"""

import ctypes
import json
import os
import signal
import socket
import sys
import threading
import time

PR_GET_PDEATHSIG = 2

scenario = json.load(open(os.environ["FAKE_NATIVE_HELPER_SCENARIO"], encoding="utf-8"))
log_lock = threading.Lock()
log_file = open(scenario["log"], "a", encoding="utf-8") if scenario.get("log") else None
state = threading.Condition()
commands_read = 0
packets_read = 0
surface = None
release_times = {}
frames_sent = []
frames_released = []


def log(kind, data, fds=0):
    if log_file is None:
        return
    with log_lock:
        log_file.write(json.dumps({"kind": kind, "hex": data.hex(), "fds": fds, "ns": time.monotonic_ns()}) + "\n")
        log_file.flush()


def write_out(data):
    view = memoryview(data)
    while view:
        written = os.write(1, view)
        view = view[written:]


def self_report():
    fd3 = {}
    try:
        sock = socket.socket(fileno=os.dup(3))
        fd3["type"] = sock.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE)
        sock.detach()
        fd3["seqpacket"] = fd3["type"] == socket.SOCK_SEQPACKET
    except OSError as error:
        fd3["error"] = str(error)
    try:
        import fcntl
        fd3["cloexec"] = bool(fcntl.fcntl(3, fcntl.F_GETFD) & fcntl.FD_CLOEXEC)
    except OSError as error:
        fd3["cloexec_error"] = str(error)
    import resource
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
    core = resource.getrlimit(resource.RLIMIT_CORE)
    no_new_privs = None
    with open("/proc/self/status", encoding="utf-8") as status:
        for line in status:
            if line.startswith("NoNewPrivs:"):
                no_new_privs = int(line.split()[1])
    libc = ctypes.CDLL(None, use_errno=True)
    pdeathsig = ctypes.c_int(0)
    libc.prctl(PR_GET_PDEATHSIG, ctypes.byref(pdeathsig), 0, 0, 0)
    report = {
        "pid": os.getpid(),
        "fd3": fd3,
        "nofile": list(nofile),
        "core": list(core),
        "no_new_privs": no_new_privs,
        "pdeathsig": pdeathsig.value,
        "group_leader": os.getpgrp() == os.getpid(),
        "dmabuf": os.environ.get("QUILLMARSH_NATIVE_DMABUF"),
        "surface_fd": os.environ.get("QUILLMARSH_SURFACE_FD"),
    }
    path = scenario["report"]
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(report, out)
    os.rename(path + ".tmp", path)


def on_eof():
    action = scenario.get("on_eof", "exit")
    if action == "ignore":
        while True:
            time.sleep(3600)
    os._exit(0 if action == "exit" else int(action))


def read_stdin():
    global commands_read
    pending = b""
    while True:
        chunk = os.read(0, 65536)
        if not chunk:
            on_eof()
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            log("line", line)
            with state:
                commands_read += 1
                state.notify_all()


def read_packets():
    global packets_read
    sock = socket.socket(fileno=3)
    while True:
        try:
            data, fds, _flags, _addr = socket.recv_fds(sock, 262144, 8)
        except OSError:
            return
        if not data and not fds:
            return
        now = time.monotonic_ns()
        for fd in fds:
            os.close(fd)
        log("packet", data, len(fds))
        try:
            message = json.loads(data)
            if message.get("type") == "frame_release":
                release = message["release"]
                release_times[release["sequence"]] = now
                with state:
                    frames_released.append([release["generation"], release["buffer_id"], release["sequence"]])
                write_releases()
        except ValueError:
            pass
        with state:
            packets_read += 1
            state.notify_all()


def write_releases():
    """The frames sent and the releases read so far, with what is missing or answered more than once."""
    path = scenario.get("releases")
    if not path:
        return
    with state:
        sent = [list(frame) for frame in frames_sent]
        released = [list(frame) for frame in frames_released]
    counts = {}
    for frame in released:
        counts[tuple(frame)] = counts.get(tuple(frame), 0) + 1
    sent_keys = {tuple(frame) for frame in sent}
    report = {
        "sent": sent,
        "released": released,
        "unanswered": [frame for frame in sent if counts.get(tuple(frame), 0) == 0],
        "repeated": [list(key) for key, count in counts.items() if count > 1],
        "unexpected": [list(key) for key in counts if key not in sent_keys],
    }
    with log_lock:
        with open(path + ".tmp", "w", encoding="utf-8") as out:
            json.dump(report, out)
        os.rename(path + ".tmp", path)


def send_packet(data, fd_count=0, fd_size=4096):
    fds = []
    for index in range(fd_count):
        fd = os.memfd_create(f"fake-surface-{index}")
        os.ftruncate(fd, fd_size)
        fds.append(fd)
    if fds:
        socket.send_fds(surface, [data], fds)
    else:
        surface.send(data)
    for fd in fds:
        os.close(fd)


def send_filled_packet(message, contents, size):
    """One packet with one memfd of `size` bytes holding `contents` (bytes at offsets: a list of pairs)."""
    fd = os.memfd_create("fake-surface")
    os.ftruncate(fd, size)
    for offset, data in contents:
        if offset < size:
            os.pwrite(fd, data[: size - offset], offset)
    socket.send_fds(surface, [json.dumps(message, separators=(",", ":")).encode()], [fd])
    os.close(fd)


def band_rows(width, height, bands, bytes_per_pixel, stride):
    """Rows of `stride` bytes: `bands` (colours of `bytes_per_pixel` values) in equal vertical stripes, left to
    right, then padding of 0xEE up to the stride."""
    row = bytearray()
    for x in range(width):
        row.extend(bytes(bands[min(len(bands) - 1, x * len(bands) // max(width, 1))]))
    row.extend(b"\xee" * max(0, stride - len(row)))
    return bytes(row[:stride]) * height


def shm_surface_step(settings):
    """A shared-memory surface_created. Keys: generation (1), buffer_id (0), format "YU12" (default) or "AB24",
    width (64), height (36), strides and offsets (default: tight planes one after the other; for AB24 the one
    plane at `offset`, default 0), fill (bands of [y, u, v] or [r, g, b, a]; default one mid-grey band),
    short_by (bytes the file lacks of the planes' extent), and the optional descriptor fields
    sample_aspect_ratio, rotation_degrees, color_space, color_range. The bytes before an AB24 plane offset are
    0xEE, so a consumer that ignores the offset draws them."""
    width, height = settings.get("width", 64), settings.get("height", 36)
    fmt = settings.get("format", "YU12")
    if fmt == "AB24":
        fourcc = 875708993
        strides = settings.get("strides", [width * 4])
        offsets = settings.get("offsets", [settings.get("offset", 0)])
        rows = [height]
        bands = settings.get("fill", [[128, 128, 128, 255]])
        planes = [band_rows(width, height, bands, 4, strides[0])]
    else:
        fourcc = 842093913
        chroma_width, chroma_height = width // 2, height // 2
        strides = settings.get("strides", [width, chroma_width, chroma_width])
        default_offsets = [0, strides[0] * height, strides[0] * height + strides[1] * chroma_height]
        offsets = settings.get("offsets", default_offsets)
        rows = [height, chroma_height, chroma_height]
        bands = settings.get("fill", [[128, 128, 128]])
        planes = [band_rows(width, height, [[band[0]] for band in bands], 1, strides[0]),
                  band_rows(chroma_width, chroma_height, [[band[1]] for band in bands], 1, strides[1]),
                  band_rows(chroma_width, chroma_height, [[band[2]] for band in bands], 1, strides[2])]
    extent = max(stride * count + offset for stride, count, offset in zip(strides, rows, offsets))
    descriptor = {
        "generation": settings.get("generation", 1), "buffer_id": settings.get("buffer_id", 0), "width": width,
        "height": height, "sample_aspect_ratio": settings.get("sample_aspect_ratio", 1.0),
        "rotation_degrees": settings.get("rotation_degrees", 0), "fourcc": fourcc, "modifier": 0,
        "handle_kind": "shared_memory", "reusable_dmabuf": False,
        "planes": [{"stride": stride, "offset": offset} for stride, offset in zip(strides, offsets)],
    }
    for key in ("color_space", "color_range"):
        if key in settings:
            descriptor[key] = settings[key]
    contents = [(0, b"\xee" * min(offsets))] if min(offsets) > 0 else []
    contents += list(zip(offsets, planes))
    send_filled_packet({"type": "surface_created", "descriptor": descriptor}, contents,
                       max(0, extent - settings.get("short_by", 0)))


def dmabuf_surface_step(settings):
    """A DMA-BUF NV12 stand-in: a memfd laid out as NV12 (Y rows, then interleaved UV rows) announced with
    handle_kind dma_buf, one object, one layer of two planes, a producer node. Keys: generation (1), buffer_id
    (0), width (64), height (36), reusable (false), producer_drm_node ("/dev/dri/renderD128"), fill ([y, u, v])."""
    width, height = settings.get("width", 64), settings.get("height", 36)
    y, u, v = settings.get("fill", [128, 128, 128])
    luma = width * height
    size = luma + width * (height // 2)
    contents = [(0, bytes([y]) * luma), (luma, bytes([u, v]) * (width * (height // 2) // 2))]
    descriptor = {
        "generation": settings.get("generation", 1), "buffer_id": settings.get("buffer_id", 0), "width": width,
        "height": height, "sample_aspect_ratio": 1.0, "rotation_degrees": 0, "fourcc": 842094158,
        "modifier": 0, "handle_kind": "dma_buf", "reusable_dmabuf": bool(settings.get("reusable", False)),
        "producer_drm_node": settings.get("producer_drm_node", "/dev/dri/renderD128"),
        "planes": [{"stride": width, "offset": 0}, {"stride": width, "offset": luma}],
        "dmabuf": {
            "objects": [{"size": size, "modifier": 0}],
            "layers": [{"fourcc": 842094158, "width": width, "height": height,
                        "planes": [{"object_index": 0, "stride": width, "offset": 0},
                                   {"object_index": 0, "stride": width, "offset": luma}]}],
        },
    }
    send_filled_packet({"type": "surface_created", "descriptor": descriptor}, contents, size)


def frame_ready_step(settings):
    """`count` (1) frame_ready packets with sequences from `sequence` (1), on `buffers` in turn (default
    [buffer_id], buffer_id default 0), generation (1), pts_seconds (sequence / 30 unless given; the same value
    for every frame when given) and has_native_fence (false). A frame with a fence carries one descriptor (an
    end of a pipe, as a sync file would be); `fence_fds` sets the number carried whatever the flag says. Every
    frame sent is recorded for the releases report."""
    buffers = settings.get("buffers", [settings.get("buffer_id", 0)])
    fence = bool(settings.get("has_native_fence", False))
    fence_fds = settings.get("fence_fds", 1 if fence else 0)
    first = settings.get("sequence", 1)
    generation = settings.get("generation", 1)
    for index in range(settings.get("count", 1)):
        sequence = first + index
        buffer_id = buffers[index % len(buffers)]
        frame = {"generation": generation, "buffer_id": buffer_id, "sequence": sequence,
                 "pts_seconds": settings.get("pts_seconds", sequence / 30), "has_native_fence": fence}
        data = json.dumps({"type": "frame_ready", "frame": frame}, separators=(",", ":")).encode()
        with state:
            frames_sent.append([generation, buffer_id, sequence])
        fds = []
        for _ in range(fence_fds):
            read_end, write_end = os.pipe()
            os.close(write_end)
            fds.append(read_end)
        if fds:
            socket.send_fds(surface, [data], fds)
        else:
            surface.send(data)
        for fd in fds:
            os.close(fd)
        write_releases()


def frame_release_step(settings):
    release = {"generation": settings.get("generation", 1), "buffer_id": settings.get("buffer_id", 0),
               "sequence": settings.get("sequence", 1)}
    surface.send(json.dumps({"type": "frame_release", "release": release}, separators=(",", ":")).encode())


def event_line(event):
    return (json.dumps(event, separators=(",", ":")) + "\n").encode()


def run_frames(settings):
    """Announces `buffers` memfd surfaces, then sends frame_ready at `fps` for `seconds`, each on a buffer whose
    previous frame came back, and writes the frame_ready-to-release times (ns) to `times`."""
    width, height = settings.get("width", 320), settings.get("height", 240)
    buffers = settings.get("buffers", 4)
    size = width * height * 3 // 2
    for buffer_id in range(buffers):
        descriptor = {
            "generation": 1, "buffer_id": buffer_id, "width": width, "height": height, "fourcc": 842093913,
            "modifier": 0, "handle_kind": "shared_memory",
            "planes": [{"stride": width, "offset": 0}, {"stride": width // 2, "offset": width * height},
                       {"stride": width // 2, "offset": width * height * 5 // 4}],
        }
        send_packet(json.dumps({"type": "surface_created", "descriptor": descriptor},
                               separators=(",", ":")).encode(), 1, size)
    interval = 1.0 / settings.get("fps", 240)
    count = int(settings.get("seconds", 10) * settings.get("fps", 240))
    sent = {}
    start = time.monotonic()
    for sequence in range(1, count + 1):
        target = start + sequence * interval
        delay = target - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        frame = {"generation": 1, "buffer_id": sequence % buffers, "sequence": sequence,
                 "pts_seconds": sequence * interval, "has_native_fence": False}
        sent[sequence] = time.monotonic_ns()
        send_packet(json.dumps({"type": "frame_ready", "frame": frame}, separators=(",", ":")).encode())
    deadline = time.monotonic() + 5
    while len(release_times) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    with open(settings["times"], "w", encoding="utf-8") as out:
        json.dump([release_times[s] - sent[s] for s in sorted(sent) if s in release_times], out)


def run_step(step):
    if "event" in step:
        write_out(event_line(step["event"]))
    elif "line" in step:
        write_out(step["line"].encode() + b"\n")
    elif "raw" in step:
        write_out(step["raw"].encode())
    elif "line_length" in step:
        head, tail = b'{"type":"recoverable_error","message":"', b'"}'
        write_out(head + b"a" * (step["line_length"] - len(head) - len(tail)) + tail + b"\n")
    elif "flood" in step:
        lines = b"".join(event_line({"type": "navigate_next", "generation": index}) for index in range(step["flood"]))
        write_out(lines)
    elif "packet" in step:
        send_packet(json.dumps(step["packet"], separators=(",", ":")).encode(), step.get("fds", 0),
                    step.get("fd_size", 4096))
    elif "packet_raw" in step:
        send_packet(step["packet_raw"].encode(), step.get("fds", 0))
    elif "packet_size" in step:
        surface.send(b"x" * step["packet_size"])
    elif "wait_commands" in step:
        with state:
            state.wait_for(lambda: commands_read >= step["wait_commands"])
    elif "wait_packets" in step:
        with state:
            state.wait_for(lambda: packets_read >= step["wait_packets"])
    elif "close_stdin" in step:
        os.close(0)
    elif "pause_ms" in step:
        time.sleep(step["pause_ms"] / 1000)
    elif "exit" in step:
        os._exit(step["exit"])
    elif "frames" in step:
        run_frames(step["frames"])
    elif "wait_releases" in step:
        with state:
            state.wait_for(lambda: len(frames_released) >= step["wait_releases"])
    elif "shm_surface" in step:
        shm_surface_step(step["shm_surface"])
    elif "dmabuf_surface" in step:
        dmabuf_surface_step(step["dmabuf_surface"])
    elif "frame_ready" in step:
        frame_ready_step(step["frame_ready"])
    elif "frame_release" in step:
        frame_release_step(step["frame_release"])


def read_first_line():
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(0, 1)
        if not chunk:
            on_eof()
        data += chunk
    log("line", data[:-1])
    global commands_read
    with state:
        commands_read += 1


def main():
    global surface
    if scenario.get("sigterm_file"):
        def on_term(_signum, _frame):
            with open(scenario["sigterm_file"], "w", encoding="utf-8") as out:
                out.write("SIGTERM")
            os._exit(0)
        signal.signal(signal.SIGTERM, on_term)
    if scenario.get("report"):
        self_report()
    reading = scenario.get("read_stdin", True)
    handshake = scenario.get("handshake", "ready")
    if handshake == "exit":
        os._exit(0)
    if reading:
        read_first_line()
    if handshake == "silent":
        while True:
            time.sleep(3600)
    if handshake == "line":
        write_out(scenario["first_line"].encode() + b"\n")
    else:
        write_out(event_line({"type": "ready", "protocol_version": scenario.get("ready_version", 1000)}))
    surface = socket.socket(fileno=os.dup(3))
    threading.Thread(target=read_packets, daemon=True).start()
    if reading:
        threading.Thread(target=read_stdin, daemon=True).start()
    for step in scenario.get("steps", []):
        run_step(step)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()

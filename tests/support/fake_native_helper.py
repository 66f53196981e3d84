#!/usr/bin/env python3
"""A stand-in for quillmarsh-native-video that the session tests and the bench drive.

It speaks the helper's side of the protocol: command lines on standard input, event lines on standard output,
surface packets (with memfds) on descriptor 3. What it does is chosen by the JSON scenario file named in
FAKE_NATIVE_HELPER_SCENARIO:

  log             file receiving one JSON line per command line and per packet read, with its bytes (hex), the
                  number of descriptors that came with a packet, and the monotonic time of the read (ns)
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
                release_times[message["release"]["sequence"]] = now
        except ValueError:
            pass
        with state:
            packets_read += 1
            state.notify_all()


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

#!/usr/bin/python3
"""A stand-in for the LADA runtime executable, for tests.

It accepts exactly `probe --config <path> --backend <auto|cuda|xpu>`; any
other command line exits 64 with a usage line on standard error. It reads the
revisions from the probe configuration and echoes them, with --backend as
`requested_backend`, add-on version 0.1.0 and protocol 1. What it does is
set by fake.json beside it (see lada_fixture.h), or by the file its
"control_file" names while that file exists; every run first appends one
JSON line to runs.jsonl beside it, so runs that never end are logged too.
Its ready report proves the models the configuration lists: each file is
hashed, `weights_ready` (and `ready`) hold only when every digest matches,
and `model_evidence.model_path_operation` only when every path exists.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USAGE = "usage: quillmarsh-lada-sidecar probe --config <path> --backend <auto|cuda|xpu>"
THREAD_VARIABLES = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "NUMEXPR_NUM_THREADS")


def log_run():
    line = json.dumps({
        "argv": sys.argv[1:],
        "cwd": os.getcwd(),
        "env": {name: os.environ.get(name) for name in THREAD_VARIABLES},
        "pgid": os.getpgid(0),
        "pid": os.getpid(),
        "ppid": os.getppid(),
    })
    # One write of a whole line, so concurrent runs never interleave.
    fd = os.open(os.path.join(HERE, "runs.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def parse_command_line(args):
    if len(args) != 5 or args[0] != "probe" or args[1] != "--config" or args[3] != "--backend":
        return None
    if args[4] not in ("auto", "cuda", "xpu"):
        return None
    return args[2], args[4]


def read_json(path):
    with open(path, encoding="utf-8") as control:
        return json.load(control)


def read_control():
    # A deployment unpacked from a release cannot be reached before its run,
    # so its fake.json may name a control file the test owns; while that file
    # is missing, the rest of fake.json applies.
    try:
        control = read_json(os.path.join(HERE, "fake.json"))
    except FileNotFoundError:
        return {"mode": "ready", "active": "cuda"}
    redirect = control.get("control_file")
    if redirect:
        try:
            return read_json(redirect)
        except FileNotFoundError:
            pass
    return control


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as model:
        for block in iter(lambda: model.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_models(config):
    """Whether every model of the configuration exists, and whether each
    one's digest is the one the configuration names."""
    models = config.get("models", [])
    present = all(os.path.isfile(model.get("path", "")) for model in models)
    weights = present and all(file_digest(model["path"]) == model.get("sha256") for model in models)
    return present, weights


def ready_report(config, backend, control):
    active = control.get("active", "cuda")
    present, weights = check_models(config)
    report = {
        "addon_version": "0.1.0",
        "protocol_version": 1,
        "upstream_revision": config.get("upstream_revision", ""),
        "revision_compatible": True,
        "model_revision": config.get("model_revision", ""),
        "model_revision_compatible": True,
        "weights_ready": weights,
        "requested_backend": backend,
        "active_backend": active,
        "ready": weights,
        "reason": None if weights else "The LADA model weights did not verify",
        "issues": [] if weights else ["weights_invalid"],
        "backend_evidence": {"active": active, "tensor_operation": True},
        "model_evidence": {"model_path_operation": present},
        "model_error": None,
        "backend_error": None,
    }
    report.update(control.get("overrides", {}))
    return report


def emit(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def main():
    log_run()
    parsed = parse_command_line(sys.argv[1:])
    if parsed is None:
        print(USAGE, file=sys.stderr)
        return 64
    config_path, backend = parsed
    try:
        with open(config_path, encoding="utf-8") as config_file:
            config = json.load(config_file)
    except (OSError, ValueError) as error:
        print(f"cannot read the probe configuration: {error}", file=sys.stderr)
        return 66

    control = read_control()
    mode = control.get("mode", "ready")
    exit_code = int(control.get("exit", 0))

    if mode == "ready":
        emit(json.dumps(ready_report(config, backend, control)) + "\n")
        return exit_code
    if mode == "ready_then_sigkill":
        emit(json.dumps(ready_report(config, backend, control)) + "\n")
        os.kill(os.getpid(), signal.SIGKILL)
        return 0
    if mode == "raw":
        emit(control.get("stdout", ""))
        sys.stderr.write(control.get("stderr", ""))
        sys.stderr.flush()
        return exit_code
    if mode == "report":
        emit(json.dumps(control.get("report", {})))
        return exit_code
    if mode == "flood":
        # A well-formed ready report made longer than a capture keeps.
        report = ready_report(config, backend, control)
        report["model_evidence"]["padding"] = "x" * (70 * 1024)
        emit(json.dumps(report))
        return exit_code
    if mode == "two_objects":
        report = json.dumps(ready_report(config, backend, control))
        emit(report + "\n" + report + "\n")
        return exit_code
    if mode == "sleep":
        # A child in the same process group; its command line names this
        # deployment, so a test can see it gone.
        subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)", os.path.abspath(__file__)])
        while True:
            time.sleep(60)
    if mode == "hold":
        gate = control["gate"]
        while not os.path.exists(gate):
            time.sleep(0.02)
        emit(json.dumps(ready_report(config, backend, control)) + "\n")
        return exit_code
    print(f"unknown fake mode {mode!r}", file=sys.stderr)
    return 70


if __name__ == "__main__":
    sys.exit(main())

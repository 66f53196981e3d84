"""The producer of one session generation: decoder, graph and encoder joined by pipes, whose fragmented MP4 is
cut into an init segment and one-second media fragments and published into the session's bounded store.

The producer reads the encoder only as fast as the player acknowledges output, so the pipes themselves hold
the pipeline back while the store is full.
"""

from __future__ import annotations

import math
import os
import secrets
import subprocess
import tempfile
import threading
from fractions import Fraction
from pathlib import Path
from typing import BinaryIO, Callable, Dict, List, Optional

from fmp4_stream import (
    Mp4FormatError,
    Mp4InitSegment,
    find_fragment_decode_time,
    iter_fragmented_mp4,
    parse_video_track,
)
from processing_session import GenerationConflict, ProcessingSession, SegmentRejected, SessionError
from session_protocol import InitSegmentDescriptor, SegmentDescriptor, SessionState

PIPELINE_ERROR_CODE = "fmp4_pipeline_failed"
BUFFER_LIMIT_MESSAGE = "fragment exceeded the configured buffer limit"
ROOM_POLL_INTERVAL = 0.02
PROCESS_EXIT_TIMEOUT = 10.0
STDERR_TAIL = 2000

ScriptBuilder = Callable[[int, int, int], str]  # (fps_num, fps_den, frame count) -> script text


class PipelineError(Exception):
    pass


class _Superseded(Exception):
    """A stop or a newer generation took over; the producer leaves without a word."""


def _format_seconds(value: float) -> str:
    return f"{value:.6f}".rstrip("0").rstrip(".")


class Fmp4SessionProcessor:
    def __init__(
        self,
        session: ProcessingSession,
        *,
        ffmpeg: str,
        vspipe: str,
        script_builder: ScriptBuilder,
        source_input: List[str],
        env: Optional[Dict[str, str]] = None,
    ):
        """`source_input` is what the decoder and the encoder name before the source's "-i": the container's
        demuxer and the protocols it may use, as the source's probe agreed on them."""
        with session.lock:
            self.session = session
            self.generation = session.generation
            self.start_position = session.start_position
            self.file_path = session.file_path
            self.metadata = session.metadata
        self.ffmpeg = ffmpeg
        self.vspipe = vspipe
        self.script_builder = script_builder
        self.source_input = list(source_input)
        self.env = env
        self.poll_interval = ROOM_POLL_INTERVAL
        # The wait for room is a seam: it is the one place where a pause can slip in before publication.
        self.room_waiter: Callable[[int, float], bool] = self.wait_for_room
        self._stopped = threading.Event()
        self._processes: List[subprocess.Popen] = []
        self._process_lock = threading.Lock()
        self._thread = threading.Thread(
            target=self._run, name=f"svp-fmp4-{session.session_id}", daemon=True
        )

    # ---- life ----

    def start(self) -> "Fmp4SessionProcessor":
        self._thread.start()
        return self

    @property
    def thread(self) -> threading.Thread:
        return self._thread

    def stop(self) -> None:
        self._stopped.set()
        self._terminate_processes()
        if threading.current_thread() is not self._thread and self._thread.is_alive():
            self._thread.join(5.0)

    def _terminate_processes(self) -> None:
        with self._process_lock:
            processes = list(reversed(self._processes))
        for process in processes:
            if process.poll() is None:
                try:
                    process.terminate()
                except OSError:
                    pass
        for process in processes:
            try:
                process.wait(2.0)
            except subprocess.TimeoutExpired:
                try:
                    process.kill()
                except OSError:
                    pass
                try:
                    process.wait(2.0)
                except subprocess.TimeoutExpired:
                    pass

    def _halted(self) -> bool:
        return self._stopped.is_set() or not self.session.is_current(self.generation)

    # ---- the thread ----

    def _run(self) -> None:
        try:
            self._produce()
            if not self._halted():
                self.session.end(self.generation)
        except (_Superseded, GenerationConflict):
            pass
        except Exception as exc:  # noqa: BLE001 - every failure reaches the player as its terminal event
            self._fail(str(exc) or type(exc).__name__)
        finally:
            self._terminate_processes()

    def _fail(self, message: str) -> None:
        if self._halted():
            return
        try:
            self.session.fail(self.generation, PIPELINE_ERROR_CODE, message)
        except SessionError:
            pass  # the session was stopped, ended or moved on meanwhile

    def _produce(self) -> None:
        remaining = self.metadata.source_duration - self.start_position
        if remaining <= 0:
            return
        rate = Fraction(self.metadata.source_fps).limit_denominator(100000)
        frames = max(1, math.ceil(remaining * rate))
        target_rate = max(1, round(self.metadata.output_fps))
        with tempfile.TemporaryDirectory(prefix="quillmarsh-fmp4-") as folder:
            script = Path(folder) / "processor.vpy"
            script.write_text(
                self.script_builder(rate.numerator, rate.denominator, frames), encoding="utf-8"
            )
            errors = [tempfile.TemporaryFile() for _ in range(3)]
            try:
                encoder = self._spawn_pipeline(script, remaining, target_rate, errors)
                try:
                    self.consume(encoder.stdout)
                except Mp4FormatError:
                    # Output cut short by a failing process says less than the process's own error.
                    encoder.stdout.close()
                    self._check_exits(errors)
                    raise
                encoder.stdout.close()
                self._check_exits(errors)
            finally:
                for handle in errors:
                    handle.close()

    def decoder_command(self) -> List[str]:
        command = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "0"]
        if self.start_position > 0:
            command += ["-ss", _format_seconds(self.start_position)]
        return command + self.source_input + ["-i", self.file_path, "-an", "-sn", "-f", "rawvideo", "-pix_fmt",
                                              "yuv420p", "-"]

    def vspipe_command(self, script: Path) -> List[str]:
        return [self.vspipe, "--requests", "1", "-c", "y4m", str(script), "-"]

    def encoder_command(self, remaining: float, target_rate: int) -> List[str]:
        command = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "yuv4mpegpipe", "-i", "-"]
        if self.start_position > 0:
            command += ["-ss", _format_seconds(self.start_position)]
        return command + self.source_input + [
            "-i", self.file_path, "-map", "0:v", "-map", "1:a?", "-t", _format_seconds(remaining),
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high",
            "-level:v", "5.2", "-pix_fmt", "yuv420p", "-g", str(target_rate), "-keyint_min", str(target_rate),
            "-sc_threshold", "0", "-c:a", "aac", "-b:a", "192k", "-shortest",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-",
        ]

    def _spawn(self, command: List[str], stdin, stderr) -> subprocess.Popen:
        with self._process_lock:
            if self._stopped.is_set():
                raise _Superseded()
            process = subprocess.Popen(
                command, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, env=self.env, close_fds=True
            )
            self._processes.append(process)
            return process

    def _spawn_pipeline(self, script: Path, remaining: float, target_rate: int, errors) -> subprocess.Popen:
        decoder = self._spawn(self.decoder_command(), subprocess.DEVNULL, errors[0])
        graph = self._spawn(self.vspipe_command(script), decoder.stdout, errors[1])
        decoder.stdout.close()  # vspipe holds the only reading end now, so the decoder sees it go
        encoder = self._spawn(self.encoder_command(remaining, target_rate), graph.stdout, errors[2])
        graph.stdout.close()
        return encoder

    def _check_exits(self, errors) -> None:
        with self._process_lock:
            processes = list(self._processes)
        codes = []
        for process in processes:
            try:
                codes.append(process.wait(PROCESS_EXIT_TIMEOUT))
            except subprocess.TimeoutExpired:
                process.kill()
                codes.append(process.wait())
        if self._stopped.is_set():
            raise _Superseded()
        if any(code != 0 for code in codes):
            tails = []
            for handle in errors:
                handle.seek(0)
                text = handle.read().decode("utf-8", "replace").strip()
                if text:
                    tails.append(text[-STDERR_TAIL:])
            raise PipelineError(f"processing pipeline exited with {codes}: " + " | ".join(tails))

    # ---- reading and publishing ----

    def consume(self, stream: BinaryIO) -> None:
        """Cuts the encoder's output into published files; returns when the stream ends."""
        track = None
        pending = None  # (bytes, source start) of the fragment waiting for its successor's start
        sequence = 0
        for unit in iter_fragmented_mp4(stream):
            if self._halted():
                raise _Superseded()
            if isinstance(unit, Mp4InitSegment):
                track = parse_video_track(unit)
                self._publish_init(unit.data)
                continue
            if track is None:
                raise PipelineError("media fragment arrived before initialization")
            decode_time = find_fragment_decode_time(unit, track.track_id)
            start = self.start_position + decode_time / track.timescale
            if pending is not None:
                self._publish_segment(sequence, pending[0], pending[1], start - pending[1])
                sequence += 1
            pending = (unit.data, start)
        if self._halted():
            raise _Superseded()
        if pending is not None:
            duration = self.metadata.source_duration - pending[1]
            if duration > 0.001:
                self._publish_segment(sequence, pending[0], pending[1], duration)

    def wait_for_room(self, byte_length: int, duration: float) -> bool:
        """Polls until the session runs and has room; False once a stop or a newer generation took over."""
        while not self._halted():
            if self.session.can_accept(self.generation, byte_length, duration):
                return True
            self._stopped.wait(self.poll_interval)
        return False

    def _write(self, name: str, data: bytes) -> None:
        directory = self.session.directory
        temporary = directory / f".{name}.tmp"
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, directory / name)

    def _publish(self, data: bytes, duration: float, make_descriptor, publish) -> None:
        if not self.session.could_ever_fit(len(data), duration):
            raise PipelineError(BUFFER_LIMIT_MESSAGE)
        while True:
            if not self.room_waiter(len(data), duration):
                raise _Superseded()
            descriptor = make_descriptor()
            try:
                self._write(descriptor.filename, data)
            except OSError:
                if self._halted():
                    raise _Superseded() from None  # the session's directory went with a stop
                raise
            try:
                accepted = publish(self.generation, descriptor)
            except SegmentRejected:
                if self._halted():
                    raise _Superseded() from None
                with self.session.lock:
                    paused = self.session.state == SessionState.PAUSED
                if paused:
                    continue  # a pause landed after the wait: wait again for resume
                if self.session.state in (SessionState.STOPPED, SessionState.ENDED, SessionState.FAILED):
                    raise _Superseded() from None
                raise
            if not accepted:
                raise PipelineError(BUFFER_LIMIT_MESSAGE)
            return

    def _publish_init(self, data: bytes) -> None:
        def make() -> InitSegmentDescriptor:
            name = f"{self.generation}-init-{secrets.token_hex(16)}.mp4"
            return InitSegmentDescriptor(generation=self.generation, byte_length=len(data), filename=name)

        self._publish(data, 0.0, make, self.session.publish_init)

    def _publish_segment(self, sequence: int, data: bytes, start: float, duration: float) -> None:
        if duration <= 0:
            raise PipelineError("fragment duration is not positive")

        def make() -> SegmentDescriptor:
            name = f"{self.generation}-{sequence}-{secrets.token_hex(16)}.m4s"
            return SegmentDescriptor(
                generation=self.generation,
                sequence=sequence,
                source_start=start,
                duration=duration,
                byte_length=len(data),
                filename=name,
                independent=True,
                av_drift_ms=0.0,
            )

        self._publish(data, duration, make, self.session.publish_segment)


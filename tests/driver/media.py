"""What the tests feed the program: the stand-in ffmpeg (tests/stand-in),
for the outcomes that real FFmpeg cannot give on demand, and clips made by
real FFmpeg, with `streams` to read back what a conversion wrote (ffprobe)
and `SlowInput` to keep real FFmpeg at work for as long as a test needs."""

import json
import os
import subprocess
import threading
from pathlib import Path

from .base import TIMEOUT

STAND_IN_DIR = Path(__file__).parents[1] / "stand-in"


class StandIn:
    """The stand-in ffmpeg: what it is told to do, and what it was given."""

    def __init__(self, folder):
        self.folder = folder
        self.calls = folder / "calls"
        self.gate = folder / "gate"

    def env(self, plan):
        return {
            "PATH": f"{STAND_IN_DIR}:{os.environ['PATH']}",
            "STAND_IN_PLAN": plan,
            "STAND_IN_CALLS": str(self.calls),
            "STAND_IN_GATE": str(self.gate),
        }

    def arguments(self):
        """The arguments (after the program name) of every call so far, as bytes."""
        if not self.calls.exists():
            return []
        files = sorted(self.calls.iterdir(), key=lambda f: int(f.name))
        return [f.read_bytes().split(b"\0")[:-1] for f in files]

    def open_gate(self):
        self.gate.touch()


class SlowInput:
    """A named pipe that FFmpeg reads its input from, filled by the test: the
    first half as soon as FFmpeg opens it, the rest when `finish` is called."""

    def __init__(self, folder, clip):
        self.path = folder / "camera.ts"
        os.mkfifo(self.path)
        self.data = clip.read_bytes()
        self.half = threading.Event()
        self.go_on = threading.Event()
        self.rest = True
        self.thread = threading.Thread(target=self._fill, daemon=True)
        self.thread.start()

    def _fill(self):
        with open(self.path, "wb") as fifo:
            middle = len(self.data) // 2
            fifo.write(self.data[:middle])
            fifo.flush()
            self.half.set()
            self.go_on.wait()
            if self.rest:
                fifo.write(self.data[middle:])

    def finish(self):
        self.go_on.set()
        self.thread.join(TIMEOUT)

    def cut_off(self):
        """Ends the input after its first half, as a recording that stopped there."""
        self.rest = False
        self.finish()

    def release(self):
        """Lets the filling end even if FFmpeg never opened the pipe."""
        self.go_on.set()
        if self.thread.is_alive():
            try:
                reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            except OSError:
                return
            self.thread.join(TIMEOUT)
            os.close(reader)


def make_clip(path, seconds, size):
    """FFmpeg's own test picture and tone, in a camera-like format."""
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=duration={seconds}:size={size}:rate=25",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
         "-c:v", "mpeg4", "-q:v", "3", "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip


def streams(path):
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path)],
        check=True,
        capture_output=True,
        text=True,
    )
    return {s["codec_type"]: s for s in json.loads(probe.stdout)["streams"]}

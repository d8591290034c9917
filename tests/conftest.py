"""Drives the real Video Converter window the way a user does.

The tests run on a virtual X server with a session bus (see tests/headless).
Widgets are found and read over the accessibility bus; buttons are pressed
with real pointer events, because an accessible "click" action would block
the bus while the button's handler runs a dialog.
"""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pyatspi
import pytest
from gi.repository import GLib
from Xlib import X, display, protocol

PROGRAM = os.environ.get("VIDEO_CONVERTER", str(Path(__file__).parent.parent / "build" / "video-converter"))
STAND_IN_DIR = Path(__file__).parent / "stand-in"
FAULTS_LIBRARY = os.environ.get("VIDEO_CONVERTER_FAULTS", "")
LEAK_SUPPRESSIONS = Path(__file__).parent / "leaks.supp"
TIMEOUT = 20.0

SUCCESS = ("Information", "Video conversion completed successfully")
FAILURE = ("Error", "Error occurred during video conversion")
NOT_STARTED = ("Error", "Failed to start FFmpeg process")
BUSY = ("Error", "Conversion already in progress")
NAMES_MISSING = ("Error", "Please enter both input and output file names")


def wait_until(condition, timeout=TIMEOUT, what="condition", interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def find_application(pid):
    """The accessible application of process `pid` once it shows a window, else None."""
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid and app.childCount:
                return app
        except Exception:  # an application that is going away
            continue
    return None


def centre(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x + box.width // 2, box.y + box.height // 2


def click(accessible):
    x, y = centre(accessible)
    pyatspi.Registry.generateMouseEvent(x, y, pyatspi.MOUSE_B1C)


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


class Dialog:
    """One message dialog: its kind ("Error" or "Information") and text."""

    def __init__(self, accessible):
        self.accessible = accessible
        self.kind = accessible.name
        labels = pyatspi.findAllDescendants(accessible, lambda a: a.getRole() == pyatspi.ROLE_LABEL)
        self.text = "\n".join(label.name for label in labels if label.name)

    def as_pair(self):
        return self.kind, self.text

    def press_ok(self):
        ok = pyatspi.findDescendant(
            self.accessible, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "OK"
        )
        click(ok)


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


class VideoConverterWindow:
    """The running program and its one window."""

    def __init__(self, args=(), env=None, cwd=None, program=PROGRAM, stderr=None, start=None):
        """`start`, if given, starts the program in some other way (from a
        terminal, say): it is called with the command, the environment and
        the folder, and returns an object with the methods of a Popen."""
        # A build with sanitizers writes each finding to a file here; the
        # launch fixture fails the test on any. Other builds ignore these.
        self.reports = Path(tempfile.mkdtemp(prefix="sanitizer-reports-"))
        full_env = dict(os.environ)
        full_env.update(
            {
                "ASAN_OPTIONS": f"log_path={self.reports}/asan:detect_leaks=1"
                # The fault library is preloaded ahead of the sanitizer runtime.
                ":verify_asan_link_order=0",
                "LSAN_OPTIONS": f"suppressions={LEAK_SUPPRESSIONS}:print_suppressions=0",
                "UBSAN_OPTIONS": f"log_path={self.reports}/ubsan:print_stacktrace=1",
            }
        )
        full_env.update(env or {})
        if start is None:
            self.process = subprocess.Popen(
                [program, *args], env=full_env, cwd=cwd, stdin=subprocess.DEVNULL, stderr=stderr
            )
        else:
            self.process = start([program, *args], full_env, cwd)
        self.app = wait_until(self._find_application, what="the window on the accessibility bus")
        self.frame = wait_until(
            lambda: next((w for w in self.app if w.getRole() == pyatspi.ROLE_FRAME), None),
            what="the main window",
        )
        panel = self.frame[0]
        # The entries and labels come in reverse order of their rows.
        self.input_entry, self.output_entry = self._all(panel, pyatspi.ROLE_TEXT)[::-1]
        self.input_label, self.output_label = self._all(panel, pyatspi.ROLE_LABEL)[::-1]
        self.convert_button = self._all(panel, pyatspi.ROLE_PUSH_BUTTON)[0]
        self.progress_bar = self._all(panel, pyatspi.ROLE_PROGRESS_BAR)[0]

    def _find_application(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with status {self.process.returncode} before its window showed")
        return find_application(self.process.pid)

    @staticmethod
    def _all(parent, role):
        return [child for child in parent if child.getRole() == role]

    # What the user does.
    def fill(self, input_name, output_name):
        self.input_entry.queryEditableText().setTextContents(input_name)
        self.output_entry.queryEditableText().setTextContents(output_name)

    def press_convert(self):
        click(self.convert_button)

    def close(self):
        """Closes the window as a window manager does when the user asks."""
        xdisplay = display.Display()
        try:
            window = self._x_window(xdisplay)
            protocols = xdisplay.intern_atom("WM_PROTOCOLS")
            delete = xdisplay.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(
                window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
            )
            window.send_event(event)
            xdisplay.sync()  # the server has taken the event before the connection closes
        finally:
            xdisplay.close()

    def resize(self, width, height):
        """Resizes the window as a window manager does when the user drags its edge."""
        xdisplay = display.Display()
        try:
            self._x_window(xdisplay).configure(width=width, height=height)
            xdisplay.sync()
        finally:
            xdisplay.close()

    def _x_window(self, xdisplay):
        pid_atom = xdisplay.intern_atom("_NET_WM_PID")
        for window in xdisplay.screen().root.query_tree().children:
            pid = window.get_full_property(pid_atom, X.AnyPropertyType)
            if pid and pid.value[0] == self.process.pid and window.get_wm_name() == "Video Converter":
                return window
        raise AssertionError("the window is not on the X server")

    # What the user sees.
    def texts(self):
        return {
            "title": self.frame.name,
            "input label": self.input_label.name,
            "output label": self.output_label.name,
            "button": self.convert_button.name,
            "input": self.entry_text(self.input_entry),
            "output": self.entry_text(self.output_entry),
        }

    @staticmethod
    def entry_text(entry):
        return entry.queryText().getText(0, -1)

    def bar(self):
        return self.progress_bar.queryValue().currentValue

    def convert_sensitive(self):
        return self.convert_button.getState().contains(pyatspi.STATE_SENSITIVE)

    def dialogs(self):
        found = []
        for window in self.app:
            # A dialog being destroyed can leave a hole in the list, or vanish
            # while it is read; either way it is no longer on screen.
            try:
                if window is not None and window.getRole() == pyatspi.ROLE_ALERT:
                    found.append(Dialog(window))
            except GLib.GError:
                continue
        return found

    def wait_dialog(self, timeout=TIMEOUT):
        return wait_until(lambda: (self.dialogs() or [None])[-1], timeout, "a message dialog")

    def dismiss(self, timeout=TIMEOUT):
        """Waits for the next message, presses its OK and returns (kind, text)."""
        dialog = self.wait_dialog(timeout)
        dialog.press_ok()
        wait_until(
            lambda: all(d.accessible.path != dialog.accessible.path for d in self.dialogs()),
            what="the dialog to close",
        )
        return dialog.as_pair()

    def convert(self, input_name, output_name, timeout=TIMEOUT):
        """Fills both entries, presses Convert and returns the message that ends the run."""
        self.fill(input_name, output_name)
        self.press_convert()
        return self.dismiss(timeout)

    def wait_exit(self, timeout=TIMEOUT):
        return self.process.wait(timeout)

    def end(self):
        """Closes the window if it is still open (killing the program if it
        does not end), then returns what the sanitizers found, if anything."""
        if self.process.poll() is None:
            try:
                self.close()
                self.process.wait(5)
            except (AssertionError, subprocess.TimeoutExpired):
                # A modal dialog holds the window open.
                self.process.kill()
                self.process.wait()
        findings = "".join(report.read_text() for report in sorted(self.reports.iterdir()))
        shutil.rmtree(self.reports)
        return findings


@pytest.fixture
def launch():
    """Starts the program; every window started is gone after the test."""
    started = []

    def start(*args, env=None, cwd=None, program=PROGRAM, start=None):
        window = VideoConverterWindow(args, env, cwd, program, start=start)
        started.append(window)
        return window

    yield start
    findings = "".join(window.end() for window in started)
    assert findings == "", f"the sanitizers found faults:\n{findings}"


@pytest.fixture
def stand_in(tmp_path):
    folder = tmp_path / "stand-in"
    folder.mkdir()
    stand = StandIn(folder)
    yield stand
    stand.open_gate()  # lets a stand-in that waits for it end


def make_clip(path, seconds, size):
    """FFmpeg's own test picture and tone, in a camera-like format."""
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=duration={seconds}:size={size}:rate=25",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
         "-c:v", "mpeg4", "-q:v", "3", "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip


@pytest.fixture(scope="session")
def clip(tmp_path_factory):
    """Two seconds of 640x360 test clip."""
    path = tmp_path_factory.mktemp("clip") / "test clip.mp4"
    make_clip(path, 2, "640x360")
    return path


def streams(path):
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path)],
        check=True,
        capture_output=True,
        text=True,
    )
    return {s["codec_type"]: s for s in json.loads(probe.stdout)["streams"]}


def shell(*words):
    return " ".join(shlex.quote(word) for word in words)

"""Drives the real Video Converter window the way a user does.

The tests run on a private display with its own session bus (see
tests/headless): a virtual X server, or a headless Wayland compositor. Widgets
are found and read over the accessibility bus on both. What the user does goes
through the display server, as a user's own devices would: buttons are pressed
with real pointer events and keys typed with real key events, because an
accessible "click" action would block the bus while the button's handler runs
a dialog. `SERVER` holds what differs between the two display servers, so the
tests read the same on both.
"""

import atexit
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pyatspi
import pytest
from gi.repository import GLib
import Xlib.error
from Xlib import X, XK, display, protocol

PROGRAM = os.environ.get("VIDEO_CONVERTER", str(Path(__file__).parent.parent / "build" / "video-converter"))
# Built beside the program by tests/CMakeLists.txt.
POINTER = os.environ.get("VIDEO_CONVERTER_POINTER", str(Path(PROGRAM).parent / "tests" / "virtual-pointer"))
STAND_IN_DIR = Path(__file__).parent / "stand-in"
FAULTS_LIBRARY = os.environ.get("VIDEO_CONVERTER_FAULTS", "")
LEAK_SUPPRESSIONS = Path(__file__).parent / "leaks.supp"
APP_ID = os.environ.get("APP_ID", "io.github.dnxhr_converter.VideoConverter")
TIMEOUT = 20.0

SUCCESS = ("Information", "Video conversion completed successfully")
FAILURE = ("Error", "Error occurred during video conversion")
NOT_STARTED = ("Error", "Failed to start FFmpeg process")
BUSY = ("Error", "Conversion already in progress")
NAMES_MISSING = ("Error", "Please enter both input and output file names")

# GLib's own format for a warning or a critical: "(program:pid): Domain-CRITICAL
# **: 06:12:00.123: text". FFmpeg writes to the same standard error, but never
# in this form.
GLIB_WARNING = re.compile(r"\([^()\s]*:\d+\): ((?:[\w.-]+-)?(?:CRITICAL|WARNING) \*\*: )(?:\d\d:\d\d:\d\d\.\d+: )?(.*)")
# Warnings and criticals that the program cannot avoid, as "Domain-LEVEL **:
# text", each with a comment that names its reproducer. None so far.
ALLOWED_WARNINGS = set()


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


def extents(accessible):
    """x, y, width and height; on X from the screen's corner, on Wayland
    (where a client does not know where its windows are) from the window's."""
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def top_level(accessible):
    """The window (frame or dialog) that holds `accessible`."""
    while accessible.parent is not None and accessible.parent.getRole() != pyatspi.ROLE_APPLICATION:
        accessible = accessible.parent
    return accessible


def keysym(key):
    """The X keysym of a key name ("Tab", "space", "Return") or of one character."""
    if len(key) == 1:
        code = ord(key)
        return code if code < 0x100 else 0x01000000 | code
    found = XK.string_to_keysym(key)
    if not found:
        raise ValueError(f"no such key: {key}")
    return found


class X11:
    """A virtual X server with no window manager: the tests send what a
    window manager would, and press keys and buttons through XTest."""

    name = "x11"

    def __init__(self):
        self.pointer_events = 0
        self.focus_keeper = None

    def start_devices(self):
        """The X server has its core pointer and keyboard from the start; what
        the keyboard needs besides is a window manager's focus."""
        if self.focus_keeper is None:
            self.focus_keeper = threading.Thread(target=self._keep_focus, daemon=True)
            self.focus_keeper.start()

    @staticmethod
    def _keep_focus():
        """Gives the keyboard to the newest window (a message dialog while
        there is one, then the window below it again), as a window manager
        does when a window opens or closes."""
        try:
            xdisplay = display.Display()
            root = xdisplay.screen().root
            root.change_attributes(event_mask=X.SubstructureNotifyMask)
            while True:
                # From the top of the stack down.
                for window in reversed(root.query_tree().children):
                    try:
                        attributes = window.get_attributes()
                    except Xlib.error.BadWindow:
                        continue  # gone since the query
                    if attributes.map_state == X.IsViewable and not attributes.override_redirect:
                        window.set_input_focus(X.RevertToPointerRoot, X.CurrentTime, onerror=Xlib.error.CatchError())
                        xdisplay.flush()
                        break
                while xdisplay.next_event().type not in (X.MapNotify, X.UnmapNotify, X.DestroyNotify):
                    pass
        except Xlib.error.ConnectionClosedError:
            return  # the server has ended

    def click(self, accessible, pid):
        x, y, width, height = extents(accessible)
        self.pointer_events += 1
        pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, pyatspi.MOUSE_B1C)

    def press_key(self, key, pid):
        pyatspi.Registry.generateKeyboardEvent(keysym(key), None, pyatspi.KEY_SYM)

    def type_text(self, text, pid):
        for character in text:
            self.press_key(character, pid)

    def close(self, pid):
        """Asks the window to close, as a window manager does when the user asks."""
        with XConnection() as xdisplay:
            window = x_window(xdisplay, pid)
            protocols = xdisplay.intern_atom("WM_PROTOCOLS")
            delete = xdisplay.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(
                window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
            )
            window.send_event(event)

    def resize(self, pid, width, height):
        with XConnection() as xdisplay:
            x_window(xdisplay, pid).configure(width=width, height=height)

    def app_id(self, pid):
        """The window's class name, by which desktops match it to its entry."""
        with XConnection() as xdisplay:
            instance, _ = x_window(xdisplay, pid).get_wm_class()
        return instance


class XConnection:
    def __enter__(self):
        self.xdisplay = display.Display()
        return self.xdisplay

    def __exit__(self, *exception):
        self.xdisplay.sync()  # the server has taken every request before the connection closes
        self.xdisplay.close()


def x_window(xdisplay, pid):
    """The main window of process `pid` on the X server."""
    pid_atom = xdisplay.intern_atom("_NET_WM_PID")
    for window in xdisplay.screen().root.query_tree().children:
        found = window.get_full_property(pid_atom, X.AnyPropertyType)
        if found and found.value[0] == pid and window.get_wm_name() == "Video Converter":
            return window
    raise AssertionError("the window is not on the X server")


class Wayland:
    """A headless sway: keys come from a virtual keyboard (wtype), clicks from
    a virtual pointer (tests/virtual-pointer.c), and sway itself tells where
    each window is, what it is called and closes it."""

    name = "wayland"

    def __init__(self):
        self.pointer_events = 0
        self.keyboard = None
        self.pointer = None
        self.settled = set()

    def start_devices(self):
        """Joins a keyboard and a pointer to the seat before any program
        starts, and keeps them for as long as the tests run. Without a
        keyboard no window is ever active, and a device that arrives with
        each key or click loses its first one while clients take it in."""
        if self.keyboard is not None:
            return
        # Holds a keyboard until it is killed; its one key never comes.
        self.keyboard = subprocess.Popen(["wtype", "-s", "86400000", "-k", "Shift_L"])
        self.pointer = subprocess.Popen(
            [POINTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        if self.pointer.stdout.readline() != "ready\n":
            raise AssertionError(f"the virtual pointer ({POINTER}) did not start")
        atexit.register(self.stop_devices)

    def stop_devices(self):
        self.keyboard.kill()
        self.keyboard.wait()
        self.pointer.stdin.close()
        self.pointer.wait()

    def _pointer(self, *commands):
        for command in commands:
            self.pointer.stdin.write(command + "\n")
            self.pointer.stdin.flush()
            if self.pointer.stdout.readline() != "done\n":
                raise AssertionError(f"the virtual pointer failed at: {command}")

    def click(self, accessible, pid):
        x, y, width, height = extents(accessible)
        left, top = self._origin(top_level(accessible), pid)
        layout = json.loads(swaymsg("-t", "get_outputs"))
        right = max(output["rect"]["x"] + output["rect"]["width"] for output in layout)
        bottom = max(output["rect"]["y"] + output["rect"]["height"] for output in layout)
        self.pointer_events += 1
        self._pointer(f"move {left + x + width // 2} {top + y + height // 2} {right} {bottom}", "click")

    def _origin(self, window, pid):
        """Where on the layout the corner of `window` is, from which its
        widgets' extents count. A window that has just opened or changed can
        show sway one size and the accessibility bus another for a moment."""
        seen = []

        def origin():
            _, _, outer_width, outer_height = extents(window)
            candidates = []
            for node in self._settled_windows(pid):
                content = node["window_rect"]
                # GTK draws a shadow around a dialog, which extents include
                # and sway's window rectangle does not; it is as wide on each side.
                margin_x, margin_y = outer_width - content["width"], outer_height - content["height"]
                if margin_x == margin_y >= 0 and margin_x % 2 == 0:
                    candidates.append((node["id"], node, margin_x // 2))
            seen[:] = [(outer_width, outer_height)]
            if not candidates:
                return None
            _, node, margin = max(candidates, key=lambda c: c[0])  # the newest
            return (
                node["rect"]["x"] + node["window_rect"]["x"] - margin,
                node["rect"]["y"] + node["window_rect"]["y"] - margin,
            )

        try:
            return wait_until(origin, timeout=5, what="the window on sway")
        except AssertionError:
            sizes = [node["window_rect"] for node in self.windows(pid)]
            raise AssertionError(f"sway shows no window of {seen} for the program, only {sizes}") from None

    def _settled_windows(self, pid):
        """The windows of `pid`, once sway has placed each: a new window
        moves once more while its decoration is settled."""
        windows = self.windows(pid)
        deadline = time.monotonic() + 2
        while any(node["id"] not in self.settled for node in windows) and time.monotonic() < deadline:
            time.sleep(0.03)
            again = self.windows(pid)
            if again == windows:
                self.settled.update(node["id"] for node in windows)
            windows = again
        return windows

    @staticmethod
    def windows(pid):
        """sway's view of the windows of process `pid`."""

        def nodes(node):
            yield node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                yield from nodes(child)

        tree = json.loads(swaymsg("-t", "get_tree"))
        return [node for node in nodes(tree) if node.get("pid") == pid and "app_id" in node]

    def _main_window(self, pid):
        """sway's view of the main window, which it may show a moment after
        the accessibility bus does."""

        def main_window():
            return next((node for node in self.windows(pid) if node.get("name") == "Video Converter"), None)

        return wait_until(main_window, timeout=5, what="the window on the compositor")

    def press_key(self, key, pid):
        # GTK ignores the last key of the keymap that each wtype call makes,
        # so every call ends with a Shift of its own.
        subprocess.run(["wtype", "-k", key, "-k", "Shift_L"], check=True)

    def type_text(self, text, pid):
        # wtype would take a text that begins with "-" for an option.
        rest = text.lstrip("-")
        dashes = ["-k", "minus"] * (len(text) - len(rest))
        subprocess.run(["wtype", *dashes, *([rest] if rest else []), "-k", "Shift_L"], check=True)

    def close(self, pid):
        """Closes the window as the compositor does when the user asks."""
        swaymsg(f"[con_id={self._main_window(pid)['id']}] kill")

    def resize(self, pid, width, height):
        node = self._main_window(pid)
        # sway sizes the window with its border.
        width += node["rect"]["width"] - node["window_rect"]["width"]
        height += node["rect"]["height"] - node["window_rect"]["height"]
        swaymsg(f"[con_id={node['id']}] resize set width {width} px height {height} px")

    def app_id(self, pid):
        return self._main_window(pid)["app_id"]


def swaymsg(*words):
    return subprocess.run(["swaymsg", *words], check=True, capture_output=True, text=True).stdout


SERVER = Wayland() if os.environ.get("WAYLAND_DISPLAY") and not os.environ.get("DISPLAY") else X11()


def click(accessible, pid):
    SERVER.click(accessible, pid)


class Dialog:
    """One message dialog: its kind ("Error" or "Information") and text."""

    def __init__(self, accessible, pid):
        self.accessible = accessible
        self.pid = pid
        self.kind = accessible.name
        labels = pyatspi.findAllDescendants(accessible, lambda a: a.getRole() == pyatspi.ROLE_LABEL)
        self.text = "\n".join(label.name for label in labels if label.name)

    def as_pair(self):
        return self.kind, self.text

    def ok_button(self):
        return pyatspi.findDescendant(
            self.accessible, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "OK"
        )

    def press_ok(self):
        click(self.ok_button(), self.pid)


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

    def __init__(self, args=(), env=None, cwd=None, program=PROGRAM, stderr=subprocess.PIPE, start=None):
        """`start`, if given, starts the program in some other way (from a
        terminal, say): it is called with the command, the environment and
        the folder, and returns an object with the methods of a Popen. The
        program's standard error is read (see `warnings`) when it is a pipe."""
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
        SERVER.start_devices()
        self.error_lines = []
        self.error_reader = None
        if start is None:
            self.process = subprocess.Popen(
                [program, *args], env=full_env, cwd=cwd, stdin=subprocess.DEVNULL, stderr=stderr
            )
            if stderr == subprocess.PIPE:
                self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
                self.error_reader.start()
        else:
            self.process = start([program, *args], full_env, cwd)
        self.app = wait_until(self._find_application, what="the window on the accessibility bus")
        # A build with sanitizers takes longer to end: their leak check runs at exit.
        self.sanitized = "libasan" in Path(f"/proc/{self.process.pid}/maps").read_text()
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

    def _read_errors(self):
        """Passes the program's standard error on as it comes (so that a
        failing test shows it) and keeps it for `warnings`."""
        for line in self.process.stderr:
            text = line.decode(errors="replace")
            self.error_lines.append(text)
            sys.stderr.write(text)

    def warnings(self):
        """GLib's warnings and criticals on standard error, other than the allowed ones."""
        if self.error_reader is not None:
            self.error_reader.join(5)
        found = []
        for line in self.error_lines:
            match = GLIB_WARNING.search(line)
            if match and match.group(1) + match.group(2).rstrip("\n") not in ALLOWED_WARNINGS:
                found.append(line)
        return found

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

    def click(self, accessible):
        """A click with the pointer on the middle of `accessible`."""
        SERVER.click(accessible, self.process.pid)

    def press_convert(self):
        self.click(self.convert_button)

    def press_key(self, key):
        """Presses and releases one key of the keyboard, by its X name:
        "Tab", "space", "Return", "x"."""
        SERVER.press_key(key, self.process.pid)

    def type_text(self, text):
        """Types `text` on the keyboard."""
        SERVER.type_text(text, self.process.pid)

    def focused(self, accessible):
        return accessible.getState().contains(pyatspi.STATE_FOCUSED)

    def close(self):
        """Closes the window as a window manager or compositor does when the user asks."""
        SERVER.close(self.process.pid)

    def resize(self, width, height):
        """Resizes the window as a window manager does when the user drags its edge."""
        SERVER.resize(self.process.pid, width, height)

    def app_id(self):
        """The name by which the desktop knows the window: its class on X,
        its application ID on Wayland."""
        return SERVER.app_id(self.process.pid)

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
                    found.append(Dialog(window, self.process.pid))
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

    def wait_prompt_exit(self):
        """The exit status, once the program has ended as promptly as a closed
        window must: within a second, plus, in a build with sanitizers, the
        time their leak check at exit takes on a loaded machine."""
        return self.wait_exit(timeout=5 if self.sanitized else 1)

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
    warnings = [line for window in started for line in window.warnings()]
    assert warnings == [], "the program warned on its standard error:\n" + "".join(warnings)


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

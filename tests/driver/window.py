"""The program's one window and its message dialogs, as a user meets them.

`VideoConverterWindow` starts the real program (with the sanitizer settings
that a build with sanitizers reads, and its standard error read as it comes),
finds the widgets on the accessibility bus by role and by the labels that
name them, and does what the user does through the display server that
tests/headless started (`SERVER`, chosen in the package). `Dialog` is one
message; the texts a user can meet in one are named here, as is GLib's
format of a warning or critical on standard error, which `warnings` picks
out.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pyatspi
from gi.repository import GLib

from . import SERVER
from .base import PROGRAM, TIMEOUT, NotOffered, active_windows, find_application, layout_grid, main_frame, wait_until

FAULTS_LIBRARY = os.environ.get("VIDEO_CONVERTER_FAULTS", "")
LEAK_SUPPRESSIONS = Path(__file__).parents[1] / "leaks.supp"
APP_ID = os.environ.get("APP_ID", "io.github.dnxhr_converter.VideoConverter")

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
# text", each with a comment that says why. None so far.
ALLOWED_WARNINGS = set()


# The labels of the entries, by which each entry is found, as a screen reader
# names it: a changed layout then fails here, instead of swapping the two.
INPUT_LABEL = "Input File:"
OUTPUT_LABEL = "Output File:"


class Dialog:
    """One message dialog: its kind ("Error" or "Information") and text."""

    def __init__(self, pid, accessible):
        self.pid = pid
        self.accessible = accessible
        self.kind = accessible.name
        labels = pyatspi.findAllDescendants(accessible, lambda a: a.getRole() == pyatspi.ROLE_LABEL)
        self.text = "\n".join(label.name for label in labels if label.name)

    def as_pair(self):
        return self.kind, self.text

    def ok_button(self):
        return pyatspi.findDescendant(
            self.accessible, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "OK"
        )

    def wait_focus(self):
        """Waits until OK holds the keyboard, as it does once the message has
        come to the front."""
        wait_until(lambda: VideoConverterWindow.focused(self.ok_button()), what="OK's focus")

    def press_ok(self):
        # A user clicks a message that has come to the front. sway, under
        # load, may drop a click that comes sooner, on a message shown again
        # under the pointer.
        self.wait_focus()
        SERVER.click(self.pid, self.ok_button())


class VideoConverterWindow:
    """The running program and its one window."""

    def __init__(
        self, args=(), env=None, cwd=None, program=PROGRAM, stderr=subprocess.PIPE, start=None, full_stacks=False
    ):
        """`start`, if given, starts the program in some other way (from a
        terminal, say): it is called with the command, the environment and
        the folder, and returns an object with the methods of a Popen. The
        program's standard error is read (see `warnings`) when it is a pipe.
        `full_stacks` has a sanitizer build record each allocation's whole
        stack, also through libraries built without frame pointers (GLib,
        GTK), so that a leak there can be told by the function that made it;
        it makes the program some four times slower."""
        # A build with sanitizers writes each finding to a file here; the
        # launch fixture fails the test on any. Other builds ignore these.
        self.reports = Path(tempfile.mkdtemp(prefix="sanitizer-reports-"))
        full_env = dict(os.environ)
        full_env.update(
            {
                "ASAN_OPTIONS": f"log_path={self.reports}/asan:detect_leaks=1"
                # The fault library is preloaded ahead of the sanitizer runtime.
                ":verify_asan_link_order=0" + (":fast_unwind_on_malloc=0" if full_stacks else ""),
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
        self.sanitized = "libasan" in Path(f"/proc/{self.pid}/maps").read_text()
        self.frame = main_frame(self.pid)
        # A compositor gives a new window the focus a moment after the window shows on the bus.
        wait_until(
            lambda: self.frame.getState().contains(pyatspi.STATE_ACTIVE),
            what="the window to have the focus",
            describe=lambda: f"active instead: {active_windows() or 'no window'}; {SERVER.focus()}",
        )
        SERVER.wait_laid_out(self.pid)
        panel = layout_grid(self.frame)
        self.input_label, self.input_entry = self._labelled_entry(panel, INPUT_LABEL)
        self.output_label, self.output_entry = self._labelled_entry(panel, OUTPUT_LABEL)
        self.convert_button = self._all(panel, pyatspi.ROLE_PUSH_BUTTON)[0]
        self.progress_bar = self._all(panel, pyatspi.ROLE_PROGRESS_BAR)[0]

    @property
    def pid(self):
        """The program's process, by which the display server finds its windows."""
        return self.process.pid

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
        return find_application(self.pid)

    @staticmethod
    def _all(parent, role):
        return [child for child in parent if child.getRole() == role]

    @classmethod
    def _labelled_entry(cls, panel, text):
        """The label that shows `text` and the one entry it labels."""
        labels = [label for label in cls._all(panel, pyatspi.ROLE_LABEL) if label.name == text]
        entries = [entry for entry in cls._all(panel, pyatspi.ROLE_TEXT) if text in labelled_by(entry)]
        if len(labels) != 1 or len(entries) != 1:
            found = {label.name for label in cls._all(panel, pyatspi.ROLE_LABEL)}
            named = [labelled_by(entry) for entry in cls._all(panel, pyatspi.ROLE_TEXT)]
            raise AssertionError(f"no one label {text!r} and one entry named by it: labels {found}, entries {named}")
        return labels[0], entries[0]

    # What the user does.
    def fill(self, input_name, output_name):
        self.input_entry.queryEditableText().setTextContents(input_name)
        self.output_entry.queryEditableText().setTextContents(output_name)

    def click(self, accessible):
        """A click with the pointer on the middle of `accessible`."""
        SERVER.click(self.pid, accessible)

    def press_convert(self):
        self.click(self.convert_button)

    def press_key(self, key):
        """Presses and releases one key of the keyboard, by its X name:
        "Tab", "space", "Return", "x"."""
        SERVER.note_focus(self.pid)
        SERVER.press_key(key)

    def press_with(self, modifier, key):
        """Presses and releases `key` while `modifier` ("Shift_L") is held."""
        SERVER.note_focus(self.pid)
        SERVER.press_with(modifier, key)

    def type_text(self, text):
        """Types `text` on the keyboard."""
        SERVER.note_focus(self.pid)
        SERVER.type_text(text)

    def wait_handled(self, before_next=False):
        """Returns once the display server, its window manager or compositor
        and the program have handled everything sent so far (see each
        server's `wait_handled`): before a check that something did not
        happen, where no later input can show it. With `before_next`, once
        all of it is sure to be handled before what is sent next: before the
        input whose landing a check that something did not happen then waits
        for. A program that has ended meanwhile has handled all it ever will."""
        try:
            SERVER.wait_handled(self.pid, before_next)
        except AssertionError:
            if self.process.poll() is None:
                raise

    @staticmethod
    def focused(accessible):
        return accessible.getState().contains(pyatspi.STATE_FOCUSED)

    def close(self):
        """Closes the window as a window manager or compositor does when the user asks."""
        SERVER.close(self.pid)

    def press_close_keys(self):
        """Alt+F4, which the window manager takes as a close of whichever
        window has the keyboard."""
        SERVER.press_close_keys()

    def resize(self, width, height):
        """Resizes the window as a window manager does when the user drags its edge."""
        SERVER.resize(self.pid, width, height)

    def move_to_corner(self):
        """Moves the window to the screen's top left corner, as a user drags it there."""
        SERVER.move_to_corner(self.pid)

    def activate(self):
        """Activates the window, as Alt+Tab or the task bar does."""
        SERVER.activate(self.pid)

    def through_the_overview(self):
        """Opens the desktop's overview and leaves it, as a user glances at the other windows."""
        SERVER.through_the_overview(self.pid)

    # What the window manager or compositor knows. A window here is the main
    # window (the default), a Dialog, or a window's accessible.
    def app_id(self):
        """The name by which the desktop knows the window: its class on X,
        its application ID on Wayland."""
        return SERVER.app_id(self.pid)

    def content_rect(self, window=None):
        """Where the program itself draws `window`, inside any title bar and
        border that the window manager draws, in the coordinates of `extents`."""
        return SERVER.content_rect(self.pid, self._accessible(window))

    def window_rect(self, window=None):
        """Where `window` is on the screen, with what the window manager draws around it."""
        return SERVER.window_rect(self.pid, self._accessible(window))

    def stacked_above(self, upper, lower=None):
        """Whether window `upper` is shown above window `lower`."""
        return SERVER.stacked_above(self.pid, self._accessible(upper), self._accessible(lower))

    def dialog_hints(self, dialog):
        """What the program told the window manager about `dialog`:
        {"transient for main": bool, "modal": bool}."""
        return SERVER.dialog_hints(self.pid, self._accessible(dialog))

    def _accessible(self, window):
        if window is None:
            return self.frame
        return window.accessible if isinstance(window, Dialog) else window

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
                    found.append(Dialog(self.pid, window))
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
        # A user sees the window active again (or the next message) before
        # going on; until then a window manager may still take a click on
        # the window as one for the dialog it held.
        wait_until(
            lambda: self.dialogs() or self.frame.getState().contains(pyatspi.STATE_ACTIVE),
            what="the window to be active again",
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
        """Closes the window if it is still open, or kills the program where
        a message is still up or it does not end; waits until the window
        manager has let go of its windows, so that the next program's window
        can have the keyboard, and returns what the sanitizers found, if
        anything."""
        # GTK drops the close of a window under its modal message (the
        # desktop group's close test shows it): none is waited for then. A
        # close that the display server cannot make (labwc's, with two of
        # the program's windows up) leaves the kill, not the window.
        if self.process.poll() is None and not self.dialogs():
            try:
                self.close()
                self.process.wait(5)
            except (AssertionError, NotOffered, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        SERVER.wait_forgotten(self.pid)
        findings = "".join(report.read_text() for report in sorted(self.reports.iterdir()))
        shutil.rmtree(self.reports)
        return findings


def labelled_by(accessible):
    """The names of the labels that name `accessible` for a screen reader."""
    return [
        relation.getTarget(i).name
        for relation in accessible.getRelationSet()
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
        for i in range(relation.getNTargets())
    ]

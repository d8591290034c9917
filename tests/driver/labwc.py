"""A headless labwc (tests/display/labwc.sh), the compositor of Raspberry Pi
OS's desktop and of LXQt's Wayland session: keys come from a virtual
keyboard (wtype), clicks from a virtual pointer (tests/virtual-pointer.c),
as on sway.

labwc has no IPC. Its window list (wlr-foreign-toplevel, read by
tests/window-list.c) gives each window's title, application ID, parent and
whether it is active, and closes and activates windows as a task bar does;
it names no process and gives no place, size or stacking order. Which
window is at a point, the topmost, labwc tells only to its own bindings:
the tests' middle click has it name the window found there. Where a
window is, labwc shows only by putting the pointer there: the tests' own
keys (in display/labwc.sh) have it put the pointer on the corners of the
active window, which the window list's helper reads from a transparent
layer put up over the screen after each. So a window is found while it is
active, and keeps that place until the tests move or size it. The tests'
keys also size the active window as labwc's ResizeRelative binding does.

The window opens in the middle of the screen (LXQt's "cascade" places
the first window there, and offsets later ones from it), and a dialog
opens centred over its parent. GTK 3 tells a Wayland compositor that a dialog is modal
only through GNOME's gtk_shell1, which labwc does not offer (labwc 0.20
reads modality from xdg-dialog-v1, which GTK 3 does not use): clicking or
activating the window gives it the keyboard, though what is typed still
reaches the message and clicks on the window do nothing until it is
dismissed (`keeps_modal_focus`); Alt+F4 then closes the window, which GTK
drops under the message. The dialog's modality raises NotOffered.

Budgie's configuration (display/labwc.sh's "budgie") places a window where
it covers least (labwc's "automatic": a lone one at the top left, and a
message without its parent beside it, not over it), and binds only the keys
of Budgie's session (Alt+F4 among them); the driver is the same."""

import atexit
import os
import subprocess
from pathlib import Path

import pyatspi

from .base import MAIN_TITLE, NotOffered, built_tool, extents, main_frame, program_answered, wait_until
from .listing_compositor import InputClient, ListingCompositor
from .sway import SHIFTED

POINTER = built_tool("VIDEO_CONVERTER_POINTER", "virtual-pointer")
WINDOW_LIST = built_tool("VIDEO_CONVERTER_WINDOW_LIST", "window-list")
# Where the tests' own middle click has labwc say which window it found.
ANSWERS = Path(os.environ.get("VIDEO_CONVERTER_LABWC_ANSWERS", "/nonexistent"))
NO_MODALITY = (
    "GTK 3 tells a Wayland compositor about modality only through GNOME's own gtk_shell1 protocol,"
    " which labwc does not offer (labwc 0.20 reads it from xdg-dialog-v1, which GTK 3 does not use)"
)
NO_PROCESS = "labwc's window list names no process, and more than one window of the program is up"
# The tests' own keys in display/labwc.sh: the pointer to the active
# window's first and last pixel, and its size by steps of 100, 10 and 1.
CORNERS = ("F11", "F12")
WIDER = {100: "F1", 10: "F2", 1: "F3"}
TALLER = {100: "F5", 10: "F6", 1: "F7"}
LEFT, UP = "F8", "F9"  # 100 pixels each


class WindowList(InputClient):
    """tests/window-list.c, which answers some commands with lines before
    its "done"."""

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        lines = []
        while (line := self.process.stdout.readline()) != "done\n":
            if not line:
                raise AssertionError(f"{self.what} ended at: {command}")
            lines.append(line.rstrip("\n"))
        return lines


class Labwc(ListingCompositor):
    input_device = (POINTER, "the virtual pointer")
    # It does not know that a dialog is modal (NO_MODALITY).
    keeps_modal_focus = False

    def __init__(self, setup):
        super().__init__(setup)
        self.keyboard = None
        self.list = None
        self.places = {}  # window's id in the list: its content's x, y, width, height
        self.screen = None  # width and height

    def start_devices(self):
        """A keyboard and a pointer joined to the seat before any program
        starts, kept for as long as the tests run, as on sway."""
        if self.keyboard is None:
            self.keyboard = subprocess.Popen(["wtype", "-s", "86400000", "-k", "Shift_L"])
            atexit.register(self.stop_keyboard)
            self.list = WindowList(WINDOW_LIST, "the window list")
        super().start_devices()

    def stop_keyboard(self):
        self.keyboard.kill()
        self.keyboard.wait()

    def _ask(self, command):
        self.start_devices()
        return self.list.ask(command)

    # Keys, as on sway (see sway.py).
    def press_key(self, key):
        subprocess.run(["wtype", "-k", key, "-k", "Shift_L"], check=True)

    def press_with(self, modifier, key):
        held = {"Shift_L": "shift", "Control_L": "ctrl", "Alt_L": "alt"}[modifier]
        if held == "shift":
            key = SHIFTED.get(key, key)
        subprocess.run(["wtype", "-M", held, "-k", key, "-m", held, "-k", "Shift_L"], check=True)

    def press_close_keys(self):
        subprocess.run(["wtype", "-M", "alt", "-k", "F4", "-m", "alt", "-k", "Shift_L"], check=True)

    def type_text(self, text):
        rest = text.lstrip("-")
        dashes = ["-k", "minus"] * (len(text) - len(rest))
        subprocess.run(["wtype", *dashes, *([rest] if rest else []), "-k", "Shift_L"], check=True)

    def _own_key(self, key, shift=False):
        """One of the tests' own keys, which labwc takes for itself."""
        held = ["-M", "logo", *(["-M", "shift"] if shift else [])]
        subprocess.run(["wtype", *held, "-k", key, "-m", "logo", *(["-m", "shift"] if shift else [])], check=True)

    def wait_handled(self, pid, before_next=False):
        """wtype and the virtual pointer each return only once labwc has
        taken what they sent (a Wayland round trip), and labwc acts on each
        event as it takes it; a round trip of the window list's then comes
        after what labwc sent its clients. Then the program answers a
        question on the accessibility bus in a turn of its main loop that
        has those events already. A round trip, and cheap: the same with
        `before_next`."""
        self._ask("sync")
        program_answered(pid)

    # The window list.
    def windows(self, pid):
        """labwc's view of the program's windows: every window it lists, as
        the labwc of tests/headless runs the tests' programs alone and its
        list names no process. Each carries the place last found for it."""
        found = []
        for line in self._ask("list"):
            head, app_id, title = line.split("\t", 2)
            _, number, active, parent = head.split()
            found.append(dict(id=number, active=active == "1", parent=parent, app_id=app_id, title=title,
                              main=title == MAIN_TITLE, order=int(number), place=self.places.get(number)))
        if sum(window["main"] for window in found) > 1:
            raise NotOffered(NO_PROCESS)
        return found

    def _find_active(self, pid):
        """Finds where labwc has the active window: the pointer put on its
        first and last pixel, as read from a layer over the whole screen."""
        active = wait_until(
            lambda: next((w for w in self.windows(pid) if w["active"]), None),
            timeout=5,
            what="an active window of the program on labwc",
        )
        corners = []
        for key in CORNERS:
            # labwc tells a surface that the pointer has come only as the
            # surface comes under it, not as it puts the pointer there.
            self._own_key(key)
            before = self._pointer()[2]
            (size,) = self._ask("cover")
            try:
                x, y, seen = self._pointer()
            finally:
                self._ask("uncover")
            if seen == before:
                raise AssertionError(f"labwc did not show where it put the pointer on Super+{key}")
            self.screen = tuple(int(n) for n in size.split()[1:])
            corners.append((x, y))
        (left, top), (right, bottom) = corners
        self.places[active["id"]] = (left, top, right - left + 1, bottom - top + 1)
        return active["id"]

    def _pointer(self):
        (line,) = self._ask("pointer")
        return tuple(int(n) for n in line.split()[1:])

    def _placed_windows(self, pid):
        """The program's windows, the active one found anew."""
        self._find_active(pid)
        return [window for window in self.windows(pid) if window["place"]]

    def _corner(self, window, width, height):
        """A window's place is its content, within any shadow that GTK draws
        around it (a dialog), which extents include; it is as wide on each
        side."""
        if window["place"] is None:
            return None
        x, y, place_width, place_height = window["place"]
        margin_x, margin_y = width - place_width, height - place_height
        if margin_x == margin_y >= 0 and margin_x % 2 == 0:
            return x - margin_x // 2, y - margin_y // 2
        return None

    def _move_and_click(self, x, y):
        # The screen's size, as the layer over it was given it when the
        # window was found.
        width, height = self.screen
        self._input(f"move {x} {y} {width} {height}", "click")

    def close(self, pid):
        """Closes the window as a task bar does, through the window list."""
        self._on_main_window(pid, "close")

    def activate(self, pid):
        """Activates the window as a task bar does, through the window list,
        once the place of the active window (its dialog, say) is found: it
        is not found once another window is active."""
        self._find_active(pid)
        self._on_main_window(pid, "activate")

    def _on_main_window(self, pid, request):
        number = self._main_window(pid)["id"]
        refused = self._ask(f"{request} {number}")
        if refused:
            raise AssertionError(f"the window list could not {request} window {number}: {refused}")

    def resize(self, pid, width, height):
        """Sizes the main window, which must be active, with labwc's
        ResizeRelative, in steps (the tests' own keys); where it would grow
        past the screen's right or bottom edge, it moves left or up first."""
        frame = main_frame(pid)
        main = self._find_active(pid)
        if not self._main_window(pid)["active"]:
            raise AssertionError("labwc sizes the active window only, and the main window is not")
        screen_width, screen_height = self.screen
        x, y, now_width, now_height = self.places[main]
        for start, wanted, screen, key in ((x, width, screen_width, LEFT), (y, height, screen_height, UP)):
            while start + wanted > screen and start >= 100:
                self._own_key(key)
                start -= 100
        for now, wanted, keys in ((now_width, width, WIDER), (now_height, height, TALLER)):
            change = wanted - now
            for step, key in keys.items():
                for _ in range(abs(change) // step):
                    self._own_key(key, shift=change < 0)
                change -= (abs(change) // step) * step * (1 if change > 0 else -1)
        wait_until(
            lambda: extents(frame)[2:] == (width, height),
            timeout=5,
            what=f"the window to be {width} x {height}",
            describe=lambda: f"it is {extents(frame)[2:]}",
        )
        # Found anew while it is still active, as labwc has the size that
        # GTK drew (a moment after GTK says it): a click on it may come once
        # a dialog has the keyboard.
        wait_until(
            lambda: self.places[self._find_active(pid)][2:] == (width, height),
            timeout=5,
            what=f"labwc to show the window at {width} x {height}",
            describe=lambda: f"it shows {self.places.get(main)}",
        )

    # What labwc knows.
    def window_rect(self, pid, window):
        """Where labwc has the window's content (without the title bar and
        border it draws around the main window)."""
        self._find_active(pid)
        return self._shown(pid, window)["place"]

    def stacked_above(self, pid, upper, lower):
        """Whether labwc finds `upper` at a point that both windows cover, as
        it finds the window that a click there goes to: the tests' own middle
        click, which labwc keeps for itself, has it name the window it finds
        there (in display/labwc.sh)."""
        (ux, uy, uw, uh), (lx, ly, lw, lh) = self.window_rect(pid, upper), self.window_rect(pid, lower)
        left, top = max(ux, lx), max(uy, ly)
        right, bottom = min(ux + uw, lx + lw), min(uy + uh, ly + lh)
        if left >= right or top >= bottom:
            raise AssertionError(f"the windows do not overlap: {(ux, uy, uw, uh)} and {(lx, ly, lw, lh)}")
        for answer in ANSWERS.iterdir():
            answer.unlink()
        width, height = self.screen
        self._input(f"move {(left + right) // 2} {(top + bottom) // 2} {width} {height}", "middle")
        (found,) = wait_until(lambda: list(ANSWERS.iterdir()), timeout=5, what="labwc to name the window there")
        return found.name == ("main" if upper.getRole() == pyatspi.ROLE_FRAME else "other")

    def dialog_hints(self, pid, dialog):
        self._find_active(pid)
        found = self._shown(pid, dialog)
        if found["parent"] == self._main_window(pid)["id"]:
            raise NotOffered(
                f"labwc sees the dialog as transient for the main window but never as modal: {NO_MODALITY}"
            )
        return {"transient for main": False, "modal": False}

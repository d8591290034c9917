"""What every display server module offers the window driver, and the small
accessibility helpers they share.

A module holds one class derived from `DisplayServer`: what the user does
(click, keys, close, resize, activate the window) goes through that display
server as a user's own devices and window manager would, and what only the
window manager or compositor knows (where a window is, which is above,
whether a dialog is modal) is asked of it there. What a setup cannot tell or
do raises `NotOffered` with the reason, which the tests report as a skip.
"""

import os
import time
from pathlib import Path

import pyatspi
from Xlib import XK

TIMEOUT = 20.0
# The program under test, and its main window's title, by which the window
# managers and compositors tell it from its dialogs.
PROGRAM = os.environ.get("VIDEO_CONVERTER", str(Path(__file__).parents[2] / "build" / "video-converter"))
MAIN_TITLE = "Video Converter"


def built_tool(variable, name):
    """A helper program that tests/CMakeLists.txt builds beside the program,
    or where `variable` says."""
    return os.environ.get(variable, str(Path(PROGRAM).parent / "tests" / name))


class NotOffered(Exception):
    """The display server offers no way to do or tell this; the text says why."""


def wait_until(condition, timeout=TIMEOUT, what="condition", interval=0.02, describe=None):
    """The first true value of `condition`. On a timeout, the failure names
    `what` it waited for and, where `describe` is given (a text, or a
    function that returns one then), what was seen instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            seen = describe() if callable(describe) else describe
            raise AssertionError(f"timed out waiting for {what}" + (f": {seen}" if seen else ""))
        time.sleep(interval)


def extents(accessible):
    """x, y, width and height; on X from the screen's corner, on Wayland
    (where a client does not know where its windows are) from the window's."""
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def active_windows():
    """Every window on the accessibility bus that says it is active, by its
    application: what a window that never gets the focus lost it to."""
    active = []
    for app in pyatspi.Registry.getDesktop(0):
        try:
            for window in app:
                if window is not None and window.getState().contains(pyatspi.STATE_ACTIVE):
                    active.append(f"{app.name}: {window.getRoleName()} {window.name!r}")
        except Exception:  # an application that is going away
            continue
    return active


def find_application(pid):
    """The accessible application of process `pid` once it shows a window, else None."""
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid and app.childCount:
                return app
        except Exception:  # an application that is going away
            continue
    return None


def main_frame(pid):
    """The main window of process `pid` on the accessibility bus, once it is there."""
    app = wait_until(lambda: find_application(pid), timeout=5, what="the program on the accessibility bus")
    return wait_until(
        lambda: next((w for w in app if w is not None and w.getRole() == pyatspi.ROLE_FRAME), None),
        timeout=5,
        what="the main window",
    )


def layout_grid(frame):
    """The grid that holds the main window's widgets: the child of `frame`
    with the entries (on mutter the frame holds GTK's own title bar too)."""
    return next(child for child in frame if any(c.getRole() == pyatspi.ROLE_TEXT for c in child))


def program_answered(pid):
    """A round trip to program `pid` through the accessibility bus: a question
    that its main loop answers (extents are never cached), so that it has
    dispatched what it had already been sent."""
    extents(main_frame(pid))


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


class DisplayServer:
    """One display server with its window manager or compositor.

    Every method that acts on the program or asks about it takes `pid`, the
    program's process, first, then what it acts on: `accessible`, a widget or
    window found on the accessibility bus. Windows are named by their
    accessible (the frame, or a dialog's alert). Keys go to whichever window
    has the keyboard, and take no `pid`."""

    protocol = "wayland"  # or "x11"
    pointer_events = 0  # clicks so far, so that a test can prove it used none
    # Whether the window manager keeps the keyboard with a modal message
    # while its window is clicked or activated (where it can: `modal_focus`).
    # False where it knows no modal dialogs and gives the window the
    # keyboard, GTK's grab sending every key on to the message (i3).
    keeps_modal_focus = True

    def __init__(self, setup):
        # Its entry in tests/setups.py, and the program that manages the
        # windows there, as users know it (mutter, kwin_x11, sway, ...).
        self.setup = setup
        self.window_manager = setup.program

    def start_devices(self):
        """Makes the keyboard and pointer ready before the first program starts."""

    def focus(self):
        """What the display server says has the keyboard, in words, where it
        can tell: for a failure's message."""
        return "not told by this display server"

    def wait_handled(self, pid, before_next=False):
        """Returns once the display server, its window manager or compositor,
        and then the program `pid`, have handled everything sent to them so
        far: what a check that an input did nothing, made while nothing sent
        later can show that it has landed, waits for.

        With `before_next`, it returns once what was sent so far is sure to
        be handled before anything sent next: for a check made once a later
        input is seen to land. Where the display server takes every input in
        turn and acts on it (focus, stacking, closing) before the next, that
        holds already; where the window manager is a process of its own, it
        may act on a click only after a later key has reached the program,
        and is waited for either way."""
        raise NotImplementedError

    def wait_laid_out(self, pid):
        """Returns once the program `pid` has laid its new window out at the
        size that the window manager gave it, where the display server can
        tell: a tiling window manager sizes a window as it shows it, and GTK
        allocates its widgets only some turns of its main loop later."""

    def wait_forgotten(self, pid):
        """Returns once the window manager or compositor has let go of every
        window of the program `pid`, which has ended: until then it may still
        hold the keyboard for one, and keep it from the next program's window."""

    # What the user does.
    def note_focus(self, pid):
        """Called before each key, which may move the focus to another
        window: where the server reaches a window only through what it saw
        while the window had the focus (mutter), it takes note of the windows
        of the program `pid` that have it now."""

    def click(self, pid, accessible):
        """A click with the pointer on the middle of `accessible`."""
        raise NotImplementedError

    def press_key(self, key):
        """One key pressed and released, by its X name ("Tab", "Return", "x")."""
        raise NotImplementedError

    def type_text(self, text):
        """Types `text`, one key after the other."""
        for character in text:
            self.press_key(character)

    def close(self, pid):
        """Closes the main window as its close button or Alt+F4 does."""
        raise NotImplementedError

    def press_close_keys(self):
        """Alt+F4, which the window manager takes as a close of whichever
        window has the keyboard."""
        raise NotOffered(f"{self.window_manager}: no key to close a window is known")

    def press_with(self, modifier, key):
        """`key` pressed and released while `modifier` ("Shift_L") is held."""
        raise NotOffered(f"{self.window_manager}: no way to hold a key down is known")

    def resize(self, pid, width, height):
        """Sizes the main window's content, as a drag of its edge does, and
        returns once the screen shows it so, as a user sees it before going on."""
        raise NotImplementedError

    def move_to_corner(self, pid):
        """Moves the main window to the screen's top left corner, as a user
        drags it there by its title bar, and returns once the screen shows
        it there: away from the middle of the screen, where a new window
        opens on many desktops, and a dialog that lost its parent too."""
        raise NotOffered(f"{self.window_manager}: no way to move a window is known")

    def activate(self, pid):
        """Activates the main window, as Alt+Tab or the task bar does."""
        raise NotOffered(f"{self.window_manager}: no way to activate a window is known")

    def through_the_overview(self, pid):
        """Opens the desktop's overview of all windows with the Super key
        and leaves it with Escape, as a user glances at the other windows,
        and returns once the desktop says the overview has closed."""
        raise NotOffered(f"{self.window_manager}: no overview of its windows is known")

    # What the window manager knows.
    def app_id(self, pid):
        """The main window's class on X, its application ID on Wayland."""
        raise NotImplementedError

    def window_rect(self, pid, window):
        """Where `window` is on the screen: x, y, width and height."""
        raise NotOffered(f"{self.window_manager} does not tell where windows are")

    def content_rect(self, pid, window):
        """Where the program itself draws `window`, inside any title bar and
        border that the window manager draws around it, in the coordinates of
        `extents`. Where nothing is drawn around it, its extents."""
        return extents(window)

    def stacked_above(self, pid, upper, lower):
        """Whether window `upper` is shown above window `lower`."""
        raise NotOffered(f"{self.window_manager} does not tell how windows are stacked")

    def modal_focus(self):
        """Returns where the window manager or compositor can keep the
        keyboard with a modal dialog while its window is clicked or
        activated; raises NotOffered, with the reason, where it never does,
        whatever the program tells it."""

    def dialog_hints(self, pid, dialog):
        """What the program told the window manager about `dialog`:
        {"transient for main": bool, "modal": bool}."""
        raise NotOffered(f"{self.window_manager} does not tell what a window asked for")

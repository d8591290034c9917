"""GNOME's compositor on Wayland: mutter alone, headless (tests/display/mutter.sh).

Keys and clicks go through mutter's remote desktop API on the session bus
(org.gnome.Mutter.RemoteDesktop), as a remote desktop client's do. Keys come
from one virtual keyboard kept for the whole run. mutter places a virtual
pointer only on a screen cast stream; the stream of a window, which it
records only while that window has the focus, takes positions on the
window's surface, the same positions that the accessibility bus gives on
Wayland. So each window gets a session of its own, recorded while it is
active, and mutter ends that session when the window goes.

mutter alone shares no window list (org.gnome.Shell.Introspect is
gnome-shell's), so what only such a list could tell raises NotOffered.
"""

import atexit
import time

import pyatspi
from gi.repository import Gio, GLib

from .base import DisplayServer, NotOffered, extents, keysym, top_level, wait_until

REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"
SCREEN_CAST = "org.gnome.Mutter.ScreenCast"
BUTTON_LEFT = 0x110  # BTN_LEFT of linux/input-event-codes.h
NO_WINDOW_LIST = "mutter alone shares no window list (org.gnome.Shell.Introspect is gnome-shell's)"


# Held for the whole run: mutter ends the sessions of a connection that closes.
BUS = []


def call(name, path, interface, method, args=None, reply=None):
    if not BUS:
        BUS.append(Gio.bus_get_sync(Gio.BusType.SESSION))
    result = BUS[0].call_sync(
        name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
        Gio.DBusCallFlags.NONE, 5000, None,
    )  # fmt: skip
    return result.unpack() if result is not None else None


class Session:
    """A started remote desktop session with its screen cast session, and
    the virtual keyboard and pointer that mutter gives it."""

    def __init__(self):
        (self.path,) = call(REMOTE_DESKTOP, "/org/gnome/Mutter/RemoteDesktop", REMOTE_DESKTOP, "CreateSession", None, "(o)")
        (session_id,) = call(
            REMOTE_DESKTOP, self.path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", (REMOTE_DESKTOP + ".Session", "SessionId")), "(v)",
        )  # fmt: skip
        (self.cast,) = call(
            SCREEN_CAST, "/org/gnome/Mutter/ScreenCast", SCREEN_CAST, "CreateSession",
            GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)), "(o)",
        )  # fmt: skip
        # Started before it records anything: a stream that is there at the
        # start would need PipeWire to carry its pictures, while one recorded
        # later is never started and places the pointer all the same.
        self.call("Start")

    def call(self, method, signature=None, *values):
        args = GLib.Variant(f"({signature})", values) if signature else None
        call(REMOTE_DESKTOP, self.path, REMOTE_DESKTOP + ".Session", method, args)

    def key(self, key, pressed):
        self.call("NotifyKeyboardKeysym", "ub", key, pressed)

    def record_focused_window(self):
        (stream,) = call(
            SCREEN_CAST, self.cast, SCREEN_CAST + ".Session", "RecordWindow",
            GLib.Variant("(a{sv})", ({},)), "(o)",
        )  # fmt: skip
        return stream

    def stop(self):
        try:
            self.call("Stop")
        except GLib.Error:  # already ended with its window
            pass


class Mutter(DisplayServer):
    name = "mutter"
    protocol = "wayland"
    window_manager = "mutter"

    def __init__(self):
        self.pointer_events = 0
        self.keyboard = None
        self.windows = {}  # (pid, accessible path) of a window: its session and stream

    def start_devices(self):
        """One session for the keyboard, kept for the whole run: mutter loses
        the first event through each new virtual device, and every new
        keyboard would lose one."""
        if self.keyboard is not None:
            return
        self.keyboard = Session()
        self._tap(keysym("Shift_L"))
        atexit.register(self.stop_devices)

    def stop_devices(self):
        for session, _, _ in self.windows.values():
            session.stop()
        self.keyboard.stop()

    # The pointer.
    def _recorded(self, window, pid):
        """The session and stream that place the pointer on `window`."""
        key = (pid, window.path)
        if key not in self.windows:
            try:
                wait_until(
                    lambda: window.getState().contains(pyatspi.STATE_ACTIVE),
                    timeout=5,
                    what="the window to be active",
                )
            except AssertionError:
                raise AssertionError(
                    "mutter places the pointer only on a window it has recorded while the window "
                    f"had the focus, and {window.name!r} never had it"
                ) from None
            self._record(window, pid)
        return self.windows[key]

    def _record(self, window, pid):
        session = Session()
        stream = session.record_focused_window()
        # Lost, as the first event through every new device is.
        session.call("NotifyPointerMotionAbsolute", "sdd", stream, 0.0, 0.0)
        # mutter's own effect grows a new main window from half its size for
        # a quarter of a second, whatever the desktop's animation setting;
        # until it ends, the pointer lands short of its aim.
        settled = time.monotonic() + (0.3 if window.getRole() == pyatspi.ROLE_FRAME else 0.05)
        self.windows[(pid, window.path)] = (session, stream, settled)

    def _record_active_windows(self, pid):
        """Records each window of `pid` that has the focus now, so that the
        pointer can reach it later, once another window has the focus."""
        from . import find_application

        app = find_application(pid)
        for window in app or []:
            try:
                if window is not None and (pid, window.path) not in self.windows and window.getState().contains(pyatspi.STATE_ACTIVE):
                    self._record(window, pid)
            except GLib.Error:  # a window that is going away
                continue

    def _move(self, window, pid, x, y):
        session, stream, settled = self._recorded(window, pid)
        time.sleep(max(0.0, settled - time.monotonic()))
        # Twice: while mutter is still taking in a new device, it may drop
        # one more event than the first.
        for _ in range(2):
            session.call("NotifyPointerMotionAbsolute", "sdd", stream, float(x), float(y))
            time.sleep(0.005)
        return session

    def click(self, accessible, pid):
        self._click(accessible, pid)
        self._record_active_windows(pid)

    def _click(self, accessible, pid):
        x, y, width, height = extents(accessible)
        session = self._move(top_level(accessible), pid, x + width / 2, y + height / 2)
        self.pointer_events += 1
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, True)
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, False)

    # The keyboard.
    def _tap(self, key):
        self.keyboard.key(key, True)
        self.keyboard.key(key, False)

    def press_key(self, key, pid):
        self._record_active_windows(pid)
        if len(key) == 1 and ord(key) >= 0x80:
            self._unicode(key)
        else:
            self._tap(keysym(key))

    def _unicode(self, character):
        """mutter finds keys only in the keyboard's layout (here the US one),
        so a character outside it is typed as GNOME users type any
        character: Ctrl+Shift+U, its code in hexadecimal, then space."""
        control, shift = keysym("Control_L"), keysym("Shift_L")
        self.keyboard.key(control, True)
        self.keyboard.key(shift, True)
        self._tap(keysym("U"))
        self.keyboard.key(shift, False)
        self.keyboard.key(control, False)
        for digit in f"{ord(character):x}":
            self._tap(keysym(digit))
        self._tap(keysym("space"))

    def type_text(self, text, pid):
        for character in text:
            self.press_key(character, pid)

    # The window.
    def _main_window(self, pid):
        from . import find_application

        app = wait_until(lambda: find_application(pid), timeout=5, what="the program on the accessibility bus")
        return wait_until(
            lambda: next((w for w in app if w.getRole() == pyatspi.ROLE_FRAME), None),
            timeout=5,
            what="the main window",
        )

    def close(self, pid):
        """Clicks the close button of the title bar that GTK draws on the
        window, as mutter leaves the decorations to its clients."""
        frame = self._main_window(pid)
        entries = pyatspi.findDescendant(frame, lambda a: a.getRole() == pyatspi.ROLE_TEXT)
        content = entries.parent
        buttons = pyatspi.findAllDescendants(frame, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON)
        title_bar = [button for button in buttons if button.parent.path != content.path]
        if len(title_bar) != 1:
            raise AssertionError(f"no one close button in the title bar: {[b.name for b in title_bar]}")
        self._click(title_bar[0], pid)

    def resize(self, pid, width, height):
        """Drags the window's edge (or its lower right corner), where GTK's
        border asks mutter to resize it, by as much as the content is to grow."""
        frame = self._main_window(pid)
        x, y, now_width, now_height = self.content_rect(frame, pid)
        grow_x, grow_y = width - now_width, height - now_height
        # Just outside the content, in the shadow that takes the drag.
        grip_x = x + now_width + 2 if grow_x else x + now_width // 2
        grip_y = y + now_height + 2 if grow_y else y + now_height // 2
        session = self._move(frame, pid, grip_x, grip_y)
        self.pointer_events += 1
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, True)
        # In whole pixels: mutter sizes the window from where the pointer
        # is, and a fraction of one left over would be rounded away.
        steps = 10
        for step in range(1, steps + 1):
            dx = round(grow_x * step / steps) - round(grow_x * (step - 1) / steps)
            dy = round(grow_y * step / steps) - round(grow_y * (step - 1) / steps)
            session.call("NotifyPointerMotionRelative", "dd", float(dx), float(dy))
            time.sleep(0.01)

        def grown():
            if self.content_rect(frame, pid)[2:] == (width, height):
                return True
            # mutter starts to resize once GTK has asked it to, which may be
            # after the pointer moved; it then follows the pointer's next move.
            for nudge in (-1.0, 1.0):
                session.call("NotifyPointerMotionRelative", "dd", nudge, nudge)
            return False

        try:
            wait_until(grown, timeout=5, interval=0.1, what="the window to follow its edge")
        finally:
            session.call("NotifyPointerButton", "ib", BUTTON_LEFT, False)

    def modal_focus(self):
        """mutter hands the focus that its window is given to a modal dialog."""

    def activate(self, pid):
        """Alt+Tab, which mutter alone handles by activating the window that
        had the focus before the one that has it."""
        if self._main_window(pid).getState().contains(pyatspi.STATE_ACTIVE):
            return
        alt = keysym("Alt_L")
        self.keyboard.key(alt, True)
        self._tap(keysym("Tab"))
        self.keyboard.key(alt, False)

    def content_rect(self, window, pid):
        """mutter leaves the decorations to its clients, so GTK draws the
        title bar inside the window, and the window's surface, which its
        extents cover, holds a shadow around both. The title bar spans the
        content's width at its top; the shadow is as wide left and right,
        and is only moved down, so it is as much deeper below as it is
        shallower above."""
        _, _, surface_width, surface_height = extents(window)
        title_bar = min((extents(child) for child in window), key=lambda box: box[1])
        left, top, width, bar_height = title_bar
        side = surface_width - left - width
        if side != left:
            raise AssertionError(f"a shadow of {left} on the left and {side} on the right of {title_bar}")
        bottom = surface_height - (2 * side - top)
        return left, top + bar_height, width, bottom - top - bar_height

    # What the compositor knows.
    def app_id(self, pid):
        raise NotOffered(f"{NO_WINDOW_LIST}, and with it the application ID")

    def window_rect(self, window, pid):
        raise NotOffered(f"{NO_WINDOW_LIST}; the accessibility bus tells positions within each window only")

    def stacked_above(self, upper, lower, pid):
        raise NotOffered(f"{NO_WINDOW_LIST}, and with it the stacking order")

    def dialog_hints(self, dialog, pid):
        raise NotOffered(f"{NO_WINDOW_LIST}: no client learns a window's parent or modality from mutter")

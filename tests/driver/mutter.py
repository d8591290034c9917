"""GNOME's compositor on Wayland: mutter alone, headless (tests/display/mutter.sh).

Keys and clicks go through mutter's remote desktop API on the session bus
(org.gnome.Mutter.RemoteDesktop, through `remote_desktop`), as a remote
desktop client's do. Keys come from one virtual keyboard kept for the whole
run. mutter places a virtual pointer only on a screen cast stream; the
stream of a window, which it records only while that window has the focus,
takes positions on the window's surface, the same positions that the
accessibility bus gives on Wayland. So each window gets a session of its
own, recorded while it has the focus (`note_focus`).

mutter alone shares no window list (org.gnome.Shell.Introspect is
gnome-shell's). Where a window is and which one is above are read from what
the screen shows: the picture of the window that has the focus, from a
screen cast of that window, found in a picture of the monitor. What only a
window list could tell (the application ID, a dialog's parent and
modality) raises NotOffered.
"""

import atexit
import time

import pyatspi
from gi.repository import GLib

from .base import (
    DisplayServer,
    NotOffered,
    extents,
    find_application,
    main_frame,
    program_answered,
    top_level,
    wait_until,
)
from .remote_desktop import Session, call, focused_window, keyboard, screen

BUTTON_LEFT = 0x110  # BTN_LEFT of linux/input-event-codes.h
NO_WINDOW_LIST = "mutter alone shares no window list (org.gnome.Shell.Introspect is gnome-shell's)"

# The time given mutter and the program to handle a click, key or
# activation before a check of what did not happen, where nothing sent later
# can show that it has landed (see `Mutter.wait_handled`).
HANDLED_S = 0.5


def title_bar(window):
    """The extents of the title bar that GTK draws on `window`: its topmost part."""
    return min((extents(child) for child in window), key=lambda box: box[1])


def find(window_rows, screen_rows, box):
    """Where on the screen the part `box` of a window's picture shows
    (the left and top of the window's picture there), from the rows of
    `box` that show whole and nowhere else; None if none does."""
    left, top, width, height = box
    found = {}
    for row in range(top, top + height, 4):
        part = window_rows[row][left * 4 : (left + width) * 4]
        if len(set(part[i : i + 4] for i in range(0, len(part), 4))) < 3:
            continue  # too plain to place
        matches = [
            (x // 4 - left, y - row)
            for y, line in enumerate(screen_rows)
            for x in [line.find(part)]
            if x >= 0 and x % 4 == 0 and line.find(part, x + 1) < 0
        ]
        if len(matches) == 1:
            found[matches[0]] = found.get(matches[0], 0) + 1
            if found[matches[0]] == 3:
                break
    return max(found, key=found.get) if found else None


class Mutter(DisplayServer):
    protocol = "wayland"

    def __init__(self, setup):
        super().__init__(setup)
        self.pointer_events = 0
        self.keyboard = None
        self.windows = {}  # (pid, accessible path) of a window: its session and stream
        self.places = {}  # (pid, accessible path) of a window: its surface's corner on the screen

    def wait_handled(self, pid, before_next=False):
        """mutter takes the events of every remote desktop device in the
        order sent, and acts on each (the focus a click moves, the window
        that Alt+F4 closes) as it takes it, before the next; it sends the
        program what follows in that order too. So an input seen to land
        shows every one sent before it handled, and `before_next` needs no
        wait.

        Without a later input, no round trip shows it: mutter answers each
        call once it has passed the event to its input thread, which hands
        it to the main loop later, and nothing that mutter answers on the
        bus is taken in turn after that. The keyboard's staying with a
        message while its window is clicked, activated or closed is such a
        check, as every key that would show it landing in the message
        closes the message; so this waits a time (HANDLED_S), then for the
        program's answer on the accessibility bus."""
        if before_next:
            return
        time.sleep(HANDLED_S)
        program_answered(pid)

    def start_devices(self):
        """One keyboard for the whole run: each new one loses its first
        event (see `remote_desktop.keyboard`)."""
        if self.keyboard is not None:
            return
        self.keyboard = keyboard()
        atexit.register(self.stop_devices)

    def stop_devices(self):
        for session, _, _ in self.windows.values():
            session.stop()
        self.keyboard.stop()

    # The pointer.
    def _recorded(self, pid, window):
        """The session and stream that place the pointer on `window`."""
        key = (pid, window.path)
        if key not in self.windows:
            wait_until(
                lambda: window.getState().contains(pyatspi.STATE_ACTIVE),
                timeout=5,
                what="the window to be active",
                describe="mutter places the pointer only on a window it has recorded while the window "
                f"had the focus, and {window.name!r} never had it",
            )
            self._record(pid, window)
        return self.windows[key]

    def _record(self, pid, window):
        session = Session()
        stream = session.record_focused_window()
        # Lost, as the first event through every new device is.
        session.call("NotifyPointerMotionAbsolute", "sdd", stream, 0.0, 0.0)
        main = window.getRole() == pyatspi.ROLE_FRAME
        settled = time.monotonic() + 0.05
        self.windows[(pid, window.path)] = (session, stream, settled)
        if main:
            # mutter's own effect grows a new main window from half its size
            # and fades it in for a quarter of a second, whatever the
            # desktop's animation setting; until it ends, the pointer lands
            # short of its aim and the window's pictures are pale.
            time.sleep(0.3)
            # Where it is, for when a dialog has taken the focus.
            self._place(pid, window)

    def note_focus(self, pid):
        """Records each window of `pid` that has the focus now, so that the
        pointer can reach it later, once another window has the focus."""
        app = find_application(pid)
        for window in app or []:
            try:
                if window is None or (pid, window.path) in self.windows:
                    continue
                if window.getState().contains(pyatspi.STATE_ACTIVE):
                    self._record(pid, window)
            except GLib.Error:  # a window that is going away
                continue

    def _move(self, pid, window, x, y):
        try:
            return self._send_motion(pid, window, x, y)
        except GLib.Error:
            # A window hidden and shown again (each message keeps its dialog)
            # keeps its accessible, but is a new window to mutter, which
            # ended what it recorded of the old one as it went: mutter 43
            # the session, 48 its stream.
            session, _, _ = self.windows.pop((pid, window.path))
            session.stop()
            return self._send_motion(pid, window, x, y)

    def _send_motion(self, pid, window, x, y):
        session, stream, settled = self._recorded(pid, window)
        time.sleep(max(0.0, settled - time.monotonic()))
        # Twice: while mutter is still taking in a new device, it may drop
        # one more event than the first.
        for _ in range(2):
            session.call("NotifyPointerMotionAbsolute", "sdd", stream, float(x), float(y))
            time.sleep(0.005)
        return session

    def click(self, pid, accessible):
        self._click(pid, accessible)
        self.note_focus(pid)

    def _click(self, pid, accessible):
        x, y, width, height = extents(accessible)
        session = self._move(pid, top_level(accessible), x + width / 2, y + height / 2)
        self.pointer_events += 1
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, True)
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, False)

    # The keyboard.
    def press_key(self, key):
        if len(key) == 1 and ord(key) >= 0x80:
            self._unicode(key)
        else:
            self.keyboard.tap(key)

    def _unicode(self, character):
        """mutter finds keys only in the keyboard's layout (here the US one),
        so a character outside it is typed as GNOME users type any
        character: Ctrl+Shift+U, its code in hexadecimal, then space."""
        self.keyboard.tap("Control_L", "Shift_L", "U")
        for digit in f"{ord(character):x}":
            self.keyboard.tap(digit)
        self.keyboard.tap("space")

    # The window.
    def close(self, pid):
        """Clicks the close button of the title bar that GTK draws on the
        window, as mutter leaves the decorations to its clients."""
        frame = main_frame(pid)
        entries = pyatspi.findDescendant(frame, lambda a: a.getRole() == pyatspi.ROLE_TEXT)
        content = entries.parent
        buttons = pyatspi.findAllDescendants(frame, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON)
        in_title_bar = [button for button in buttons if button.parent.path != content.path]
        if len(in_title_bar) != 1:
            raise AssertionError(f"no one close button in the title bar: {[b.name for b in in_title_bar]}")
        self._click(pid, in_title_bar[0])

    def resize(self, pid, width, height):
        """Drags the window's edge (or its lower right corner), where GTK's
        border asks mutter to resize it, by as much as the content is to grow."""
        frame = main_frame(pid)
        # GNOME Shell may leave a drag untaken, the window not following it
        # at all: GNOME Shell 48 (Debian 13) leaves about every other first
        # drag so, even on two idle processors, where the window follows a
        # drag that is taken within a tenth of a second. A user lets go and
        # drags again, from where the edge is then.
        tries = 5
        for tried in range(1, tries + 1):
            x, y, now_width, now_height = self.content_rect(pid, frame)
            grow_x, grow_y = width - now_width, height - now_height
            self._make_room(pid, frame, grow_x, grow_y)
            # Just outside the content, in the shadow that takes the drag.
            grip_x = x + now_width + 2 if grow_x else x + now_width // 2
            grip_y = y + now_height + 2 if grow_y else y + now_height // 2
            session = self._move(pid, frame, grip_x, grip_y)
            self.pointer_events += 1
            session.call("NotifyPointerButton", "ib", BUTTON_LEFT, True)
            self._drag(session, grow_x, grow_y)

            def grown(session=session):
                if self.content_rect(pid, frame)[2:] == (width, height):
                    return True
                # mutter starts to resize once GTK has asked it to, which may
                # be after the pointer moved; it then follows the pointer's
                # next move.
                for nudge in (-1.0, 1.0):
                    session.call("NotifyPointerMotionRelative", "dd", nudge, nudge)
                return False

            try:
                wait_until(grown, timeout=3, interval=0.1, what=f"the window to follow its edge (drag {tried} of {tries})")
                break
            except AssertionError:
                if tried == tries:
                    raise
            finally:
                session.call("NotifyPointerButton", "ib", BUTTON_LEFT, False)
        # GTK lays the window out at its new size, and tells the accessibility
        # bus so, before mutter shows it at that size; until then mutter sends
        # the pointer's events to the window as it was, and a click aimed at
        # the new layout can land outside it. The window's picture is clear
        # around what GTK draws, so its new lower right corner shows once
        # mutter has it.
        left, top, outline_width, outline_height = self._outline(pid, frame)

        def shown():
            row = focused_window()[top + outline_height - 3]
            return row[(left + outline_width - 3) * 4 :][:3] != bytes(3)

        wait_until(shown, interval=0.05, what="mutter to show the window at its new size")

    @staticmethod
    def _drag(session, dx, dy):
        """Moves the pointer by dx, dy in steps, as a hand does, in whole
        pixels: mutter sizes or moves the window from where the pointer is,
        and a fraction of one left over would be rounded away."""
        steps = 10
        for step in range(1, steps + 1):
            step_x = round(dx * step / steps) - round(dx * (step - 1) / steps)
            step_y = round(dy * step / steps) - round(dy * (step - 1) / steps)
            session.call("NotifyPointerMotionRelative", "dd", float(step_x), float(step_y))
            time.sleep(0.01)

    def _make_room(self, pid, frame, grow_x, grow_y):
        """mutter keeps a window that is being resized on its monitor, and
        places a new window where it likes (mutter 48 in the middle of the
        monitor): a window that would grow past the monitor's edge is first
        dragged by its title bar to the monitor's corner, as a user would."""
        self._recorded(pid, frame)
        _, _, surface_width, surface_height = extents(frame)

        def room(corner):
            x, y = corner
            screen_width, screen_height = self.screen_size
            return x + surface_width + grow_x <= screen_width and y + surface_height + grow_y <= screen_height

        if not room(self._place(pid, frame)):
            self._drag_to_corner(pid, frame, room, "no room")

    def move_to_corner(self, pid):
        """Drags the window by its title bar to the monitor's top left
        corner, and waits until the screen shows it in the monitor's top
        left quarter."""
        frame = main_frame(pid)
        self._recorded(pid, frame)
        _, _, surface_width, surface_height = extents(frame)

        def in_the_corner(corner):
            x, y = corner
            screen_width, screen_height = self.screen_size
            return x + surface_width <= screen_width // 2 and y + surface_height <= screen_height // 2

        if not in_the_corner(self._place(pid, frame)):
            self._drag_to_corner(pid, frame, in_the_corner, "not in the corner")

    def _drag_to_corner(self, pid, frame, there, not_there):
        """Drags `frame` by its title bar toward the monitor's top left
        corner until `there`, given the corner of its surface, is true."""
        corner_x, corner_y = self._place(pid, frame)
        left, top, width, bar_height = title_bar(frame)
        session = self._move(pid, frame, left + width / 2, top + bar_height / 2)
        self.pointer_events += 1
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, True)
        self._drag(session, -corner_x, -corner_y)
        # As with a resize, mutter follows the pointer only from the move
        # after it has taken the drag that GTK asked for.
        for _ in range(5):
            time.sleep(0.05)
            for nudge in (-1.0, 1.0):
                session.call("NotifyPointerMotionRelative", "dd", nudge, nudge)
        session.call("NotifyPointerButton", "ib", BUTTON_LEFT, False)
        seen = []

        def moved():
            seen[:] = [self._place(pid, frame)]
            return there(seen[0])

        wait_until(
            moved,
            timeout=5,
            interval=0.1,
            what="the window to move",
            describe=lambda: f"dragged from {(corner_x, corner_y)}, the window is at {seen[0]}: {not_there}",
        )

    def modal_focus(self):
        """mutter hands the focus that its window is given to a modal dialog."""

    def press_close_keys(self):
        """Alt+F4, mutter's own key to close the window that has the focus."""
        self.keyboard.tap("Alt_L", "F4")

    def press_with(self, modifier, key):
        self.keyboard.tap(modifier, key)

    def activate(self, pid):
        """Alt+Tab, which mutter alone handles by activating the window that
        had the focus before the one that has it."""
        if main_frame(pid).getState().contains(pyatspi.STATE_ACTIVE):
            return
        self.keyboard.tap("Alt_L", "Tab")

    def content_rect(self, pid, window):
        """mutter leaves the decorations to its clients, so GTK draws the
        title bar inside the window, and the window's surface, which its
        extents cover, holds a shadow around both. The title bar spans the
        content's width at its top; the shadow is as wide left and right,
        and is only moved down, so it is as much deeper below as it is
        shallower above."""
        seen = []

        def measured():
            # While the window is being resized, the surface and the title
            # bar can show different sizes for a moment.
            _, _, surface_width, surface_height = extents(window)
            left, top, width, bar_height = title_bar(window)
            seen[:] = [(surface_width, surface_height), (left, top, width, bar_height)]
            if surface_width - left - width != left:
                return None
            bottom = surface_height - (2 * left - top)
            return left, top + bar_height, width, bottom - top - bar_height

        return wait_until(
            measured,
            timeout=5,
            what="the window's shadow",
            describe=lambda: f"no even shadow around the title bar: surface and title bar {seen}",
        )

    # What the compositor knows.
    def app_id(self, pid):
        raise NotOffered(f"{NO_WINDOW_LIST}, and with it the application ID")

    def _outline(self, pid, window):
        """The window's title bar and content, on its surface."""
        top = title_bar(window)[1]
        x, y, width, height = self.content_rect(pid, window)
        return x, top, width, y + height - top

    def _place(self, pid, window):
        """Where the corner of the window's surface is on the screen: its
        picture found on the screen's while it has the focus (mutter records
        only that window), else where it was found then. Only `_drag_to_corner`
        moves a window, and finds it again; a drag of its right or lower
        edge keeps the corner."""
        key = (pid, window.path)
        if window.getState().contains(pyatspi.STATE_ACTIVE):
            picture = focused_window()
            shown = screen()
            self.screen_size = len(shown[0]) // 4, len(shown)
            corner = find(picture, shown, self._outline(pid, window))
            if corner is None:
                raise AssertionError(f"{window.name!r} is nowhere on the screen")
            self.places[key] = corner
        if key not in self.places:
            raise NotOffered("mutter records only the window that has the focus, and this one has not had it")
        return self.places[key]

    def window_rect(self, pid, window):
        """Where mutter shows the window's title bar and content."""
        corner_x, corner_y = self._place(pid, window)
        x, y, width, height = self._outline(pid, window)
        return corner_x + x, corner_y + y, width, height

    def stacked_above(self, pid, upper, lower):
        """Whether the screen shows the window that has the focus, where
        the two overlap (the other one's picture is not to be had)."""
        rects = {window.path: self.window_rect(pid, window) for window in (upper, lower)}
        (ux, uy, uw, uh), (lx, ly, lw, lh) = rects[upper.path], rects[lower.path]
        left, top = max(ux, lx), max(uy, ly)
        right, bottom = min(ux + uw, lx + lw), min(uy + uh, ly + lh)
        if left >= right or top >= bottom:
            raise NotOffered("the windows do not overlap, so the screen shows no order")
        focused = next((w for w in (upper, lower) if w.getState().contains(pyatspi.STATE_ACTIVE)), None)
        if focused is None:
            raise NotOffered("mutter records only the window that has the focus, and neither has it")
        picture = focused_window()
        shown = screen()
        corner_x, corner_y = self.places[(pid, focused.path)]
        showing = sum(
            picture[row - corner_y][(left - corner_x) * 4 : (right - corner_x) * 4] == shown[row][left * 4 : right * 4]
            for row in range(top, bottom)
        )
        # The rows of the overlap that show the focused window, whole.
        return (showing > (bottom - top) // 2) == (focused.path == upper.path)

    def dialog_hints(self, pid, dialog):
        raise NotOffered(f"{NO_WINDOW_LIST}: no client learns a window's parent or modality from mutter")


def scale_monitor(scale):
    """Gives mutter's one monitor `scale` through its display configuration
    API (org.gnome.Mutter.DisplayConfig), as GNOME's Settings does for a
    HiDPI screen, and waits until mutter has it. A fractional scale needs
    mutter's logical layout (its experimental scale-monitor-framebuffer),
    which tests/display/mutter.sh turns on before mutter starts."""
    name, path = "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig"

    def state():
        return call(name, path, name, "GetCurrentState", None, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")

    serial, monitors, _, _ = state()
    if len(monitors) != 1:
        raise AssertionError(f"mutter has {len(monitors)} monitors, not the one virtual monitor it was started with")
    (connector, *_), modes, _ = monitors[0]
    mode_id, width, height, _, _, scales, _ = next(mode for mode in modes if mode[6].get("is-current"))
    if not any(abs(offered - scale) < 0.01 for offered in scales):
        raise AssertionError(f"mutter offers scales {scales} for its {width}x{height} monitor, not {scale}")
    # The nearest that mutter offers: a fractional scale is one at which the
    # monitor's width and height are whole logical pixels.
    offered = min(scales, key=lambda s: abs(s - scale))
    logical = [(0, 0, offered, 0, True, [(connector, mode_id, {})])]
    call(name, path, name, "ApplyMonitorsConfig", GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {})))
    wait_until(
        lambda: [monitor[2] for monitor in state()[2]] == [offered],
        what=f"mutter's monitor at scale {scale}",
        describe=lambda: f"its logical monitors: {state()[2]}",
    )

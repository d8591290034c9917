"""A virtual X server under a real window manager, any of the X setups of
tests/setups.py. Clicks go through the X server's test extension and keys through
the accessibility registry, which uses the same extension, as a user's own
devices would; what the window manager knows is read from the properties it
keeps on the root window and on each client window, and from the frames it
puts around them. A message opens over its window, under mutter and
Budgie's budgie-wm (built on mutter's library) attached below the window's
title bar (as gnome-shell has it), under the others centred on it, moved in
from the screen's edge where it would not fit; nothing that the desktop
group asks is skipped on X. What i3 does otherwise is in tests/driver/i3.py.

At a scale (GDK_SCALE, as GNOME sets for a HiDPI screen), GTK 3 draws each
window that many times as large, but tells the accessibility bus its
positions and sizes unscaled: the X server's pixels are divided by the scale
(in whole numbers, as GTK divides) where they are compared with the bus's, and
the bus's multiplied where the pointer goes or a size is asked for."""

import itertools
import os
import select
import threading
import time

import pyatspi
from Xlib import X, display, error, protocol
from Xlib.ext import xtest

import setups

from .base import (
    MAIN_TITLE,
    DisplayServer,
    extents,
    keysym,
    layout_grid,
    main_frame,
    program_answered,
    top_level,
    wait_until,
)

# A window that goes away while it is read raises one of these.
GONE = (error.BadWindow, error.BadDrawable, error.BadMatch)

# mutter 48 (whose frames another process draws, mutter-x11-frames) at times
# drops the first press on a window it has only just shown or resized,
# although the window has the focus and the pointer is over it, the more so
# on a loaded machine; mutter 43 does not. A click waits until the window's
# frame has stayed as it is this long.
NEW_WINDOW_S = 0.2
FRAMES_HELPER = "/usr/libexec/mutter-x11-frames"

# The scale that the tests gave the program, as GTK reads it.
SCALE = int(os.environ.get("GDK_SCALE") or 1)

def frame_on_bus(rect):
    """A window manager's frame, in the X server's pixels, as GTK tells it on
    the accessibility bus: the unscaled rectangle that covers it (the frame
    can be an odd number of pixels high)."""
    x, y, width, height = rect
    left, top = x // SCALE, y // SCALE
    return left, top, -(-(x + width) // SCALE) - left, -(-(y + height) // SCALE) - top


def client_on_bus(rect):
    """The program's own window, in the X server's pixels, as GTK tells it:
    its corner divided by the scale as GTK divides it, and its size, which
    GTK keeps a multiple of the scale."""
    return tuple(value // SCALE for value in rect)


class X11(DisplayServer):
    protocol = "x11"

    def __init__(self, setup):
        super().__init__(setup)
        # Found missing here, the first group to run fails at once, before
        # any test.
        missing = list(setup.problems())
        if missing:
            raise RuntimeError("; ".join(missing))
        self.frames = None
        self.round_trips = None
        self.unanswered = None

    def start_devices(self):
        # The window manager's answer, once before the first program starts,
        # on a connection of its own: an entry that names an answer the
        # window manager never gives fails every test of every group (after
        # the first, without the wait), not only the tests that wait for it.
        if self.unanswered:
            raise AssertionError(self.unanswered)
        if self.unanswered is None:
            probe = RoundTrips(self.setup)
            try:
                probe.ask_window_manager()
            except AssertionError as failure:
                self.unanswered = str(failure)
                raise
            finally:
                probe.xdisplay.close()
            self.unanswered = ""
        # Only where that helper draws the frames: elsewhere the wait would cost
        # the long run a third of its time for nothing.
        if self.frames is None and self.window_manager in ("mutter", "gnome-shell") and os.path.exists(FRAMES_HELPER):
            self.frames = FrameChanges()

    def wait_handled(self, pid, before_next=False):
        """The window manager answers, on a connection of the driver's own,
        a question that it takes after what reached it before: the driver's
        requests and the registry's keys have each been synced with the X
        server before they returned, and XTest's events are delivered as the
        server takes them. Then the program answers a ping (_NET_WM_PING),
        which GTK takes in only once it has dispatched every X event queued
        before it, and a question on the accessibility bus. The same with
        `before_next`: the window manager, a client of its own, acts on a
        click once the X server has handed it over, and a key sent after
        the click can reach the program first; it would close a message
        before the click that it had to ignore arrived."""
        self._pointer_delivered()
        if self.round_trips is None:
            self.round_trips = RoundTrips(self.setup)
        self.round_trips.ask_window_manager()
        self.round_trips.ask_program(pid)
        program_answered(pid)

    @staticmethod
    def _pointer_delivered():
        """Returns once the X server has delivered every pointer event sent so
        far. A window manager that takes a click on a window without the
        keyboard (to give it the keyboard) holds the pointer frozen until it
        lets the click go on to the program, which mutter, busy, does only
        some frames later; a move of the pointer queued behind the click
        shows only then."""
        with XConnection() as xdisplay:
            root = xdisplay.screen().root
            start = root.query_pointer()
            step = -1 if start.root_x > 0 else 1
            for x in (start.root_x + step, start.root_x):
                xtest.fake_input(xdisplay, X.MotionNotify, x=x, y=start.root_y)
                xdisplay.sync()
                wait_until(
                    lambda: root.query_pointer().root_x == x,
                    what="the X server to deliver the pointer's events, frozen while the window manager holds a click",
                )

    def wait_laid_out(self, pid):
        with XConnection() as xdisplay:
            self._wait_laid_out(xdisplay, pid, main_window(xdisplay, pid), lambda client, frame: True, "the new window")

    def wait_forgotten(self, pid):
        """The X server destroys the windows of a client that has gone, and
        the window manager then takes them off its list (_NET_CLIENT_LIST); a
        listed window that no longer exists is one that it has yet to."""
        with XConnection() as xdisplay:
            wait_until(
                lambda: not list(listed_windows(xdisplay, pid)),
                what=f"{self.window_manager} to let go of the windows of a program that ended",
            )

    def click(self, pid, accessible):
        """A click on the middle of `accessible`, or on the visible part
        nearest to it when another window covers the middle, once its window
        is shown where the window manager put it, and not only just."""
        self.start_devices()
        with XConnection() as xdisplay:
            x, y, frame = wait_until(
                lambda: self._visible_point(xdisplay, pid, accessible),
                timeout=5,
                what="the widget to show on the screen",
                describe=lambda: f"the bus has its window at {extents(top_level(accessible))}, "
                f"{window_manager_name(xdisplay)} the program's frames at {self._frames(xdisplay, pid)}",
            )
            if self.frames:
                self.frames.wait_shown(frame, NEW_WINDOW_S)
            self.pointer_events += 1
            xtest.fake_input(xdisplay, X.MotionNotify, x=x, y=y)
            xtest.fake_input(xdisplay, X.ButtonPress, 1)
            xtest.fake_input(xdisplay, X.ButtonRelease, 1)

    def press_key(self, key):
        pyatspi.Registry.generateKeyboardEvent(keysym(key), None, pyatspi.KEY_SYM)

    def press_with(self, modifier, key):
        """By key code, not by symbol: the registry holds a key down only
        as a code."""
        with XConnection() as xdisplay:
            held, code = (xdisplay.keysym_to_keycode(keysym(name)) for name in (modifier, key))
        pyatspi.Registry.generateKeyboardEvent(held, None, pyatspi.KEY_PRESS)
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_PRESSRELEASE)
        pyatspi.Registry.generateKeyboardEvent(held, None, pyatspi.KEY_RELEASE)

    def close(self, pid):
        """Asks the window manager to close the window, as its close button
        does (_NET_CLOSE_WINDOW); it then sends the window WM_DELETE_WINDOW."""
        with XConnection() as xdisplay:
            window = main_window(xdisplay, pid)
            send_to_root(xdisplay, window, "_NET_CLOSE_WINDOW", [X.CurrentTime, 2, 0, 0, 0])

    def focus(self):
        with XConnection() as xdisplay:
            root = xdisplay.screen().root
            active = root.get_full_property(xdisplay.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
            held = xdisplay.get_input_focus().focus
            named = held.get_wm_name() if hasattr(held, "get_wm_name") else None
            return (
                f"_NET_ACTIVE_WINDOW {[hex(w) for w in active.value] if active else None}, "
                f"X input focus {held if isinstance(held, int) else hex(held.id)} {named!r}"
            )

    def press_close_keys(self):
        with XConnection() as xdisplay:
            alt, f4 = (xdisplay.keysym_to_keycode(keysym(key)) for key in ("Alt_L", "F4"))
            for kind, code in ((X.KeyPress, alt), (X.KeyPress, f4), (X.KeyRelease, f4), (X.KeyRelease, alt)):
                xtest.fake_input(xdisplay, kind, code)

    def resize(self, pid, width, height):
        """Has the window manager size the window, as it does while the user
        drags an edge (_NET_MOVERESIZE_WINDOW from a pager: xfwm4 ignores a
        client's own request once the window is shown), and waits until GTK
        has laid the window out at that size. The window goes to the
        screen's corner first, as a user drags it there to make room: mutter
        48 and KWin 6 open it in the middle of the screen, and would move a
        window that grows past the edge back on the screen after the resize,
        under a click already aimed."""
        with XConnection() as xdisplay:
            window = main_window(xdisplay, pid)
            self._to_corner(xdisplay, window)
            xdisplay.sync()
            sized = 1 << 10 | 1 << 11 | FROM_PAGER
            send_to_root(xdisplay, window, "_NET_MOVERESIZE_WINDOW", [sized, 0, 0, width * SCALE, height * SCALE])
            self._wait_laid_out(
                xdisplay,
                pid,
                window,
                lambda client, frame: client[2:] == (width * SCALE, height * SCALE),
                f"the window at its new size, {width}x{height}",
            )

    def move_to_corner(self, pid):
        """Has the window manager move the window to the top left corner of
        the screen's work area, as a user drags it there by its title bar
        (_NET_MOVERESIZE_WINDOW from a pager), and waits until the window is
        there and GTK has laid it out there."""
        with XConnection() as xdisplay:
            window = main_window(xdisplay, pid)
            self._to_corner(xdisplay, window)
            self._wait_laid_out(
                xdisplay, pid, window, lambda client, frame: frame[:2] == work_area_corner(xdisplay),
                "the window in the screen's corner",
            )

    def _to_corner(self, xdisplay, window):
        """Has the window manager put the window's frame in the work area's top left corner."""
        to_corner(xdisplay, window)

    def _wait_laid_out(self, xdisplay, pid, window, placed, what):
        """Waits until `placed(client, frame)` holds of the window's
        rectangles on the X server, the accessibility bus tells its frame
        there, and GTK has laid the window out at its size. The bus's
        extents of a window are what GTK asks the X server at each query;
        GTK allocates its widgets only at a later turn of its main loop,
        after it has taken the ConfigureNotify, and until then a click is
        aimed where the widgets were and a message opens centred on the
        size laid out last. The grid's extents are its allocation, GTK's
        own, read in the program's main loop at each look: the window's
        border keeps it as far from the right and bottom edges as from the
        left and top only once GTK has laid it out at the window's size."""
        frame = main_frame(pid)
        grid = layout_grid(frame)
        seen = {}

        def laid_out():
            seen["client"], seen["frame"] = client_rect(xdisplay, window), self.frame_rect(xdisplay, window)
            seen["frame on the bus"], seen["grid"] = extents(frame), extents(grid)
            x, y, width, height = client_on_bus(seen["client"])
            grid_x, grid_y, grid_width, grid_height = seen["grid"]
            return (
                placed(seen["client"], seen["frame"])
                and frame_on_bus(seen["frame"]) == seen["frame on the bus"]
                and x + width - (grid_x + grid_width) == grid_x - x
                and y + height - (grid_y + grid_height) == grid_y - y
            )

        wait_until(
            laid_out,
            timeout=5,
            what=f"{what}, laid out by GTK",
            describe=lambda: ", ".join(f"{name} {rect}" for name, rect in seen.items()),
        )

    def activate(self, pid):
        """Asks for the main window as a task bar does (_NET_ACTIVE_WINDOW,
        from a pager)."""
        with XConnection() as xdisplay:
            window = main_window(xdisplay, pid)
            send_to_root(xdisplay, window, "_NET_ACTIVE_WINDOW", [2, X.CurrentTime, 0, 0, 0])

    def app_id(self, pid):
        """The window's class name, by which desktops match it to its entry."""
        with XConnection() as xdisplay:
            instance, _ = main_window(xdisplay, pid).get_wm_class()
        return instance

    def window_rect(self, pid, window):
        """The window with the frame that the window manager draws around it,
        in the X server's pixels."""
        with XConnection() as xdisplay:
            return self.frame_rect(xdisplay, self._client_of(xdisplay, pid, window))

    def content_rect(self, pid, window):
        """The client window alone, inside the window manager's frame."""
        with XConnection() as xdisplay:
            return client_on_bus(client_rect(xdisplay, self._client_of(xdisplay, pid, window)))

    def stacked_above(self, pid, upper, lower):
        with XConnection() as xdisplay:
            order = [w.id for w in client_windows(xdisplay, pid)]
            above, below = (self._client_of(xdisplay, pid, window).id for window in (upper, lower))
            return order.index(above) > order.index(below)

    def dialog_hints(self, pid, dialog):
        with XConnection() as xdisplay:
            window = self._client_of(xdisplay, pid, dialog)
            parent = window.get_full_property(xdisplay.intern_atom("WM_TRANSIENT_FOR"), X.AnyPropertyType)
            state = window.get_full_property(xdisplay.intern_atom("_NET_WM_STATE"), X.AnyPropertyType)
            return {
                "transient for main": bool(parent) and parent.value[0] == main_window(xdisplay, pid).id,
                "modal": xdisplay.intern_atom("_NET_WM_STATE_MODAL") in (state.value if state else []),
            }

    def frame_rect(self, xdisplay, window):
        """x, y, width and height of `window` with the title bar and borders
        that the window manager says it draws around it (_NET_FRAME_EXTENTS),
        without any invisible edge for resizing: what GTK reports as a
        top-level window's extents. A window manager that keeps no such
        property on its windows gets GTK's other measure, the window's
        ancestor below the root, from a driver of its own (tests/driver/i3.py)."""
        x, y, width, height = client_rect(xdisplay, window)
        drawn = window.get_full_property(xdisplay.intern_atom("_NET_FRAME_EXTENTS"), X.AnyPropertyType)
        if not drawn:
            raise AssertionError(
                f"{window_manager_name(xdisplay)} keeps no _NET_FRAME_EXTENTS on the program's window "
                f"{window.get_wm_name()!r}, from which the X driver tells where its frame is: give the setup "
                f"{self.setup.name} a driver of its own (driver= in tests/setups.py) whose frame_rect measures "
                "the frame as GTK then does, as tests/driver/i3.py does"
            )
        left, right, top, bottom = drawn.value
        return x - left, y - top, width + left + right, height + top + bottom

    def _client_of(self, xdisplay, pid, accessible):
        """The client window that shows the top-level window of `accessible`:
        the one whose frame is where the accessibility bus says that window is."""
        return find_client(
            xdisplay,
            pid,
            lambda window: frame_on_bus(self.frame_rect(xdisplay, window)) == extents(top_level(accessible)),
            "the window on the screen",
            lambda: f"{window_manager_name(xdisplay)} shows no window of the program at "
            f"{extents(top_level(accessible))}, but at {self._frames(xdisplay, pid)}",
        )

    def _frames(self, xdisplay, pid):
        """Where the program's shown windows are, as the bus would tell them: for a failure's message."""
        frames = []
        for window in client_windows(xdisplay, pid):
            try:
                frames.append(frame_on_bus(self.frame_rect(xdisplay, window)))
            except GONE:
                continue
        return frames

    def _visible_point(self, xdisplay, pid, accessible):
        """The point of `accessible` nearest its middle that no other window
        covers, once its window is where the accessibility bus says; else None."""
        wanted = extents(top_level(accessible))
        root = xdisplay.screen().root
        for window in client_windows(xdisplay, pid):
            try:
                if frame_on_bus(self.frame_rect(xdisplay, window)) != wanted:
                    continue
                frame = outermost(xdisplay, window)
            except GONE:
                continue
            x, y, width, height = (value * SCALE for value in extents(accessible))
            points = [(x + width * i // 8, y + height * j // 8) for i in range(1, 8) for j in range(1, 8)]
            points.sort(key=lambda p: abs(p[0] - x - width // 2) + abs(p[1] - y - height // 2))
            for px, py in points:
                below = root.translate_coords(root, px, py).child
                if below and below.id == frame.id:
                    return px, py, frame.id
            return None
        return None


class FrameChanges:
    """When each top-level window (a window manager's frame) was last mapped,
    moved, sized or restacked, as the X server tells a client that listens
    on the root window."""

    def __init__(self):
        self.changed = {}
        self.xdisplay = display.Display()
        self.xdisplay.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.xdisplay.sync()
        threading.Thread(target=self._listen, daemon=True).start()

    def _listen(self):
        while True:
            event = self.xdisplay.next_event()
            if event.type in (X.MapNotify, X.ConfigureNotify):
                self.changed[event.window.id] = time.monotonic()

    def wait_shown(self, frame, seconds):
        """Waits until `frame` has stayed as it is for `seconds`. A window
        seen before it was heard of (its events still on the way) counts as
        changed now."""
        shown = self.changed.setdefault(frame, time.monotonic())
        time.sleep(max(0.0, shown + seconds - time.monotonic()))


class RoundTrips:
    """Questions that the window manager and the program each answer once
    they have handled what they were sent before, asked on a connection
    kept for the whole run, with a window of its own that is never shown.
    Which question a window manager answers at once is its entry's `answer`
    in tests/setups.py: setups.FRAME_EXTENTS, the frame extents that a
    window not yet shown asks for (_NET_REQUEST_FRAME_EXTENTS), which
    kwin_x11 5.27 leaves unanswered for a window it does not manage, or
    setups.MANAGER_SELECTION, a conversion of its manager selection (ICCCM's
    WM_S0), which xfwm4 4.18 leaves unanswered."""

    def __init__(self, setup):
        self.setup = setup
        self.xdisplay = display.Display()
        root = self.xdisplay.screen().root
        # GTK sends its answer to a ping to the root window.
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.window = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        self.xdisplay.sync()
        # Far from the server's own times, which window managers ping with.
        self.serials = itertools.count(0x7F000000)

    def _wait(self, answered, what, hint=""):
        # Long enough for a window manager on two busy processors (mutter on
        # Xwayland once took over 5 s); an answer never given fails with
        # the hint, not at the group's own timeout.
        deadline = time.monotonic() + 30
        while True:
            while self.xdisplay.pending_events():
                if answered(self.xdisplay.next_event()):
                    return
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what} to answer{hint}")
            select.select([self.xdisplay], [], [], left)

    def ask_window_manager(self):
        atom = self.xdisplay.intern_atom
        # For a timeout: the entry may name an answer that this window manager never gives.
        hint = (
            f": {self.setup.program} may never give the answer that its entry {self.setup.name} names "
            f"in tests/setups.py ({self.setup.answer}); the other is "
            + ("FRAME_EXTENTS" if self.setup.answer == setups.MANAGER_SELECTION else "MANAGER_SELECTION")
        )
        if self.setup.answer == setups.MANAGER_SELECTION:
            reply = atom("VIDEO_CONVERTER_ROUND_TRIP")
            self.window.convert_selection(atom("WM_S0"), atom("TIMESTAMP"), reply, X.CurrentTime)
            self.xdisplay.flush()
            self._wait(
                lambda event: event.type == X.SelectionNotify and event.requestor.id == self.window.id,
                "the window manager's selection",
                hint,
            )
        else:
            extents_atom = atom("_NET_FRAME_EXTENTS")
            send_to_root(self.xdisplay, self.window, "_NET_REQUEST_FRAME_EXTENTS", [0, 0, 0, 0, 0])
            self.xdisplay.flush()
            self._wait(
                lambda event: event.type == X.PropertyNotify
                and event.window.id == self.window.id
                and event.atom == extents_atom,
                "the window manager's frame extents",
                hint,
            )

    def ask_program(self, pid):
        atom = self.xdisplay.intern_atom
        protocols, ping = atom("WM_PROTOCOLS"), atom("_NET_WM_PING")
        window = main_window(self.xdisplay, pid)
        serial = next(self.serials)
        event = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [ping, serial, window.id, 0, 0])
        )
        window.send_event(event, event_mask=0)
        self.xdisplay.flush()
        self._wait(
            lambda event: event.type == X.ClientMessage
            and event.client_type == protocols
            and list(event.data[1][:2]) == [ping, serial],
            "the program's ping",
        )


class XConnection:
    def __enter__(self):
        self.xdisplay = display.Display()
        return self.xdisplay

    def __exit__(self, *exception):
        self.xdisplay.sync()  # the server has taken every request before the connection closes
        self.xdisplay.close()


def send_to_root(xdisplay, window, message, data):
    """A client message about `window` to the window manager, as EWMH has it."""
    event = protocol.event.ClientMessage(window=window, client_type=xdisplay.intern_atom(message), data=(32, data))
    mask = X.SubstructureRedirectMask | X.SubstructureNotifyMask
    xdisplay.screen().root.send_event(event, event_mask=mask)


# _NET_MOVERESIZE_WINDOW's flags: from a pager, as a user's own move, which
# every window manager follows once the window is shown.
FROM_PAGER = 2 << 12


def work_area_corner(xdisplay):
    """The top left corner of the part of the screen that windows may take
    (_NET_WORKAREA, on the first desktop): below GNOME Shell's top bar. A
    window manager that keeps no work area leaves windows the whole screen
    (EWMH makes it optional)."""
    area = xdisplay.screen().root.get_full_property(xdisplay.intern_atom("_NET_WORKAREA"), X.AnyPropertyType)
    return tuple(area.value[:2]) if area and len(area.value) >= 4 else (0, 0)


def to_corner(xdisplay, window):
    """Asks the window manager to put `window`'s frame at the top left corner
    of the screen's work area."""
    north_west, moved = 1, 1 << 8 | 1 << 9
    x, y = work_area_corner(xdisplay)
    send_to_root(xdisplay, window, "_NET_MOVERESIZE_WINDOW", [moved | north_west | FROM_PAGER, x, y, 0, 0])


def listed_windows(xdisplay, pid):
    """The client windows of process `pid` on the window manager's list
    (_NET_CLIENT_LIST), and None for each listed window that no longer
    exists, whose process is not to be told."""
    listed = xdisplay.screen().root.get_full_property(xdisplay.intern_atom("_NET_CLIENT_LIST"), X.AnyPropertyType)
    pid_atom = xdisplay.intern_atom("_NET_WM_PID")
    for window_id in listed.value if listed else []:
        window = xdisplay.create_resource_object("window", window_id)
        try:
            owner = window.get_full_property(pid_atom, X.AnyPropertyType)
        except GONE:
            yield None
            continue
        if owner and owner.value[0] == pid:
            yield window


def client_windows(xdisplay, pid):
    """The shown client windows of process `pid` that the window manager
    manages, from the bottom of the stack to the top. The stack is the X
    server's own order of the frames: not every window manager keeps
    _NET_CLIENT_LIST_STACKING (xfwm4 4.18 leaves it out)."""
    root = xdisplay.screen().root
    stack = {window.id: place for place, window in enumerate(root.query_tree().children)}
    found = []
    for window in listed_windows(xdisplay, pid):
        try:
            if window is not None and window.get_attributes().map_state == X.IsViewable:
                found.append((stack.get(outermost(xdisplay, window).id, -1), window))
        except GONE:
            continue
    return [window for _, window in sorted(found, key=lambda item: item[0])]


def outermost(xdisplay, window):
    """The window manager's frame around `window`: its ancestor just below the root."""
    root = xdisplay.screen().root
    while (parent := window.query_tree().parent).id != root.id:
        window = parent
    return window


def find_client(xdisplay, pid, wanted, what, describe):
    """The first shown client window of process `pid` for which `wanted` is
    true, once the window manager shows one."""

    def find():
        for window in client_windows(xdisplay, pid):
            try:
                if wanted(window):
                    return window
            except GONE:
                continue
        return None

    return wait_until(find, timeout=5, what=what, describe=describe)


def main_window(xdisplay, pid):
    """The main window of process `pid`, once the window manager shows it."""
    return find_client(
        xdisplay,
        pid,
        lambda window: window.get_wm_name() == MAIN_TITLE,
        "the window under the window manager",
        lambda: f"{window_manager_name(xdisplay)} shows no window of the program",
    )


def client_rect(xdisplay, window):
    corner = window.translate_coords(xdisplay.screen().root, 0, 0)
    size = window.get_geometry()
    return -corner.x, -corner.y, size.width, size.height


def window_manager_name(xdisplay):
    """The name the running window manager gives itself, as EWMH has it."""
    root = xdisplay.screen().root
    check = root.get_full_property(xdisplay.intern_atom("_NET_SUPPORTING_WM_CHECK"), X.AnyPropertyType)
    if not check:
        return "no window manager"
    name = xdisplay.create_resource_object("window", check.value[0]).get_full_property(
        xdisplay.intern_atom("_NET_WM_NAME"), X.AnyPropertyType
    )
    return name.value.decode() if name else "the window manager"

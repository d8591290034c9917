"""A virtual X server under a real window manager (mutter, kwin_x11 or
xfwm4). Clicks and keys go through the X server's test extension, as a
user's own devices would; what the window manager knows is read from the
properties it keeps on the root window and on each client window."""

import pyatspi
from Xlib import X, display, protocol

from .base import DisplayServer, extents, keysym, wait_until


class X11(DisplayServer):
    name = "x11"
    protocol = "x11"

    def __init__(self, window_manager):
        self.window_manager = window_manager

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
        """Asks the window manager to close the window, as its close button
        does (_NET_CLOSE_WINDOW); it then sends the window WM_DELETE_WINDOW."""
        with XConnection() as xdisplay:
            window = main_window(xdisplay, pid)
            send_to_root(xdisplay, window, "_NET_CLOSE_WINDOW", [X.CurrentTime, 2, 0, 0, 0])

    def resize(self, pid, width, height):
        with XConnection() as xdisplay:
            main_window(xdisplay, pid).configure(width=width, height=height)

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


def client_windows(xdisplay, pid):
    """The client windows of process `pid` that the window manager manages,
    from the bottom of its stack to the top."""
    root = xdisplay.screen().root
    listed = root.get_full_property(xdisplay.intern_atom("_NET_CLIENT_LIST_STACKING"), X.AnyPropertyType)
    pid_atom = xdisplay.intern_atom("_NET_WM_PID")
    found = []
    for window_id in listed.value if listed else []:
        window = xdisplay.create_resource_object("window", window_id)
        owner = window.get_full_property(pid_atom, X.AnyPropertyType)
        if owner and owner.value[0] == pid:
            found.append(window)
    return found


def main_window(xdisplay, pid):
    """The main window of process `pid`, once the window manager has it."""

    def find():
        return next((w for w in client_windows(xdisplay, pid) if w.get_wm_name() == "Video Converter"), None)

    try:
        return wait_until(find, timeout=5, what="the window under the window manager")
    except AssertionError:
        raise AssertionError("the window manager does not list the program's window") from None

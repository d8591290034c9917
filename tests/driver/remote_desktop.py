"""mutter's remote desktop and screen cast API on the session bus
(org.gnome.Mutter.RemoteDesktop, org.gnome.Mutter.ScreenCast), as a remote
desktop client uses it: sessions with the virtual keyboard and pointer that
mutter gives each, and screen casts whose pictures come through PipeWire
into GStreamer. Used by mutter and gnome-shell for every key and click, and
by Xwayland for the one key that mutter takes only from Wayland's keyboard.
"""

import re
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

from .base import keysym, wait_until  # noqa: E402

REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"
SCREEN_CAST = "org.gnome.Mutter.ScreenCast"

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
        self.call("NotifyKeyboardKeysym", "ub", keysym(key), pressed)

    def tap(self, *keys):
        """Presses each key in turn, then lets go of them the other way
        round: one key ("Escape"), or a chord ("Alt_L", "F4")."""
        for key in keys:
            self.key(key, True)
        for key in reversed(keys):
            self.key(key, False)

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


class Pictures:
    """A screen cast stream that carries pictures, through PipeWire (which
    tests/display/mutter.sh starts) into GStreamer: of a monitor, or of the
    window that has the focus as it is recorded."""

    def __init__(self, record, args):
        (self.session,) = call(
            SCREEN_CAST, "/org/gnome/Mutter/ScreenCast", SCREEN_CAST, "CreateSession",
            GLib.Variant("(a{sv})", ({},)), "(o)",
        )  # fmt: skip
        (stream,) = call(SCREEN_CAST, self.session, SCREEN_CAST + ".Session", record, args, "(o)")
        nodes = []
        subscription = BUS[0].signal_subscribe(
            SCREEN_CAST, SCREEN_CAST + ".Stream", "PipeWireStreamAdded", stream, None,
            Gio.DBusSignalFlags.NONE, lambda *signal: nodes.append(signal[5].unpack()[0]),
        )  # fmt: skip
        call(SCREEN_CAST, self.session, SCREEN_CAST + ".Session", "Start")
        deadline = time.monotonic() + 5
        while not nodes and time.monotonic() < deadline:
            if not GLib.MainContext.default().iteration(False):
                time.sleep(0.005)
        BUS[0].signal_unsubscribe(subscription)
        if not nodes:
            raise AssertionError("mutter's screen cast never reached PipeWire")
        Gst.init(None)
        self.pipeline = Gst.parse_launch(
            f"pipewiresrc path={nodes[0]} always-copy=true ! videoconvert ! video/x-raw,format=BGRx"
            " ! appsink name=sink enable-last-sample=true max-buffers=1 drop=true sync=false"
        )
        self.sink = self.pipeline.get_by_name("sink")
        self.pipeline.set_state(Gst.State.PLAYING)

    def latest(self):
        """The last picture, as its rows of 4-byte pixels."""
        sample = wait_until(lambda: self.sink.get_property("last-sample"), timeout=5, what="a picture")
        # Read from the caps' text: gst-python 1.26's overrides (Debian 13,
        # which Pitivi's package brings) hand out a structure without
        # get_value.
        caps = sample.get_caps().to_string()
        width, height = (int(re.search(rf"\b{name}=\(int\)(\d+)", caps).group(1)) for name in ("width", "height"))
        data = sample.get_buffer().extract_dup(0, sample.get_buffer().get_size())
        stride = len(data) // height
        return [data[row * stride : row * stride + width * 4] for row in range(height)]

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)
        try:
            call(SCREEN_CAST, self.session, SCREEN_CAST + ".Session", "Stop")
        except GLib.Error:  # ended with its window
            pass


def keyboard():
    """A session whose virtual keyboard has had its first key: mutter loses
    the first event through each new virtual device."""
    session = Session()
    session.tap("Shift_L")
    return session


def take_picture(record, args):
    """The last picture of a new screen cast stream. Now and then a stream
    never sends its first picture, and a window that does not change sends
    no other; a new stream does."""
    for attempt in range(3):
        pictures = Pictures(record, args)
        try:
            return pictures.latest()
        except AssertionError:
            if attempt == 2:
                raise
        finally:
            pictures.stop()


def screen():
    """The monitor as it is now."""
    return take_picture("RecordMonitor", GLib.Variant("(sa{sv})", ("", {})))


def focused_window():
    """The window that has the focus, as it looks now: mutter records no other."""
    return take_picture("RecordWindow", GLib.Variant("(a{sv})", ({},)))

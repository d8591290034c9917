"""KWin's Wayland session (KDE Plasma on Wayland), headless: keys and clicks
come through KWin's own fake input (tests/fake-input.c), and what KWin knows
of each window is read, and what its close button and task switcher do is
done, by small scripts that KWin runs through its D-Bus scripting API.

A message opens centred over its window, moved in from the screen's edge
where it would not fit, and stays above it. KWin never learns that it is
modal (see NO_MODALITY): clicking or activating the window makes the window
look active, though what is typed still goes to the message, and Alt+F4
then closes the window, which does nothing while the message is up. The
cases that need a modal dialog raise NotOffered with that reason."""

import atexit
import functools
import itertools
import json
import os
import tempfile
import time
import warnings
from pathlib import Path

from gi.repository import Gio, GLib

from .base import MAIN_TITLE, TIMEOUT, NotOffered, built_tool, extents, main_frame, program_answered, wait_until
from .listing_compositor import ListingCompositor

FAKE_INPUT = built_tool("VIDEO_CONVERTER_FAKE_INPUT", "fake-input")
# Measured with GTK 3.24.38: its Wayland backend says that a window is modal
# only through gtk_shell1 (gtk_surface1.set_modal), never through xdg-shell.
NO_MODALITY = (
    "GTK 3 tells a Wayland compositor about modality only through GNOME's own gtk_shell1 protocol,"
    " which KWin does not offer"
)

# Where KWin's scripts hand back what they found: an object of this driver's
# own on the session bus, which they call with callDBus.
REPLY_PATH = "/io/github/dnxhr_converter/KWinDriver"
REPLY_INTERFACE = "io.github.dnxhr_converter.KWinDriver"
REPLY_XML = f"""<node><interface name="{REPLY_INTERFACE}">
<method name="Report"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""

# What every script starts with: the windows of one process as plain data.
# KWin 5 calls its windows clients, KWin 6 windows.
SCRIPT_HEAD = """
var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
function windowsOf(pid) {
    return all.filter(function (w) { return w.pid === pid && !w.deleted; });
}
// KWin adds " <2>" to the title of a second window with the same title.
function isMain(w) {
    return w.caption === %(title)s || w.caption.indexOf(%(title)s + " <") === 0;
}
function describe(w) {
    var f = w.frameGeometry, b = w.bufferGeometry;
    return {id: String(w.internalId), title: w.caption, main: isMain(w),
            frame: [f.x, f.y, f.width, f.height], surface: [b.x, b.y, b.width, b.height],
            modal: w.modal, transientFor: w.transientFor ? String(w.transientFor.internalId) : null,
            active: w.active, order: w.stackingOrder,
            app_id: w.desktopFileName || w.resourceClass};
}
function mainWindowOf(pid) {
    return windowsOf(pid).filter(isMain)[0] || null;
}
"""


class KWin(ListingCompositor):
    # One device for both keys and pointer.
    input_device = (FAKE_INPUT, "KWin's fake input")

    # What the user does.
    def _move_and_click(self, x, y):
        self._input(f"move {x} {y}", "click")

    def _corner(self, window, width, height):
        # The surface, and so the extents, hold any shadow that GTK draws.
        x, y, surface_width, surface_height = window["surface"]
        return (x, y) if (surface_width, surface_height) == (width, height) else None

    def press_key(self, key):
        self._input(f"key {key}")

    def press_with(self, modifier, key):
        self._input(f"down {modifier}", f"key {key}", f"up {modifier}")

    def close(self, pid):
        """Closes the main window as its close button and Alt+F4 do."""
        self._main_window(pid)
        self._run(
            "var w = mainWindowOf(%(pid)d); if (w) w.closeWindow(); report(w !== null);", pid=pid
        )

    def press_close_keys(self):
        self._input("down Alt_L", "key F4", "up Alt_L")

    def wait_handled(self, pid, before_next=False):
        """The fake input returns only once KWin has taken its events (a
        Wayland round trip), and KWin's main loop, which takes them, runs a
        script after them; then the program answers a question on the
        accessibility bus in a turn of its main loop that has the events
        already on its Wayland connection. A round trip, and cheap: the
        same with `before_next`."""
        self._run("report(true);")
        program_answered(pid)

    def resize(self, pid, width, height):
        main = self._main_window(pid)
        # KWin sizes the window with the decoration it draws, if any.
        _, _, content_width, content_height = self.content_rect(pid, main_frame(pid))
        width += main["frame"][2] - content_width
        height += main["frame"][3] - content_height
        # A window grown past the screen's right edge moves left, as when
        # the user drags its left edge.
        self._run(
            "var w = mainWindowOf(%(pid)d); var g = w.frameGeometry;"
            " var x = Math.max(0, Math.min(g.x, workspace.virtualScreenSize.width - %(width)d));"
            " var y = Math.max(0, Math.min(g.y, workspace.virtualScreenSize.height - %(height)d));"
            " w.frameGeometry = {x: x, y: y, width: %(width)d, height: %(height)d}; report(true);",
            pid=pid,
            width=width,
            height=height,
        )

    def move_to_corner(self, pid):
        """Moves the window to the screen's top left corner, as a drag of
        its title bar does, and waits until KWin shows it there."""
        self._main_window(pid)
        self._run(
            "var w = mainWindowOf(%(pid)d); var g = w.frameGeometry;"
            " w.frameGeometry = {x: 0, y: 0, width: g.width, height: g.height}; report(true);",
            pid=pid,
        )
        wait_until(
            lambda: self._main_window(pid)["frame"][:2] == [0, 0],
            timeout=5,
            what="the window in the screen's corner",
            describe=lambda: f"KWin shows it at {self._main_window(pid)['frame']}",
        )

    def activate(self, pid):
        """Activates the main window as KWin's task switcher (Alt+Tab) and the
        task bar do."""
        self._main_window(pid)
        self._run(
            "var w = mainWindowOf(%(pid)d);"
            " if (workspace.activeWindow !== undefined) workspace.activeWindow = w;"
            " else workspace.activeClient = w; report(true);",
            pid=pid,
        )

    # What KWin knows.
    def window_rect(self, pid, window):
        """Where KWin shows `window`, with the decoration it draws."""
        return tuple(self._shown(pid, window)["frame"])

    def content_rect(self, pid, window):
        """Where the program draws `window`'s content within its surface.
        Where KWin draws the title bar (with a decoration plugin such as
        Breeze), the surface is all content. Where GTK draws it (a dialog,
        or any window when KWin has no decoration), the surface holds a
        shadow around the window, whose top row is then GTK's title bar."""
        found = self._shown(pid, window)
        (fx, fy, fw, fh), (bx, by, bw, bh) = found["frame"], found["surface"]
        left, top = max(fx, bx) - bx, max(fy, by) - by
        width, height = min(fx + fw, bx + bw) - bx - left, min(fy + fh, by + bh) - by - top
        if (width, height) != (bw, bh):
            for child in window:
                x, y, child_width, child_height = extents(child)
                if (x, y, child_width) == (left, top, width) and child_height < height:
                    return left, top + child_height, width, height - child_height
        return left, top, width, height

    def stacked_above(self, pid, upper, lower):
        return self._shown(pid, upper)["order"] > self._shown(pid, lower)["order"]

    def modal_focus(self):
        raise NotOffered(
            "kwin_wayland gives the keyboard to a window that is clicked or activated while its dialog"
            f" is up, because it does not know the dialog is modal: {NO_MODALITY}"
            " (GTK's grab still sends the keys to the dialog)"
        )

    def dialog_hints(self, pid, dialog):
        found = self._shown(pid, dialog)
        hints = {"transient for main": found["transientFor"] == self._main_window(pid)["id"], "modal": found["modal"]}
        if hints["transient for main"] and not hints["modal"]:
            raise NotOffered(
                f"kwin_wayland sees the dialog as transient for the main window but never as modal: {NO_MODALITY}"
            )
        return hints

    def windows(self, pid):
        """KWin's view of the windows of process `pid`."""
        return self._run("report(windowsOf(%(pid)d).map(describe));", pid=pid)

    @functools.cached_property
    def scripts(self):
        return Scripts()

    def _run(self, body, **values):
        values["title"] = json.dumps(MAIN_TITLE)
        return self.scripts.run((SCRIPT_HEAD + body) % values)


class Scripts:
    """Runs scripts in KWin and takes back what each reports."""

    def __init__(self):
        self.context = GLib.MainContext.new()
        self.replies = {}
        self.numbers = itertools.count()
        self.folder = Path(tempfile.mkdtemp(prefix="kwin-scripts-"))
        # Calls from KWin are taken in this context alone, which the driver
        # turns while it waits, so nothing else of the test's runs meanwhile.
        self.context.push_thread_default()
        try:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            interface = Gio.DBusNodeInfo.new_for_xml(REPLY_XML).interfaces[0]
            with warnings.catch_warnings():
                # PyGObject 3.50 calls a GLib function deprecated since 2.84
                # from within its own register_object.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.bus.register_object(REPLY_PATH, interface, self._on_call, None, None)
        finally:
            self.context.pop_thread_default()
        atexit.register(self._remove_folder)

    def _remove_folder(self):
        for file in self.folder.iterdir():
            file.unlink()
        self.folder.rmdir()

    def _on_call(self, connection, sender, path, interface, method, parameters, invocation):
        token, value = parameters.unpack()
        self.replies[token] = json.loads(value)
        invocation.return_value(None)

    def _kwin(self, path, interface, method, signature=None, *args):
        parameters = GLib.Variant(f"({signature})", args) if signature else None
        return self.bus.call_sync(
            "org.kde.KWin", path, interface, method, parameters, None, Gio.DBusCallFlags.NONE, int(TIMEOUT * 1000), None
        ).unpack()

    def run(self, source):
        token = f"video-converter-{os.getpid()}-{next(self.numbers)}"
        report = (
            f"function report(value) {{ callDBus({json.dumps(self.bus.get_unique_name())}, {json.dumps(REPLY_PATH)},"
            f" {json.dumps(REPLY_INTERFACE)}, 'Report', {json.dumps(token)}, JSON.stringify(value)); }}\n"
        )
        file = self.folder / f"{token}.js"
        # KWin writes a script's errors only to its own log.
        file.write_text(f"{report}try {{\n{source}\n}} catch (error) {{ report({{scriptError: String(error)}}); }}\n")
        try:
            (number,) = self._kwin("/Scripting", "org.kde.kwin.Scripting", "loadScript", "ss", str(file), token)
            if number < 0:
                raise AssertionError(f"KWin would not load its script {file}")
            self._start(number)
            deadline = time.monotonic() + TIMEOUT
            while token not in self.replies:
                if time.monotonic() > deadline:
                    raise AssertionError(f"KWin's script gave no answer:\n{source}")
                self.context.iteration(False) or time.sleep(0.002)
            reply = self.replies.pop(token)
            if isinstance(reply, dict) and "scriptError" in reply:
                raise AssertionError(f"KWin's script failed: {reply['scriptError']}\n{source}")
            return reply
        finally:
            self._kwin("/Scripting", "org.kde.kwin.Scripting", "unloadScript", "s", token)
            file.unlink()

    def _start(self, number):
        """KWin 5 puts each script at /N, KWin 6 at /Scripting/ScriptN."""
        for path in (f"/Scripting/Script{number}", f"/{number}"):
            try:
                self._kwin(path, "org.kde.kwin.Script", "run")
                return
            except GLib.Error as error:
                if "UnknownObject" not in str(error) and "UnknownMethod" not in str(error):
                    raise
        raise AssertionError(f"KWin shows no script {number} on the bus")

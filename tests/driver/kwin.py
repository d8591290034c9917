"""KWin's Wayland session (KDE Plasma on Wayland), headless: keys and clicks
come through KWin's own fake input (tests/fake-input.c), and what KWin knows
of each window is read, and what its close button and task switcher do is
done, by small scripts that KWin runs through its D-Bus scripting API."""

import atexit
import itertools
import json
import os
import subprocess
import tempfile
import time
import warnings
from pathlib import Path

import pyatspi
from gi.repository import Gio, GLib

from .base import TIMEOUT, DisplayServer, NotOffered, extents, main_frame, top_level, wait_until

PROGRAM = os.environ.get("VIDEO_CONVERTER", str(Path(__file__).parents[2] / "build" / "video-converter"))
# Built beside the program by tests/CMakeLists.txt.
FAKE_INPUT = os.environ.get("VIDEO_CONVERTER_FAKE_INPUT", str(Path(PROGRAM).parent / "tests" / "fake-input"))

MAIN_TITLE = "Video Converter"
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
    return {id: String(w.internalId), caption: w.caption, main: isMain(w),
            frame: [f.x, f.y, f.width, f.height], buffer: [b.x, b.y, b.width, b.height],
            modal: w.modal, transientFor: w.transientFor ? String(w.transientFor.internalId) : null,
            active: w.active, stackingOrder: w.stackingOrder,
            appId: w.desktopFileName || w.resourceClass};
}
function mainWindowOf(pid) {
    return windowsOf(pid).filter(isMain)[0] || null;
}
"""


class KWin(DisplayServer):
    name = "kwin"
    protocol = "wayland"
    window_manager = "kwin_wayland"

    def __init__(self):
        self.pointer_events = 0
        self.devices = None
        self.scripts = None

    def start_devices(self):
        """Joins one fake device to KWin's seat before any program starts,
        and keeps it for as long as the tests run: the first key of a new
        device is lost while clients take in that the seat has a keyboard."""
        if self.devices is not None:
            return
        self.devices = subprocess.Popen(
            [FAKE_INPUT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        if self.devices.stdout.readline() != "ready\n":
            raise AssertionError(f"KWin's fake input ({FAKE_INPUT}) did not start")
        atexit.register(self.stop_devices)

    def stop_devices(self):
        self.devices.stdin.close()
        self.devices.wait()

    def _input(self, *commands):
        self.start_devices()
        for command in commands:
            self.devices.stdin.write(command + "\n")
            self.devices.stdin.flush()
            if self.devices.stdout.readline() != "done\n":
                raise AssertionError(f"KWin's fake input failed at: {command}")

    # What the user does.
    def click(self, accessible, pid):
        x, y, width, height = extents(accessible)
        left, top = self._origin(top_level(accessible), pid)
        self.pointer_events += 1
        self._input(f"move {left + x + width // 2} {top + y + height // 2}", "click")

    def _origin(self, window, pid):
        """Where on the screen the corner of `window`'s surface is, from which
        its widgets' extents count on Wayland. KWin's view of a window that
        has just opened or changed can lag behind the accessibility bus."""
        main = window.getRole() == pyatspi.ROLE_FRAME
        seen = []

        def origin():
            _, _, width, height = extents(window)
            found = [w for w in self.windows(pid) if w["buffer"][2:] == [width, height]]
            found = [w for w in found if w["main"] == main]
            seen[:] = [(width, height)]
            if not found:
                return None
            newest = max(found, key=lambda w: w["stackingOrder"])
            return newest["buffer"][0], newest["buffer"][1]

        try:
            return wait_until(origin, timeout=5, what="the window on KWin")
        except AssertionError:
            sizes = [(w["caption"], w["buffer"]) for w in self.windows(pid)]
            raise AssertionError(f"KWin shows no window of {seen} for the program, only {sizes}") from None

    def press_key(self, key, pid):
        self._input(f"key {key}")

    def type_text(self, text, pid):
        self._input(*(f"key {character}" for character in text))

    def close(self, pid):
        """Closes the main window as its close button and Alt+F4 do."""
        self._main_window(pid)
        self._run(
            "var w = mainWindowOf(%(pid)d); if (w) w.closeWindow(); report(w !== null);", pid=pid
        )

    def press_close_keys(self, pid):
        self._input("down Alt_L", "key F4", "up Alt_L")

    def resize(self, pid, width, height):
        main = self._main_window(pid)
        # KWin sizes the window with the decoration it draws, if any.
        _, _, content_width, content_height = self.content_rect(main_frame(pid), pid)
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
    def app_id(self, pid):
        return self._main_window(pid)["appId"]

    def window_rect(self, window, pid):
        """Where KWin shows `window`, with the decoration it draws."""
        return tuple(self._window(window, pid)["frame"])

    def content_rect(self, window, pid):
        """Where the program draws `window`'s content within its surface.
        Where KWin draws the title bar (with a decoration plugin such as
        Breeze), the surface is all content. Where GTK draws it (a dialog,
        or any window when KWin has no decoration), the surface holds a
        shadow around the window, whose top row is then GTK's title bar."""
        found = self._window(window, pid)
        (fx, fy, fw, fh), (bx, by, bw, bh) = found["frame"], found["buffer"]
        left, top = max(fx, bx) - bx, max(fy, by) - by
        width, height = min(fx + fw, bx + bw) - bx - left, min(fy + fh, by + bh) - by - top
        if (width, height) != (bw, bh):
            for child in window:
                x, y, child_width, child_height = extents(child)
                if (x, y, child_width) == (left, top, width) and child_height < height:
                    return left, top + child_height, width, height - child_height
        return left, top, width, height

    def stacked_above(self, upper, lower, pid):
        return self._window(upper, pid)["stackingOrder"] > self._window(lower, pid)["stackingOrder"]

    def modal_focus(self):
        raise NotOffered(
            "kwin_wayland gives the keyboard to a window that is clicked or activated while its dialog"
            " is up, because it does not know the dialog is modal: GTK 3 tells a Wayland compositor"
            " about modality only through GNOME's own gtk_shell1 protocol, which KWin does not offer"
            " (GTK's grab still sends the keys to the dialog)"
        )

    def dialog_hints(self, dialog, pid):
        found = self._window(dialog, pid)
        hints = {"transient for main": found["transientFor"] == self._main_window(pid)["id"], "modal": found["modal"]}
        if hints["transient for main"] and not hints["modal"]:
            # Measured with GTK 3.24.38: its Wayland backend says that a
            # window is modal only through GNOME's gtk_shell1 protocol
            # (gtk_surface1.set_modal), never through xdg-shell, and KWin
            # offers no gtk_shell1.
            raise NotOffered(
                "kwin_wayland sees the dialog as transient for the main window but never as modal:"
                " GTK 3 tells a Wayland compositor about modality only through GNOME's own"
                " gtk_shell1 protocol, which KWin does not offer"
            )
        return hints

    def _window(self, accessible, pid):
        """KWin's view of the window (main window or dialog) that `accessible` is."""
        if accessible.getRole() == pyatspi.ROLE_FRAME:
            return self._main_window(pid)
        _, _, width, height = extents(accessible)

        def dialog():
            found = [w for w in self.windows(pid) if not w["main"] and w["buffer"][2:] == [width, height]]
            return max(found, key=lambda w: w["stackingOrder"]) if found else None

        return wait_until(dialog, timeout=5, what="the dialog on KWin")

    def _main_window(self, pid):
        """KWin's view of the main window, which it may show a moment after
        the accessibility bus does."""

        def main_window():
            return next((w for w in self.windows(pid) if w["main"]), None)

        return wait_until(main_window, timeout=5, what="the window on KWin")

    def windows(self, pid):
        """KWin's view of the windows of process `pid`."""
        return self._run("report(windowsOf(%(pid)d).map(describe));", pid=pid)

    def _run(self, body, **values):
        if self.scripts is None:
            self.scripts = Scripts()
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

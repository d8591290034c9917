"""GNOME as users run it: gnome-shell, headless on Wayland
(tests/display/gnome-shell.sh, `GnomeShell`), and on Xorg, where it is an X
window manager as the others but for its overview (`GnomeShellX11`).

gnome-shell is mutter with the shell on top, so keys and clicks go through
the same remote desktop API as under mutter alone (see `mutter`). What the
shell knows of its windows it tells the tests itself: it runs in its unsafe
mode, in which org.gnome.Shell.Eval answers with what the shell's own code
sees: each window's process, application ID (its class, as mutter keeps
it), place, parent, type and place in the stack. A window is activated as
the shell's overview and dash do, through the shell's own
Main.activateWindow.

Eval answers on the shell's main loop, but not in turn after the events
that mutter's input thread has yet to hand to it, so what has been sent is
waited for as under mutter alone (`Mutter.wait_handled`).

The shell tells what mutter alone does not (the application ID, a dialog's
parent and modality, the stack), so nothing that the desktop group asks is
skipped here.
"""

import json

import pyatspi
from gi.repository import GLib

from .base import extents, main_frame, wait_until
from .mutter import Mutter
from .remote_desktop import call
from .x11 import X11

SHELL = "org.gnome.Shell"

# The windows of one process, as the shell sees them, bottom of the stack
# first; the shell's code holds `global`, `Meta` and `Main`.
WINDOWS = """
global.get_window_actors().map(actor => actor.meta_window).filter(w => w.get_pid() === %d).map(w => ({
    id: w.get_id(),
    title: w.get_title(),
    app_id: w.get_wm_class(),
    frame: (r => [r.x, r.y, r.width, r.height])(w.get_frame_rect()),
    surface: (r => [r.x, r.y, r.width, r.height])(w.get_buffer_rect()),
    parent: w.get_transient_for() ? w.get_transient_for().get_id() : null,
    modal: w.get_window_type() === Meta.WindowType.MODAL_DIALOG,
    focus: w.has_focus(),
}))
"""


def overview_active():
    return call(SHELL, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (SHELL, "OverviewActive")), "(v)")[0]  # fmt: skip


def through_the_overview(server):
    """Super, as a user opens the shell's overview, and Escape once the
    shell says it is open, on `server`'s keyboard; returns once it has closed."""
    server.press_key("Super_L")
    wait_until(overview_active, what="gnome-shell's overview to open on Super")
    server.press_key("Escape")
    wait_until(lambda: not overview_active(), what="gnome-shell's overview to close on Escape")


def shell_eval(code):
    success, value = call(SHELL, "/org/gnome/Shell", SHELL, "Eval", GLib.Variant("(s)", (code,)), "(bs)")
    if not success:
        raise AssertionError(f"gnome-shell could not tell: {value or 'Eval refused (is it in its unsafe mode?)'}")
    return json.loads(value) if value else None


class GnomeShell(Mutter):
    protocol = "wayland"

    def _windows(self, pid):
        return shell_eval(WINDOWS % pid)

    def _shell_window(self, pid, window):
        """The shell's record of `window`: the main window by the frame's
        title, a dialog as the one other window of the program."""
        def found():
            windows = self._windows(pid)
            if window.getRole() == pyatspi.ROLE_FRAME:
                mains = [w for w in windows if w["parent"] is None and w["title"] == window.name]
                return mains[0] if len(mains) == 1 else None
            dialogs = [w for w in windows if w["parent"] is not None or w["title"] != main_frame(pid).name]
            return dialogs[0] if len(dialogs) == 1 else None

        shown = wait_until(found, timeout=5, what=f"gnome-shell to know the window {window.name!r}")
        # At a whole scale mutter lays the screen out in the monitor's pixels
        # (its physical layout), where the pointer, GTK and the accessibility
        # bus count logical ones: the window's surface is that many times as
        # large as GTK tells. At a fractional scale (the logical layout)
        # mutter counts logical pixels too.
        scale = max(1, round(shown["surface"][2] / extents(window)[2]))
        shown["frame"] = [value // scale for value in shown["frame"]]
        shown["surface"] = [value // scale for value in shown["surface"][:2]]
        shown["scale"] = scale
        return shown

    def _place(self, pid, window):
        """Where the corner of the window's surface is on the screen, as
        the shell has it."""
        shown = self._shell_window(pid, window)
        x, y = shown["surface"]
        self.places[(pid, window.path)] = (x, y)
        if not hasattr(self, "screen_size"):
            size = shell_eval("[global.stage.width, global.stage.height]")
            self.screen_size = tuple(value // shown["scale"] for value in size)
        return x, y

    def window_rect(self, pid, window):
        """The window's frame as the shell has it: the title bar and content
        that GTK draws, without its shadow, in logical pixels."""
        return tuple(self._shell_window(pid, window)["frame"])

    def stacked_above(self, pid, upper, lower):
        ids = [w["id"] for w in self._windows(pid)]
        return ids.index(self._shell_window(pid, upper)["id"]) > ids.index(self._shell_window(pid, lower)["id"])

    def activate(self, pid):
        """Activates the main window as a click on it in the overview does."""
        main = self._shell_window(pid, main_frame(pid))
        shell_eval(
            "global.get_window_actors().map(a => a.meta_window).filter(w => w.get_id() === %d)"
            ".forEach(w => Main.activateWindow(w))" % main["id"]
        )

    def app_id(self, pid):
        return self._shell_window(pid, main_frame(pid))["app_id"]

    def through_the_overview(self, pid):
        through_the_overview(self)

    def dialog_hints(self, pid, dialog):
        main = self._shell_window(pid, main_frame(pid))
        shown = self._shell_window(pid, dialog)
        return {"transient for main": shown["parent"] == main["id"], "modal": shown["modal"]}



class GnomeShellX11(X11):
    """GNOME on Xorg (the gnome-shell case of tests/display/x11.sh): an X
    window manager as the others, with the shell's overview."""

    def through_the_overview(self, pid):
        through_the_overview(self)

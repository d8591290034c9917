"""X11 programs on the Xwayland of GNOME's compositor on Wayland: mutter,
headless (tests/display/xwayland.sh). Everything but one key goes as on any
X server: mutter manages the X windows through Xwayland as an X window
manager does, and the X server's test extension reaches X clients. mutter's
own key bindings, though, listen to Wayland's keyboard, which the test
extension never reaches: Alt+F4 is typed on mutter's remote desktop
keyboard (org.gnome.Mutter.RemoteDesktop), as a remote desktop client's.
`wait_handled` is the X11 one: mutter answers as the X window manager, in
turn with its X events; Alt+F4 is followed only by what the tests see it do.

GNOME's X11, the one that GNOME runs an X11 program on, is mutter's own X11
session (mutter on an X server: `x11`) where mutter still has one (mutter 43
and 48: Debian 12 and 13), and this Xwayland where it has none (mutter 50:
Debian testing). tests/setups.py tells the two apart by whether `mutter
--help` lists --x11 (`mutter_has_x11`), for tests/headless without an option
and for the groups that run once under GNOME's X11.
"""

from .x11 import X11


class Xwayland(X11):
    def __init__(self, setup):
        super().__init__(setup)
        self.keyboard = None

    def press_close_keys(self):
        # Only this case needs the remote desktop, and with it GStreamer.
        from .remote_desktop import keyboard

        if self.keyboard is None:
            self.keyboard = keyboard()
        self.keyboard.tap("Alt_L", "F4")

"""X11 programs on the Xwayland of GNOME's compositor on Wayland: mutter,
headless (tests/display/xwayland.sh). Everything but one key goes as on any
X server: mutter manages the X windows through Xwayland as an X window
manager does, and the X server's test extension reaches X clients. mutter's
own key bindings, though, listen to Wayland's keyboard, which the test
extension never reaches: Alt+F4 is typed on mutter's remote desktop
keyboard (org.gnome.Mutter.RemoteDesktop), as a remote desktop client's.
`wait_handled` is the X11 one: mutter answers as the X window manager, in
turn with its X events; Alt+F4 is followed only by what the tests see it do."""

from .base import keysym
from .x11 import X11


class Xwayland(X11):
    name = "xwayland"

    def __init__(self, window_manager):
        super().__init__(window_manager)
        self.keyboard = None

    def press_close_keys(self):
        # Only this case needs the remote desktop, and with it GStreamer.
        from .remote_desktop import Session

        if self.keyboard is None:
            self.keyboard = Session()
            # mutter drops the first event through a new device.
            self.keyboard.key(keysym("Shift_L"), True)
            self.keyboard.key(keysym("Shift_L"), False)
        alt, f4 = keysym("Alt_L"), keysym("F4")
        for key, pressed in ((alt, True), (f4, True), (f4, False), (alt, False)):
            self.keyboard.key(key, pressed)

"""i3, the tiling window manager, on a virtual X server (tests/display/x11.sh,
with a configuration of the tests' own): driven as any X window manager is
(tests/driver/x11.py), but where i3 does otherwise.

- i3 keeps no _NET_FRAME_EXTENTS on its windows (though it answers
  _NET_REQUEST_FRAME_EXTENTS). GTK then tells a window's extents as those of
  its ancestor below the root, i3's frame with its title bar and border, and
  so does `frame_rect` here.
- A window is tiled: a lone one over the whole screen, which a request to
  move or size it leaves as it is. A user who wants one elsewhere floats it
  first: `move_to_corner` and `resize` have i3 float it and move it to the
  corner with its own commands (`floating enable, move position`, through
  i3-msg, as a user's binding or i3-msg does): i3 takes the corner of a
  _NET_MOVERESIZE_WINDOW for its client window's, and would put its title
  bar off the screen. The size goes as on any X window manager.
- A message floats, centred on its window.
- i3 knows no modal dialogs: a click on the window or its activation gives
  the window the keyboard, though GTK's grab still sends every key on to the
  message and drops the click (`keeps_modal_focus`).
- Debian's configuration binds no Alt+F4; Alt+Shift+Q closes the window
  that has the keyboard (`press_close_keys`)."""

import json
import subprocess

from Xlib import X
from Xlib.ext import xtest

from .base import keysym
from .x11 import X11, XConnection, outermost


class I3(X11):
    keeps_modal_focus = False

    def frame_rect(self, xdisplay, window):
        frame = outermost(xdisplay, window).get_geometry()
        return frame.x, frame.y, frame.width, frame.height

    def press_close_keys(self):
        with XConnection() as xdisplay:
            alt, shift, q = (xdisplay.keysym_to_keycode(keysym(key)) for key in ("Alt_L", "Shift_L", "q"))
            for kind, code in (
                (X.KeyPress, alt),
                (X.KeyPress, shift),
                (X.KeyPress, q),
                (X.KeyRelease, q),
                (X.KeyRelease, shift),
                (X.KeyRelease, alt),
            ):
                xtest.fake_input(xdisplay, kind, code)

    def _to_corner(self, xdisplay, window):
        self._command(window, "floating enable, move position 0 px 0 px")

    @staticmethod
    def _command(window, command):
        """Runs an i3 command on `window`; i3 answers once it has carried it out."""
        done = subprocess.run(["i3-msg", f"[id={window.id}] {command}"], capture_output=True, text=True)
        answers = json.loads(done.stdout or "[]")
        if done.returncode != 0 or not answers or not all(answer.get("success") for answer in answers):
            raise AssertionError(f"i3 did not carry out {command!r}: {done.stdout or done.stderr}")

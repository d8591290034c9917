"""Drives the real Video Converter window the way a user does.

Widgets are found and read over the accessibility bus, on every setup alike.
What the user does goes through the display server, as a user's own devices
would: buttons are pressed with real pointer events and keys typed with real
key events, because an accessible "click" action would block the bus while
the button's handler runs a dialog.

This package chooses `SERVER`, the display server that tests/headless
started with its window manager or compositor, and hands on the names that
the tests use, so that a test imports them all from `driver`:
- `window`: the program's window and its message dialogs;
- `media`: the stand-in ffmpeg and the clips;
- `base`: the one interface that every server module offers, and the small
  accessibility helpers they share;
- a module for each kind of display, which tells in its docstring how it is
  driven and, in its `NotOffered` messages, what it cannot check and why:
  `x11` (an X server under mutter, kwin_x11, xfwm4, marco or openbox),
  `xwayland` (X11 on mutter's Xwayland), `mutter` and `gnome_shell` (GNOME's
  compositor alone and with its shell, both through `remote_desktop`,
  mutter's remote desktop client), and `sway` and `kwin` (both through
  `listing_compositor`, what the compositors that list their windows to a
  client share).
"""

import importlib
import os

# The names that the tests import from the package.
from .base import PROGRAM, NotOffered, TIMEOUT, active_windows, extents, find_application, wait_until  # noqa: F401
from .media import STAND_IN_DIR, SlowInput, StandIn, make_clip, streams  # noqa: F401

# Each kind of display that tests/headless starts: the module and class that
# drive it, and whether the class is told which window manager runs there.
# A module is imported only where its display runs, as each needs that
# display's own libraries.
DISPLAY_SERVERS = {
    "x11": ("x11", "X11", True),
    "sway": ("sway", "Sway", False),
    "mutter": ("mutter", "Mutter", False),
    "kwin": ("kwin", "KWin", False),
    "gnome-shell": ("gnome_shell", "GnomeShell", False),
    "xwayland": ("xwayland", "Xwayland", True),
}


def _display_server():
    """The display server that tests/headless started, as it says."""
    kind = os.environ.get("VIDEO_CONVERTER_DISPLAY", "x11")
    if kind not in DISPLAY_SERVERS:
        raise RuntimeError(f"unknown display setup {kind!r}; run the tests under tests/headless")
    module, name, told_window_manager = DISPLAY_SERVERS[kind]
    server = getattr(importlib.import_module(f".{module}", __name__), name)
    return server(os.environ.get("VIDEO_CONVERTER_WM", "mutter")) if told_window_manager else server()


SERVER = _display_server()


# After SERVER, which the window drives.
from .window import APP_ID, FAULTS_LIBRARY, GLIB_WARNING, VideoConverterWindow, labelled_by  # noqa: E402, F401
from .window import BUSY, FAILURE, NAMES_MISSING, NOT_STARTED, SUCCESS  # noqa: E402, F401

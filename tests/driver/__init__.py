"""Drives the real Video Converter window the way a user does.

Widgets are found and read over the accessibility bus, on every setup alike.
What the user does goes through the display server, as a user's own devices
would: buttons are pressed with real pointer events and keys typed with real
key events, because an accessible "click" action would block the bus while
the button's handler runs a dialog.

This package chooses `SERVER`, the display server that tests/headless
started with its window manager or compositor, as its entry in
tests/setups.py (`SERVER.setup`) says, and hands on the names that the tests
use, so that a test imports them all from `driver`:
- `window`: the program's window and its message dialogs;
- `media`: the stand-in ffmpeg and the clips;
- `base`: the one interface that every server module offers, and the small
  accessibility helpers they share;
- a module for each kind of display, which tells in its docstring how it is
  driven and, in its `NotOffered` messages, what it cannot check and why:
  `x11` (an X server under any of the window managers of tests/setups.py),
  `i3` (X11's, for the window manager that tiles), `xwayland` (X11 on
  mutter's Xwayland), `mutter` and `gnome_shell` (GNOME's compositor alone
  and with its shell, both through `remote_desktop`, mutter's remote desktop
  client; the shell on Xorg too), and `sway` and `kwin` (both through `listing_compositor`, what
  the compositors that list their windows to a client share).
"""

import importlib
import os

# tests/, where the package is, holds the setups too.
import setups

# The names that the tests import from the package.
from .base import PROGRAM, NotOffered, TIMEOUT, active_windows, extents, find_application, wait_until  # noqa: F401
from .media import STAND_IN_DIR, SlowInput, StandIn, make_clip, streams  # noqa: F401


def _display_server():
    """The display server of the setup that tests/headless started, as it says."""
    try:
        setup = setups.named(os.environ.get("VIDEO_CONVERTER_SETUP", "x11-mutter"))
    except LookupError as unknown:
        raise RuntimeError(f"{unknown}; run the tests under tests/headless") from None
    module, name = setup.driver.rsplit(".", 1)
    # Imported only where its display runs, as each needs that display's own libraries.
    return getattr(importlib.import_module(f".{module}", __name__), name)(setup)


SERVER = _display_server()


# After SERVER, which the window drives.
from .window import APP_ID, FAULTS_LIBRARY, GLIB_WARNING, VideoConverterWindow, labelled_by  # noqa: E402, F401
from .window import BUSY, FAILURE, NAMES_MISSING, NOT_STARTED, SUCCESS  # noqa: E402, F401

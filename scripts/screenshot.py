"""Saves a PNG of the Video Converter window after a successful conversion,
with its message below it, to the path given.

Run through scripts/screenshot, which provides the display (X or Wayland) and
the session bus. The picture is taken by the display's own tool: ImageMagick's
import on X, grim on Wayland.
"""

import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import SERVER, SUCCESS, VideoConverterWindow, XConnection, make_clip, wait_until, x_window  # noqa: E402
from Xlib import X  # noqa: E402

MARGIN = 16  # around the two windows
GAP = 12  # between them


def place_on_x(pid, left, top):
    """Puts the main window at (left, top) and the message below it; returns
    the rectangle around both."""
    with XConnection() as xdisplay:
        main = x_window(xdisplay, pid)
        pid_atom = xdisplay.intern_atom("_NET_WM_PID")
        dialog = next(
            w
            for w in xdisplay.screen().root.query_tree().children
            if w != main
            and (found := w.get_full_property(pid_atom, X.AnyPropertyType))
            and found.value[0] == pid
            and w.get_attributes().map_state == X.IsViewable
        )
        main_size, dialog_size = main.get_geometry(), dialog.get_geometry()
        width = max(main_size.width, dialog_size.width)
        main.configure(x=left + (width - main_size.width) // 2, y=top)
        dialog.configure(x=left + (width - dialog_size.width) // 2, y=top + main_size.height + GAP)
    return left, top, width, main_size.height + GAP + dialog_size.height


def place_on_wayland(pid, left, top):
    windows = wait_until(lambda: len(SERVER.windows(pid)) == 2 and SERVER.windows(pid), what="the message on sway")
    main = next(node for node in windows if node["name"] == "Video Converter")
    dialog = next(node for node in windows if node is not main)
    # sway draws the main window's title bar above its rectangle, and moves
    # a window by the corner of its title bar.
    title = main["deco_rect"]["height"]
    width = max(main["rect"]["width"], dialog["rect"]["width"])
    below = top + title + main["rect"]["height"] + GAP
    for node, y in ((main, top), (dialog, below)):
        x = left + (width - node["rect"]["width"]) // 2
        subprocess.run(["swaymsg", f"[con_id={node['id']}] move position {x} {y}"], check=True, capture_output=True)
    return left, top, width, below + dialog["rect"]["height"] - top


def main(target):
    folder = Path(tempfile.mkdtemp(prefix="screenshot-"))
    (folder / "footage").mkdir()
    (folder / "edit").mkdir()
    make_clip(folder / "footage" / "take-3.mp4", 1, "320x180")
    window = VideoConverterWindow(cwd=folder)
    try:
        window.fill("footage/take-3.mp4", "edit/take-3.mov")
        window.press_convert()
        dialog = window.wait_dialog()
        assert dialog.as_pair() == SUCCESS, dialog.as_pair()
        wait_until(lambda: window.bar() == 1.0, what="the bar to fill")
        place = place_on_wayland if SERVER.name == "wayland" else place_on_x
        x, y, width, height = place(window.process.pid, 60, 60)
        time.sleep(0.5)  # moved and drawn on the next frame
        x, y, width, height = x - MARGIN, y - MARGIN, width + 2 * MARGIN, height + 2 * MARGIN
        if SERVER.name == "wayland":
            command = ["grim", "-g", f"{x},{y} {width}x{height}", target]
        else:
            command = ["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", target]
        subprocess.run(command, check=True)
        dialog.press_ok()
    finally:
        window.end()


if __name__ == "__main__":
    main(sys.argv[1])

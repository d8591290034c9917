"""Saves a PNG of the Video Converter window after a successful conversion,
with its message over it where the window manager or compositor puts it,
to the path given.

Run through scripts/screenshot, which provides the display and the session
bus. The program is driven through the tests' window driver; the picture is
taken by the display's own tool: ImageMagick's import on X, grim on sway.
"""

import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from driver import SERVER, SUCCESS, NotOffered, VideoConverterWindow, make_clip, wait_until  # noqa: E402

MARGIN = 16  # around the two windows
# Wide enough for the names to show whole beside the message.
WIDTH, HEIGHT = 520, 126


def around(*rects):
    """The rectangle around `rects`, with a margin, inside the screen's corner."""
    left = max(0, min(x for x, _, _, _ in rects) - MARGIN)
    top = max(0, min(y for _, y, _, _ in rects) - MARGIN)
    right = max(x + width for x, _, width, _ in rects) + MARGIN
    bottom = max(y + height for _, y, _, height in rects) + MARGIN
    return left, top, right - left, bottom - top


def main(target):
    folder = Path(tempfile.mkdtemp(prefix="screenshot-"))
    (folder / "footage").mkdir()
    (folder / "edit").mkdir()
    make_clip(folder / "footage" / "take-3.mp4", 1, "320x180")
    window = VideoConverterWindow(cwd=folder)
    try:
        window.resize(WIDTH, HEIGHT)
        window.fill("footage/take-3.mp4", "edit/take-3.mov")
        window.press_convert()
        dialog = window.wait_dialog()
        assert dialog.as_pair() == SUCCESS, dialog.as_pair()
        wait_until(lambda: window.bar() == 1.0, what="the bar to fill")
        try:
            x, y, width, height = around(window.window_rect(), window.window_rect(dialog))
        except NotOffered as reason:
            raise SystemExit(f"screenshot: {reason}") from None
        time.sleep(0.5)  # drawn on the next frame, and any opening animation over
        if SERVER.protocol == "x11":
            command = ["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", target]
        elif SERVER.window_manager == "sway":
            command = ["grim", "-g", f"{x},{y} {width}x{height}", target]
        else:
            raise SystemExit(f"screenshot: no tool to take a picture on {SERVER.window_manager}")
        subprocess.run(command, check=True)
        dialog.press_ok()
    finally:
        window.end()


if __name__ == "__main__":
    main(sys.argv[1])

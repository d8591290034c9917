"""Saves a PNG of the Video Converter window, entries filled, to the path given.

Run through scripts/screenshot, which provides the X server and session bus.
"""

import struct
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import VideoConverterWindow, wait_until  # noqa: E402
from Xlib import X, display  # noqa: E402


def png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rgb_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def main(target):
    window = VideoConverterWindow()
    try:
        window.fill("footage/take-3.mp4", "edit/take-3.mov")
        wait_until(lambda: window.texts()["output"].endswith(".mov"), what="the entries")
        time.sleep(0.5)  # the text is set at once, but drawn on the next frame
        xdisplay = display.Display()
        xwindow = window._x_window(xdisplay)
        geometry = xwindow.get_geometry()
        image = xwindow.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
        stride = len(image.data) // geometry.height
        rows = []
        for y in range(geometry.height):
            line = image.data[y * stride : y * stride + geometry.width * 4]
            # The server sends 32-bit pixels as blue, green, red, unused.
            rows.append(bytes(b for i in range(0, len(line), 4) for b in (line[i + 2], line[i + 1], line[i])))
        Path(target).write_bytes(png(geometry.width, geometry.height, rows))
        xdisplay.close()
    finally:
        window.end()


if __name__ == "__main__":
    main(sys.argv[1])

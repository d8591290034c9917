"""A headless sway: keys come from a virtual keyboard (wtype), clicks from
a virtual pointer (tests/virtual-pointer.c), and sway itself tells where
each window is, what it is called, and closes it.

Windows tile, as sway ships: a lone window fills the screen under its title
bar, and cannot be moved or made another size; beside another, each has
half. A message floats, as every dialog does there, in the middle of the
screen, whichever tile its window has, and above the tiled windows. sway
knows no modal dialogs: clicking or focusing the window gives it the
keyboard, though what is typed still reaches the message and clicks on the
window do nothing until it is dismissed. The cases that need a modal
dialog, and the dialog's parent and modality, which sway's tree does not
show, raise NotOffered."""

import atexit
import json
import subprocess
import time

from .base import MAIN_TITLE, NotOffered, built_tool, program_answered
from .listing_compositor import ListingCompositor

POINTER = built_tool("VIDEO_CONVERTER_POINTER", "virtual-pointer")
# What a key gives with Shift held, where that is another symbol.
SHIFTED = {"Tab": "ISO_Left_Tab"}


class Sway(ListingCompositor):
    input_device = (POINTER, "the virtual pointer")

    def __init__(self, setup):
        super().__init__(setup)
        self.keyboard = None
        self.settled = set()

    def start_devices(self):
        """Joins a keyboard and a pointer to the seat before any program
        starts, and keeps them for as long as the tests run (see
        InputClient). Without a keyboard no window is ever active."""
        if self.keyboard is None:
            # Holds a keyboard until it is killed; its one key never comes.
            self.keyboard = subprocess.Popen(["wtype", "-s", "86400000", "-k", "Shift_L"])
            atexit.register(self.stop_keyboard)
        super().start_devices()

    def stop_keyboard(self):
        self.keyboard.kill()
        self.keyboard.wait()

    def _move_and_click(self, x, y):
        layout = json.loads(swaymsg("-t", "get_outputs"))
        right = max(output["rect"]["x"] + output["rect"]["width"] for output in layout)
        bottom = max(output["rect"]["y"] + output["rect"]["height"] for output in layout)
        self._input(f"move {x} {y} {right} {bottom}", "click")

    def _corner(self, window, width, height):
        # GTK draws a shadow around a dialog, which extents include and
        # sway's window rectangle does not; it is as wide on each side.
        surface_x, surface_y, surface_width, surface_height = window["surface"]
        margin_x, margin_y = width - surface_width, height - surface_height
        if margin_x == margin_y >= 0 and margin_x % 2 == 0:
            return surface_x - margin_x // 2, surface_y - margin_y // 2
        return None

    def _placed_windows(self, pid):
        """The windows of `pid`, once sway has placed each: a new window
        moves once more while its decoration is settled."""
        windows = self.windows(pid)
        deadline = time.monotonic() + 2
        while any(node["id"] not in self.settled for node in windows) and time.monotonic() < deadline:
            time.sleep(0.03)
            again = self.windows(pid)
            if again == windows:
                self.settled.update(node["id"] for node in windows)
            windows = again
        return windows

    @staticmethod
    def windows(pid):
        """sway's view of the windows of process `pid`."""
        found = []
        for node in nodes(json.loads(swaymsg("-t", "get_tree"))):
            if node.get("pid") == pid and "app_id" in node:
                rect, content = node["rect"], node["window_rect"]
                surface = (rect["x"] + content["x"], rect["y"] + content["y"], content["width"], content["height"])
                # sway numbers its containers as it makes them.
                main = node.get("name") == MAIN_TITLE
                found.append(dict(node, main=main, order=node["id"], title=node.get("name"), surface=surface))
        return found

    def press_key(self, key):
        # GTK ignores the last key of the keymap that each wtype call makes,
        # so every call ends with a Shift of its own.
        subprocess.run(["wtype", "-k", key, "-k", "Shift_L"], check=True)

    def press_with(self, modifier, key):
        """wtype's keymap gives each key the one symbol it is named by, so a
        key held with Shift is named by what it gives then (Shift+Tab gives
        ISO_Left_Tab, on which GTK moves the focus back)."""
        held = {"Shift_L": "shift", "Control_L": "ctrl", "Alt_L": "alt"}[modifier]
        if held == "shift":
            key = SHIFTED.get(key, key)
        subprocess.run(["wtype", "-M", held, "-k", key, "-m", held, "-k", "Shift_L"], check=True)

    def wait_handled(self, pid, before_next=False):
        """wtype and the virtual pointer each return only once sway has taken
        what they sent (a Wayland round trip); sway answers its IPC in a
        later turn of its event loop, having sent its clients what followed
        from it before. Then the program answers a question on the
        accessibility bus in a turn of its main loop that has the events
        already on its Wayland connection. A round trip, and cheap: the
        same with `before_next`."""
        swaymsg("-t", "get_version")
        program_answered(pid)

    def type_text(self, text):
        # wtype would take a text that begins with "-" for an option.
        rest = text.lstrip("-")
        dashes = ["-k", "minus"] * (len(text) - len(rest))
        subprocess.run(["wtype", *dashes, *([rest] if rest else []), "-k", "Shift_L"], check=True)

    def close(self, pid):
        """Closes the window as the compositor does when the user asks."""
        swaymsg(f"[con_id={self._main_window(pid)['id']}] kill")

    def resize(self, pid, width, height):
        """sway sizes a tiled window as its tile, which a lone window fills:
        the size that it has is the only one it can be given."""
        content = self._main_window(pid)["window_rect"]
        if (width, height) != (content["width"], content["height"]):
            raise NotOffered(
                f"sway tiles the window over the whole screen, {content['width']} x {content['height']}:"
                f" it cannot be made {width} x {height}"
            )

    def move_to_corner(self, pid):
        raise NotOffered(
            "sway tiles the window over the whole screen, from its corner: it cannot be moved there"
        )

    # The desktop group's questions, answered from sway's tree.
    def window_rect(self, pid, window):
        """The window with the title bar that sway draws above it."""
        node = self._shown(pid, window)
        rect, title = node["rect"], node["deco_rect"]["height"]
        return rect["x"], rect["y"] - title, rect["width"], rect["height"] + title

    def stacked_above(self, pid, upper, lower):
        """A floating window is drawn above its workspace's tiled ones, and
        floating windows in the order of their workspace's list."""
        upper_id, lower_id = self._shown(pid, upper)["id"], self._shown(pid, lower)["id"]
        for node in nodes(json.loads(swaymsg("-t", "get_tree"))):
            if node.get("type") != "workspace":
                continue
            floating = [child["id"] for child in node.get("floating_nodes", [])]
            tiled = {child["id"] for child in nodes(node) if child["type"] == "con"}
            if upper_id in floating and lower_id in floating:
                return floating.index(upper_id) > floating.index(lower_id)
            if {upper_id, lower_id} <= tiled | set(floating):
                return upper_id in floating
        raise AssertionError("the dialog and its window are on different workspaces")

    def activate(self, pid):
        """Focuses the main window as a task bar does through sway (its
        foreign-toplevel activation does what this command does)."""
        swaymsg(f"[con_id={self._main_window(pid)['id']}] focus")

    def modal_focus(self):
        raise NotOffered(
            "sway gives the keyboard to whichever window is clicked or focused, and raises it over"
            " its dialog: it knows no modal dialogs (GTK's grab still sends the keys to the dialog)"
        )

    def dialog_hints(self, pid, dialog):
        raise NotOffered("sway's tree shows neither a window's parent nor whether it is modal")


def nodes(node):
    """`node` of sway's tree and every node below it, floating ones too."""
    yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from nodes(child)


def swaymsg(*words):
    return subprocess.run(["swaymsg", *words], check=True, capture_output=True, text=True).stdout

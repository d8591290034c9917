"""A headless sway: keys come from a virtual keyboard (wtype), clicks from
a virtual pointer (tests/virtual-pointer.c), and sway itself tells where
each window is, what it is called, and closes it."""

import atexit
import json
import os
import subprocess
import time
from pathlib import Path

import pyatspi

from .base import DisplayServer, NotOffered, extents, top_level, wait_until

PROGRAM = os.environ.get("VIDEO_CONVERTER", str(Path(__file__).parents[2] / "build" / "video-converter"))
# Built beside the program by tests/CMakeLists.txt.
POINTER = os.environ.get("VIDEO_CONVERTER_POINTER", str(Path(PROGRAM).parent / "tests" / "virtual-pointer"))


class Sway(DisplayServer):
    """A headless sway: keys come from a virtual keyboard (wtype), clicks from
    a virtual pointer (tests/virtual-pointer.c), and sway itself tells where
    each window is, what it is called and closes it."""

    name = "sway"
    window_manager = "sway"

    def __init__(self):
        self.pointer_events = 0
        self.keyboard = None
        self.pointer = None
        self.settled = set()

    def start_devices(self):
        """Joins a keyboard and a pointer to the seat before any program
        starts, and keeps them for as long as the tests run. Without a
        keyboard no window is ever active, and a device that arrives with
        each key or click loses its first one while clients take it in."""
        if self.keyboard is not None:
            return
        # Holds a keyboard until it is killed; its one key never comes.
        self.keyboard = subprocess.Popen(["wtype", "-s", "86400000", "-k", "Shift_L"])
        self.pointer = subprocess.Popen(
            [POINTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        if self.pointer.stdout.readline() != "ready\n":
            raise AssertionError(f"the virtual pointer ({POINTER}) did not start")
        atexit.register(self.stop_devices)

    def stop_devices(self):
        self.keyboard.kill()
        self.keyboard.wait()
        self.pointer.stdin.close()
        self.pointer.wait()

    def _pointer(self, *commands):
        for command in commands:
            self.pointer.stdin.write(command + "\n")
            self.pointer.stdin.flush()
            if self.pointer.stdout.readline() != "done\n":
                raise AssertionError(f"the virtual pointer failed at: {command}")

    def click(self, accessible, pid):
        x, y, width, height = extents(accessible)
        left, top = self._origin(top_level(accessible), pid)
        layout = json.loads(swaymsg("-t", "get_outputs"))
        right = max(output["rect"]["x"] + output["rect"]["width"] for output in layout)
        bottom = max(output["rect"]["y"] + output["rect"]["height"] for output in layout)
        self.pointer_events += 1
        self._pointer(f"move {left + x + width // 2} {top + y + height // 2} {right} {bottom}", "click")

    def _origin(self, window, pid):
        """Where on the layout the corner of `window` is, from which its
        widgets' extents count. A window that has just opened or changed can
        show sway one size and the accessibility bus another for a moment."""
        seen = []

        def origin():
            _, _, outer_width, outer_height = extents(window)
            candidates = []
            for node in self._settled_windows(pid):
                content = node["window_rect"]
                # GTK draws a shadow around a dialog, which extents include
                # and sway's window rectangle does not; it is as wide on each side.
                margin_x, margin_y = outer_width - content["width"], outer_height - content["height"]
                if margin_x == margin_y >= 0 and margin_x % 2 == 0:
                    candidates.append((node["id"], node, margin_x // 2))
            seen[:] = [(outer_width, outer_height)]
            if not candidates:
                return None
            _, node, margin = max(candidates, key=lambda c: c[0])  # the newest
            return (
                node["rect"]["x"] + node["window_rect"]["x"] - margin,
                node["rect"]["y"] + node["window_rect"]["y"] - margin,
            )

        try:
            return wait_until(origin, timeout=5, what="the window on sway")
        except AssertionError:
            sizes = [node["window_rect"] for node in self.windows(pid)]
            raise AssertionError(f"sway shows no window of {seen} for the program, only {sizes}") from None

    def _settled_windows(self, pid):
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

        def nodes(node):
            yield node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                yield from nodes(child)

        tree = json.loads(swaymsg("-t", "get_tree"))
        return [node for node in nodes(tree) if node.get("pid") == pid and "app_id" in node]

    def _main_window(self, pid):
        """sway's view of the main window, which it may show a moment after
        the accessibility bus does."""

        def main_window():
            return next((node for node in self.windows(pid) if node.get("name") == "Video Converter"), None)

        return wait_until(main_window, timeout=5, what="the window on the compositor")

    def press_key(self, key, pid):
        # GTK ignores the last key of the keymap that each wtype call makes,
        # so every call ends with a Shift of its own.
        subprocess.run(["wtype", "-k", key, "-k", "Shift_L"], check=True)

    def type_text(self, text, pid):
        # wtype would take a text that begins with "-" for an option.
        rest = text.lstrip("-")
        dashes = ["-k", "minus"] * (len(text) - len(rest))
        subprocess.run(["wtype", *dashes, *([rest] if rest else []), "-k", "Shift_L"], check=True)

    def close(self, pid):
        """Closes the window as the compositor does when the user asks."""
        swaymsg(f"[con_id={self._main_window(pid)['id']}] kill")

    def resize(self, pid, width, height):
        node = self._main_window(pid)
        # sway sizes the window with its border.
        width += node["rect"]["width"] - node["window_rect"]["width"]
        height += node["rect"]["height"] - node["window_rect"]["height"]
        swaymsg(f"[con_id={node['id']}] resize set width {width} px height {height} px")

    def app_id(self, pid):
        return self._main_window(pid)["app_id"]

    # The desktop group's questions, answered from sway's tree.
    def _node(self, window, pid):
        """sway's view of `window`: the main window, or the newest dialog."""
        if window.getRole() == pyatspi.ROLE_FRAME:
            return self._main_window(pid)

        def dialog():
            found = [node for node in self.windows(pid) if node.get("name") != "Video Converter"]
            return max(found, key=lambda node: node["id"]) if found else None

        return wait_until(dialog, timeout=5, what="the dialog on sway")

    def window_rect(self, window, pid):
        """The window with the title bar that sway draws above it."""
        rect = self._node(window, pid)["rect"]
        title = self._node(window, pid)["deco_rect"]["height"]
        return rect["x"], rect["y"] - title, rect["width"], rect["height"] + title

    def stacked_above(self, upper, lower, pid):
        """Floating windows are stacked in the order of their workspace's list."""
        upper_id, lower_id = self._node(upper, pid)["id"], self._node(lower, pid)["id"]

        def nodes(node):
            yield node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                yield from nodes(child)

        for node in nodes(json.loads(swaymsg("-t", "get_tree"))):
            order = [child["id"] for child in node.get("floating_nodes", [])]
            if upper_id in order and lower_id in order:
                return order.index(upper_id) > order.index(lower_id)
        raise AssertionError("the dialog and its window float on different workspaces")

    def activate(self, pid):
        """Focuses the main window as a task bar does through sway (its
        foreign-toplevel activation does what this command does)."""
        swaymsg(f"[con_id={self._main_window(pid)['id']}] focus")

    def modal_focus(self):
        raise NotOffered(
            "sway gives the keyboard to whichever window is clicked or focused, and raises it over"
            " its dialog: it knows no modal dialogs (GTK's grab still sends the keys to the dialog)"
        )

    def dialog_hints(self, dialog, pid):
        raise NotOffered("sway's tree shows neither a window's parent nor whether it is modal")


def swaymsg(*words):
    return subprocess.run(["swaymsg", *words], check=True, capture_output=True, text=True).stdout

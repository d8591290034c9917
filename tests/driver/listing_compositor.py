"""What the Wayland compositors that list their windows to a client (sway
through its IPC, KWin through its scripts) share: the input device that the
tests join to the seat, and the way a click finds its window's place on the
screen, since a Wayland client knows where its widgets are on their
window's surface only."""

import atexit
import subprocess

import pyatspi

from .base import DisplayServer, extents, top_level, wait_until


class InputClient:
    """A small Wayland client built with the tests (tests/*.c) that joins a
    device to the seat and keeps it there for as long as the tests run: a
    device that arrives with each key or click loses its first one while
    clients take in that the seat has it. It says "ready" once the device is
    there, then takes one command a line and answers "done" once the
    compositor has taken it."""

    def __init__(self, program, what):
        self.what = what
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline() != "ready\n":
            raise AssertionError(f"{what} ({program}) did not start")
        atexit.register(self.stop)

    def send(self, *commands):
        for command in commands:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
            if self.process.stdout.readline() != "done\n":
                raise AssertionError(f"{self.what} failed at: {command}")

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


class ListingCompositor(DisplayServer):
    """A compositor that lists the windows of a process. `windows` gives
    each as a dict with at least "id", "main" (whether it is the main
    window), "order" (higher is newer or higher in the stack), "title",
    "app_id" and "surface" (x, y, width and height of its surface on the
    screen, as the compositor has it), besides the compositor's own keys."""

    protocol = "wayland"
    input_device = None  # the program of the InputClient that clicks, and what it is

    def __init__(self, setup):
        super().__init__(setup)
        self.pointer_events = 0
        self.device = None

    def start_devices(self):
        if self.device is None:
            self.device = InputClient(*self.input_device)

    def _input(self, *commands):
        self.start_devices()
        self.device.send(*commands)

    def windows(self, pid):
        raise NotImplementedError

    def _placed_windows(self, pid):
        """The windows of `pid`, where the compositor has them for a click."""
        return self.windows(pid)

    def _corner(self, window, width, height):
        """Where on the screen the corner is, from which the extents of a
        window of `width` x `height` count, if `window` shows one; else None."""
        raise NotImplementedError

    def _move_and_click(self, x, y):
        """Moves the pointer to x, y on the screen and clicks there."""
        raise NotImplementedError

    def click(self, pid, accessible):
        x, y, width, height = extents(accessible)
        left, top = self._origin(pid, top_level(accessible))
        self.pointer_events += 1
        self._move_and_click(left + x + width // 2, top + y + height // 2)

    def _origin(self, pid, window):
        """Where on the screen the corner of `window` is, from which its
        widgets' extents count. A window that has just opened or changed can
        show the compositor one size and the accessibility bus another for a
        moment."""
        main = window.getRole() == pyatspi.ROLE_FRAME

        def origin():
            _, _, width, height = extents(window)
            found = [
                (shown["order"], corner)
                for shown in self._placed_windows(pid)
                if shown["main"] == main and (corner := self._corner(shown, width, height))
            ]
            return max(found)[1] if found else None  # the newest

        return wait_until(
            origin,
            timeout=5,
            what=f"the window on {self.window_manager}",
            describe=lambda: f"{self.window_manager} shows no window of {extents(window)[2:]} for the program,"
            f" only {[(shown['title'], shown.get('surface', shown.get('place'))) for shown in self.windows(pid)]}",
        )

    def _main_window(self, pid):
        """The compositor's view of the main window, which it may show a
        moment after the accessibility bus does."""
        return wait_until(
            lambda: next((shown for shown in self.windows(pid) if shown["main"]), None),
            timeout=5,
            what=f"the window on {self.window_manager}",
        )

    def _shown(self, pid, window):
        """The compositor's view of `window`: the main window, or the newest
        dialog of its size."""
        if window.getRole() == pyatspi.ROLE_FRAME:
            return self._main_window(pid)
        _, _, width, height = extents(window)

        def dialog():
            found = [s for s in self.windows(pid) if not s["main"] and self._corner(s, width, height)]
            return max(found, key=lambda shown: shown["order"]) if found else None

        return wait_until(dialog, timeout=5, what=f"the dialog on {self.window_manager}")

    def app_id(self, pid):
        return self._main_window(pid)["app_id"]

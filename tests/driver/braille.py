"""A braille display that exists only in software, and what it shows.

BRLTTY, from the release's own package, drives it with its Virtual driver
("vr"): BRLTTY listens on a socket of this folder's, the test connects as the
display, says how many cells it has, and from then on BRLTTY sends it each
line as it changes ("Braille" with each cell's dots, "Visual" with the text
the line was made from), and takes its keys ("Route N", the routing key over
cell N, counted from 1). BRLTTY reads no screen of its own (screen driver
"no"): the only line it shows is the one a BrlAPI client, Orca, writes.

BrlAPI's clients find BRLTTY on a local socket, /var/lib/BrlAPI/N, where N is
the host ":N" that BRLTTY is given and the client finds in $BRLAPI_HOST; the
folder is made for it, world-writable like /tmp/.X11-unix, and N here is the
test's own process number, which no other process on the machine has while
the test runs (a machine's own BRLTTY takes ":0"). BRLTTY removes the socket
as it ends on SIGTERM, which it handles only while its display is connected:
so the test ends BRLTTY before it leaves. A key of the test's own
($BRLAPI_AUTH) lets only the test's Orca in.

BRLTTY started by root loads kernel modules (the PC speaker, uinput) and beeps
through /dev/tty0; started by any other user it does neither. Under root, so
in every clean root, it runs as nobody, in a folder nobody owns.

The cells are read back as a user feels them: each one's dots, through the
text table BRLTTY translates with (North American Braille Computer Code,
en-nabcc, where each character has its own 8-dot cell), with the dots 7 and 8
that Orca adds to underline the focused object and its caret left aside. A
cell whose dots do not agree with the text it was made from shows as "?".
"""

import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

from .base import TIMEOUT, wait_until

TABLE = "en-nabcc"
# As many cells as the longest displays have: each line Orca writes for this
# window fits whole, and Orca pans none of them.
CELLS = 80
UNDERLINE = {7, 8}
# BRLTTY's own words, shown before Orca has written anything.
NO_SCREEN = "no screen"

_COMMAND = re.compile(r'^(\w+) "((?:[^"\\]|\\.)*)"\r?$')


def missing():
    """Why this release's BRLTTY offers no display in software, or None:
    Debian's BRLTTY 6.9 (testing) is built without the Virtual driver."""
    brltty = shutil.which("brltty")
    if brltty is None:
        return "BRLTTY is not installed (scripts/install-deps test)"
    folders = [Path(p) / "brltty" for p in ("/lib", "/usr/lib", "/usr/lib64")]
    if not any((folder / "libbrlttybvr.so").exists() for folder in folders):
        # From its package: "brltty --version" would make BRLTTY's folder
        # in /var/lib.
        asked = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "brltty"], capture_output=True, text=True)
        version = f"BRLTTY {asked.stdout}" if asked.returncode == 0 else "BRLTTY"
        return (
            f"{version} is built without its Virtual driver (libbrlttybvr.so), the only display in software "
            "that a test can read and press"
        )
    return None


def _table():
    """Each cell's dots 1 to 6, as frozensets, and the characters they stand
    for in BRLTTY's text table, as it wrote each of them with dots 7 and 8."""
    path = Path("/etc/brltty/Text") / f"{TABLE}.ttb"
    cells = {}
    for match in re.finditer(r"^char \\X([0-9A-Fa-f]{2}) \(([1-8 ]{8})\)", path.read_text(), re.MULTILINE):
        cells[chr(int(match.group(1), 16))] = frozenset(int(d) for d in match.group(2) if d != " ")
    return cells


def _unescape(text):
    return re.sub(r"\\X([0-9A-Fa-f]{2})|\\(.)", lambda m: chr(int(m.group(1), 16)) if m.group(1) else m.group(2), text)


class BrailleDisplay:
    """One BRLTTY with its virtual display, and every line it has shown."""

    def __init__(self):
        self.table = _table()
        self.host = f":{os.getpid()}"
        self.folder = None
        self.process = None
        self.connection = None
        self.lines = []  # each line shown, as read from its cells
        self.ready = 0  # the first line a test follows from, of its choosing
        self.changed = threading.Condition()
        self.reader = None

    @property
    def environment(self):
        """What a BrlAPI client needs to find this BRLTTY and be let in."""
        return {"BRLAPI_HOST": self.host, "BRLAPI_AUTH": f"keyfile:{self.folder / 'key'}"}

    def start(self):
        # Beside the HOME that tests/headless made, in its folder that others
        # may pass through but not list; the test's own folders are the
        # test's user's alone, and BRLTTY may run as nobody.
        self.folder = Path(tempfile.mkdtemp(prefix="brltty-", dir=Path.home().parent))
        key = self.folder / "key"
        key.write_text(secrets.token_hex(32))
        as_user = []
        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for path in (self.folder, key):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            as_user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        log = self.folder / "brltty.log"
        self.process = subprocess.Popen(
            [*as_user, "brltty", "--no-daemon", "--standard-error", "--log-level=notice",
             # Its own settings alone: none of the machine's, none saved.
             "--configuration-file=/dev/null", f"--preferences-file={self.folder / 'preferences'}",
             f"--updatable-directory={self.folder}", f"--writable-directory={self.folder}",
             "--braille-driver=vr", f"--braille-device=server:{self.folder / 'display'}",
             "--screen-driver=no", "--speech-driver=no", f"--text-table={TABLE}",
             f"--api-parameters=auth=keyfile:{key},host={self.host}",
             "--override-preferences=alert-tunes=no",
             "--start-message=", "--stop-message="],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log.open("w"),
        )  # fmt: skip
        self.connection = socket.socket(socket.AF_UNIX)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"BRLTTY ended as it started:\n{log.read_text()}")
            try:
                self.connection.connect(str(self.folder / "display"))
            except OSError:
                return False
            return True

        wait_until(listening, what="BRLTTY to listen for its display")
        self.connection.sendall(f"cells {CELLS}\n".encode())
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # BRLTTY, with no screen to read, says so once it has its display:
        # from then on its BrlAPI socket takes clients.
        self.wait_for(NO_SCREEN, what="BRLTTY's first line")

    def _read(self):
        visual = None
        for line in self.connection.makefile("r", encoding="utf-8", errors="replace"):
            found = _COMMAND.match(line)
            if not found:
                continue
            command, operand = found.group(1), _unescape(found.group(2))
            if command == "Visual":
                visual = operand
            elif command == "Braille":
                shown = self._read_cells(operand.split("|"), visual or "")
                with self.changed:
                    self.lines.append(shown)
                    self.changed.notify_all()

    def _read_cells(self, cells, visual):
        """The text the cells show: each cell's character where its dots
        (but 7 and 8) are those of the text's character there."""
        text = []
        for cell, character in zip(cells, visual.ljust(len(cells))):
            dots = frozenset(int(d) for d in cell if d.isdigit())
            written = self.table.get(character)
            text.append(character if written is not None and dots - UNDERLINE == written - UNDERLINE else "?")
        return "".join(text).rstrip()

    @property
    def line(self):
        """The line it shows now."""
        with self.changed:
            return self.lines[-1] if self.lines else None

    def wait_for(self, expected, timeout=TIMEOUT, what=None):
        """Waits until it shows `expected`, and fails with what it showed
        meanwhile."""
        self._wait(lambda: self.lines and self.lines[-1] == expected, what or repr(expected), timeout)

    def wait_shown(self, expected, timeout=TIMEOUT):
        """Waits until it has shown `expected`, now or before."""
        self._wait(lambda: expected in self.lines, repr(expected), timeout)

    def _wait(self, shown, what, timeout):
        with self.changed:
            if not self.changed.wait_for(shown, timeout):
                raise AssertionError(f"timed out waiting for {what}: the display showed {self.lines[-10:]!r}")

    def showing(self, expected, timeout=TIMEOUT):
        """The line it shows once it has shown `expected` (at once if it
        shows it already), or once `timeout` has passed."""
        try:
            self.wait_for(expected, timeout)
        except AssertionError:
            pass  # the caller compares what was shown
        return self.line

    def settle(self, quiet=0.5):
        """Waits until it has shown no new line for `quiet` seconds."""
        with self.changed:
            while True:
                count = len(self.lines)
                self.changed.wait(quiet)
                if len(self.lines) == count:
                    return

    def route(self, cell):
        """Presses the routing key over `cell` (counted from 0)."""
        self.connection.sendall(f"Route {cell + 1}\n".encode())

    def stop(self):
        if self.process is None:
            return
        # While its display is connected, so that it handles the signal and
        # removes its BrlAPI socket.
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"BRLTTY did not end on SIGTERM; its socket /var/lib/BrlAPI/{self.host[1:]} stays")
        finally:
            self.connection.close()
            self.process = None
            shutil.rmtree(self.folder, ignore_errors=True)

"""The Orca screen reader, started as a user starts it, and what it says.

Orca runs from the release's own package on the display that tests/headless
started, with the private session bus and HOME that tests/headless made, so
nothing of the machine's settings changes. Its speech goes through
speech-dispatcher to the dummy module (tests/orca/speechd.conf), so no sound
device is needed, and Orca keeps its default settings but for the echo of
typed keys (tests/orca/user-settings.conf, or GSettings in the private home).
What it says is read from its debug record, where each utterance is a
"SPEECH OUTPUT" line. Orca writes that record line by line only to a
terminal, so it runs under script(1), which copies the terminal to a file as
it comes. On Wayland, Orca 48 and later hear the keyboard through the
keyboard monitor that mutter and gnome-shell offer
(org.freedesktop.a11y.Manager), so keys sent through the compositor's remote
desktop API reach Orca as a keyboard's do.
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path


from .base import TIMEOUT, wait_until

SETTINGS = Path(__file__).parents[1] / "orca"
TYPING_ECHO = "org.gnome.Orca.TypingEcho"
# Not a display's name: no X server answers to it.
NO_DISPLAY = ":none"

# "SPEECH OUTPUT: 'text'", then the voice, which Orca 43 writes at once and
# Orca 48 after a space.
SPEECH = re.compile(r" - SPEECH OUTPUT: '(.*?)'(?: voice=\S+)?(?: ?\{.*)?\r?$", re.MULTILINE)


def version():
    """The installed Orca's version: (43, 1) on Debian 12, (48, 1) on Debian 13.
    Read from its package, not from "orca --version": Orca refuses to start
    while any other process of its user is named orca, even one that only
    prints its version, and another run's test collection would be one."""
    from orca import orca_platform

    return tuple(int(part) for part in re.search(r"(\d+)\.(\d+)", orca_platform.version).groups())


def _in_private_home():
    """Refuses to change settings anywhere but in the HOME that tests/headless made."""
    if "VIDEO_CONVERTER_DISPLAY" not in os.environ or Path.home() == Path(pwd.getpwuid(os.getuid()).pw_dir):
        raise RuntimeError("Orca changes its user's settings: run the tests under tests/headless")


class Orca:
    """One Orca, and the utterances it has spoken so far."""

    def __init__(self, folder):
        self.folder = folder
        self.record = folder / "orca.typescript"
        self.process = None
        self.lock = None
        self.heard = 0  # utterances taken by `listen` so far

    def start(self):
        _in_private_home()
        # Orca allows one Orca per user, whatever the display: it refuses to
        # start beside another, and --replace would kill the user's own. So
        # screen-reader runs take turns, from any copy of the tree and in any
        # root, and an Orca already running is reported, not replaced. The
        # turn is a name in the abstract socket namespace: it leaves no file
        # and ends with the process that holds it.
        self.lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        wait_until(lambda: _try_lock(self.lock), timeout=600, what="the other screen-reader run to end")
        # What GNOME's accessibility switch sets; toolkits that read it turn
        # their bridge to the accessibility bus on.
        subprocess.run(
            ["gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true"], check=True
        )
        config = Path(os.environ.get("XDG_CONFIG_HOME") or Path.home() / ".config") / "speech-dispatcher"
        config.mkdir(parents=True, exist_ok=True)
        shutil.copy(SETTINGS / "speechd.conf", config / "speechd.conf")
        _quiet_key_echo()
        env = dict(os.environ)
        if "DISPLAY" not in env and version() < (51, 0):
            # On Wayland, Orca before 51 still hands $DISPLAY to xkbcomp at
            # start-up, and ends when it is unset. A name that is no display
            # at all lets it start, and no X server can take its keyboard
            # map for one of its own.
            env["DISPLAY"] = NO_DISPLAY
        self.process = subprocess.Popen(
            ["script", "--quiet", "--flush", "--return", "--command",
             "exec orca --debug-file=/dev/tty", str(self.record)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
        )  # fmt: skip

        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f"Orca ended before it was ready; it wrote:\n{self._text()[-2000:]}")
            return "Screen reader on" in self.utterances()

        wait_until(ready, timeout=60, what="Orca to be ready")
        if "Speech Dispatcher service failed to connect" in self._text():
            raise AssertionError(f"Orca has no speech: speech-dispatcher did not start; see {self.record}")
        self.forget()

    def stop(self):
        if self.process is not None:
            self._end_orca()
        # Orca's speech-dispatcher outlives it for a while; its pid file names
        # it. The next test's Orca starts one of its own, which fails to
        # connect while this one still holds the socket, so it is waited for.
        runtime = Path(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"))
        ending = []
        for pid_file in (runtime / "speech-dispatcher" / "pid").glob("*.pid"):
            try:
                pid = int(pid_file.read_text())
                os.kill(pid, signal.SIGTERM)
                ending.append(pid)
            except (ValueError, ProcessLookupError):
                pass
        for pid in ending:
            try:
                wait_until(lambda: not _alive(pid), timeout=5, what="speech-dispatcher to end")
            except AssertionError:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.lock is not None:
            self.lock.close()
            self.lock = None

    def _end_orca(self):
        # Orca is script's one child; script ends with it and reaps it. Orca
        # handles SIGTERM only once some event wakes its Python code, which,
        # with no window left, may never come.
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        orcas = [int(pid) for pid in children.read_text().split()] if children.exists() else []
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in orcas:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                self.process.wait(2)
                break
            except subprocess.TimeoutExpired:
                continue
        else:
            self.process.kill()
            self.process.wait()
        self.process = None

    def _text(self):
        return self.record.read_bytes().decode(errors="replace") if self.record.exists() else ""

    def utterances(self):
        """Everything Orca has said, in order. Orca ends some utterances
        with a full stop, and the same one with or without it depending on
        the event that led to it; the stop is left out."""
        return [m.group(1).removesuffix(".") for m in SPEECH.finditer(self._text())]

    def forget(self):
        """Takes what Orca has said so far as heard."""
        self.heard = len(self.utterances())

    def listen(self, *expected, timeout=TIMEOUT, settle=0.5):
        """What Orca says from now on: waits until it has said each of
        `expected` in order (each a whole utterance), or `timeout` has
        passed, then until it has been silent for `settle` seconds. Returns
        every utterance since the last call."""

        def heard_all():
            new = self.utterances()[self.heard:]
            position = 0
            for text in expected:
                if text not in new[position:]:
                    return False
                position = new.index(text, position) + 1
            return True

        try:
            wait_until(heard_all, timeout, f"Orca to say {expected!r}", interval=0.05)
        except AssertionError:
            pass  # the caller compares what was said
        count = len(self.utterances())
        while True:
            time.sleep(settle)
            now = len(self.utterances())
            if now == count:
                break
            count = now
        new = self.utterances()[self.heard:]
        self.heard += len(new)
        return new


def _quiet_key_echo():
    """Orca's defaults but for the echo of each key, which Orca records just
    as it records speech. Orca 43 and 48 read it from user-settings.conf;
    Orca 51 ignores that file and reads GSettings."""
    prefs = Path(os.environ.get("XDG_DATA_HOME") or Path.home() / ".local" / "share") / "orca"
    prefs.mkdir(parents=True, exist_ok=True)
    shutil.copy(SETTINGS / "user-settings.conf", prefs / "user-settings.conf")
    schemas = subprocess.run(
        ["gsettings", "list-relocatable-schemas"], check=True, capture_output=True, text=True
    ).stdout.split()
    if TYPING_ECHO in schemas:
        subprocess.run(
            ["gsettings", "set", f"{TYPING_ECHO}:/org/gnome/orca/default/typing-echo/", "key-echo", "false"],
            check=True,
        )


def _alive(pid):
    """Whether process `pid` runs, not merely waits to be reaped."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def _try_lock(sock):
    try:
        sock.bind("\0video-converter-screen-reader")
    except OSError:
        return False
    return True


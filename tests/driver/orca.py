"""The Orca screen reader, started as a user starts it, and what it says.

Orca runs from the release's own package on the display that tests/headless
started, with the private session bus and HOME that tests/headless made, so
nothing of the machine's settings changes. Its speech goes through
speech-dispatcher to the dummy module (tests/orca/speechd.conf), so no sound
device is needed, and Orca keeps its default settings but for the echo of
typed keys and braille (`_settings`, in the private home).
What it says is read from its debug record, where each utterance is a
"SPEECH OUTPUT" line. Orca writes that record line by line only to a
terminal, so it runs under script(1), which copies the terminal to a file as
it comes.

On X11, keys reach Orca and the window alike through the X server's test
extension, as a keyboard's would. On Wayland, Orca hears keys only through
the keyboard monitor of the compositor (org.freedesktop.a11y.Manager on the
session bus), which mutter, gnome-shell and KWin 6.3 and later offer and
Orca 48 and later use: keys sent through the compositor's own input
(mutter's remote desktop API, KWin's fake input) then reach Orca as a
keyboard's do. sway and labwc offer none, and Orca 43 (Debian 12) uses none: on
Wayland it sees keys only as the program reports them, and acts on none
that comes without a time stamp, as the tests' keys do (KP_Enter, its
"where am I", goes on to the window and presses Convert). The screen reader
tests skip there.

Orca allows one Orca for each user: it refuses to start while any process of
that user named orca runs, on any display and in any root, and with
--replace it kills them. So each Orca of the suite runs in a process
namespace of its own, where it sees no other process at all: it starts
beside the user's own Orca and beside another run's, and ends without
touching either. It still reaches the buses and speech-dispatcher, whose
sockets are files and abstract names that a process namespace does not hide.
Namespaces nest, so it is not hidden from Orcas outside: one that the user
starts while a test's runs refuses to start (or, with --replace, ends the
test's and fails that test).
"""

import os
import pwd
import json
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path


from .base import TIMEOUT, wait_until

SETTINGS = Path(__file__).parents[1] / "orca"
TYPING_ECHO = "org.gnome.Orca.TypingEcho"
BRAILLE = "org.gnome.Orca.Braille"
# Not a display's name: no X server answers to it.
NO_DISPLAY = ":none"

# "SPEECH OUTPUT: 'text'", then the voice, which Orca 43 writes at once and
# Orca 48 after a space.
SPEECH = re.compile(r" - SPEECH OUTPUT: '(.*?)'(?: voice=\S+)?(?: ?\{.*)?\r?$", re.MULTILINE)
# Orca's last words before it waits for events, once it has said "Screen
# reader on" and presented the window that was active as it started: Orca 43
# starts "the registry", Orca 48 and 51 "the Atspi main event loop".
STARTED = re.compile(r" - ORCA: Starting (?:registry|Atspi main event loop)\r?$", re.MULTILINE)


def version():
    """The installed Orca's version: (43, 1) on Debian 12, (48, 1) on Debian 13,
    (51, 1) on testing. Read from its package, not from "orca --version",
    which would be a process named orca outside any namespace (see above)."""
    from orca import orca_platform

    return tuple(int(part) for part in re.search(r"(\d+)\.(\d+)", orca_platform.version).groups())


def _in_private_home():
    """Refuses to change settings anywhere but in the HOME that tests/headless made."""
    if "VIDEO_CONVERTER_SETUP" not in os.environ or Path.home() == Path(pwd.getpwuid(os.getuid()).pw_dir):
        raise RuntimeError("Orca changes its user's settings: run the tests under tests/headless")


class Orca:
    """One Orca, and the utterances it has spoken so far."""

    def __init__(self, folder, braille=None):
        self.folder = folder
        self.braille = braille  # a driver.braille.BrailleDisplay, for Orca to write to
        self.record = folder / "orca.typescript"
        self.process = None  # unshare, whose child starts Orca in a namespace of its own
        self.namespace = None  # that namespace, as /proc names it
        self.heard = 0  # utterances taken by `listen` so far
        self.said_at_start = []  # what Orca said as it started, before it listened

    def start(self):
        _in_private_home()
        # What GNOME's accessibility switch sets; toolkits that read it turn
        # their bridge to the accessibility bus on.
        subprocess.run(
            ["gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true"], check=True
        )
        config = Path(os.environ.get("XDG_CONFIG_HOME") or Path.home() / ".config") / "speech-dispatcher"
        config.mkdir(parents=True, exist_ok=True)
        shutil.copy(SETTINGS / "speechd.conf", config / "speechd.conf")
        _settings(braille=self.braille is not None)
        env = dict(os.environ)
        if self.braille:
            env.update(self.braille.environment)
        if "DISPLAY" not in env and version() < (51, 0):
            # On Wayland, Orca before 51 still hands $DISPLAY to xkbcomp at
            # start-up, and ends when it is unset. A name that is no display
            # at all lets it start, and no X server can take its keyboard
            # map for one of its own.
            env["DISPLAY"] = NO_DISPLAY
        errors = self.folder / "namespace.log"
        with errors.open("w") as log:
            # sh, not script, is the namespace's first process, which
            # inherits every process whose parent ends: speech-dispatcher's
            # own, as it makes itself a daemon. script (util-linux 2.41) would
            # wait there for one of them to end and stop copying the record
            # meanwhile; sh reaps them as they end.
            self.process = subprocess.Popen(
                [*_own_namespace(), "sh", "-c", '"$@"; exit $?', "sh",
                 "script", "--quiet", "--flush", "--return", "--command",
                 "exec orca --debug-file=/dev/tty", str(self.record)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, env=env,
            )  # fmt: skip

        def ready():
            if self.process.poll() is not None:
                raise AssertionError(
                    f"Orca ended before it was ready; unshare wrote:\n{errors.read_text()}"
                    f"Orca wrote:\n{self._text()[-2000:]}"
                )
            if self.namespace is None:
                # unshare's own link names the namespace its child runs in, for
                # as long as unshare, not yet waited for, lives.
                link = os.readlink(f"/proc/{self.process.pid}/ns/pid_for_children")
                if link != os.readlink("/proc/self/ns/pid"):
                    self.namespace = link
            return STARTED.search(self._text()) is not None

        wait_until(ready, timeout=60, what="Orca to be ready")
        if "Speech Dispatcher service failed to connect" in self._text():
            raise AssertionError(f"Orca has no speech: speech-dispatcher did not start; see {self.record}")
        self.said_at_start = self.utterances()
        self.forget()

    def stop(self):
        if self.process is None:
            return
        # Everything in the namespace is this Orca's: sh, script, Orca, and
        # the speech-dispatcher Orca started. Orca handles SIGTERM only once
        # some event wakes its Python code, which, with no window left, may
        # never come. unshare ends once the namespace's first process, sh,
        # has ended, and the kernel has ended every other one in it before:
        # so the next test's speech-dispatcher finds its socket free.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in _members(self.namespace):
                _signal(pid, self.namespace, sig)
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


def _settings(braille):
    """Orca's defaults but for the echo of each key, which Orca records just
    as it records speech, and braille: on, as a user turns it on in Orca's
    preferences, where the test gives Orca a display; off otherwise, where
    Orca's default (on) would write to the machine's own BRLTTY, and so to
    the user's own braille display. Orca 43 and 48 read them from
    user-settings.conf; Orca 51 ignores that file and reads GSettings."""
    prefs = Path(os.environ.get("XDG_DATA_HOME") or Path.home() / ".local" / "share") / "orca"
    prefs.mkdir(parents=True, exist_ok=True)
    settings = json.loads((SETTINGS / "user-settings.conf").read_text())
    settings["general"]["enableBraille"] = braille
    (prefs / "user-settings.conf").write_text(json.dumps(settings, indent=4))
    schemas = subprocess.run(
        ["gsettings", "list-relocatable-schemas"], check=True, capture_output=True, text=True
    ).stdout.split()
    if TYPING_ECHO in schemas:
        subprocess.run(
            ["gsettings", "set", f"{TYPING_ECHO}:/org/gnome/orca/default/typing-echo/", "key-echo", "false"],
            check=True,
        )
    if BRAILLE in schemas:
        subprocess.run(
            ["gsettings", "set", f"{BRAILLE}:/org/gnome/orca/default/braille/", "enabled", str(braille).lower()],
            check=True,
        )


def _own_namespace():
    """unshare's options for a process namespace of Orca's own, with its own
    /proc, where pgrep sees only what runs in it. unshare makes that /proc
    private before it mounts it, so nothing outside sees the mount; the other
    mounts' propagation it leaves as it is, since in a chroot (a release's
    root) / is no mount point whose propagation it could change. A user who
    is not root may make the namespace only inside a user namespace of their
    own, which maps their own uid (--map-current-user, util-linux 2.38 and
    later), so that the session bus, which checks it, still knows them; where
    a system allows users no user namespace, unshare's message fails the test."""
    own = ["unshare", "--pid", "--fork", "--mount-proc", "--propagation", "unchanged", "--kill-child"]
    return own if os.getuid() == 0 else [*own, "--user", "--map-current-user"]


def _members(namespace):
    """The processes in the process namespace `namespace` ("pid:[...]"), as
    this namespace numbers them."""
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "ns" / "pid") == namespace:
                    pids.append(int(entry.name))
            except OSError:
                pass  # ended, or not the user's
    return pids


def _signal(pid, namespace, sig):
    """Sends `sig` to process `pid` only while it is the one in `namespace`
    that was found: the handle taken first keeps a number freed and reused
    meanwhile from naming another process."""
    try:
        handle = os.pidfd_open(pid)
    except OSError:
        return
    try:
        if os.readlink(f"/proc/{pid}/ns/pid") == namespace:
            signal.pidfd_send_signal(handle, sig)
    except OSError:
        pass
    finally:
        os.close(handle)

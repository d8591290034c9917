"""Started from a terminal: FFmpeg never reads it, whatever the user types there.

Each test starts an interactive bash, with job control, on a pseudo-terminal
of its own, and types the command that starts the program, as a user does.
The input is a named pipe that the test fills, so that real FFmpeg is still at
work, or still waiting for its input, at the moment that matters.
"""

import fcntl
import os
import re
import select
import shlex
import signal
import subprocess
import termios
import threading
import time
from pathlib import Path

import pytest

from driver import FAILURE, SUCCESS, TIMEOUT, SlowInput, make_clip, streams, wait_until

CLIP_SECONDS = 4  # the length of the stream_clip fixture


class Terminal:
    """An interactive bash on a pseudo-terminal, and everything it has shown."""

    def __init__(self, cwd):
        self.master, slave = os.openpty()
        self.shell = subprocess.Popen(
            ["bash", "--norc", "--noprofile", "-i"],
            stdin=slave,
            stdout=slave,
            stderr=slave,
            cwd=cwd,
            env={**os.environ, "PS1": "$ ", "TERM": "xterm"},
            start_new_session=True,
            preexec_fn=self._as_a_terminal_window_starts_it,
        )
        os.close(slave)
        self.output = b""
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @staticmethod
    def _as_a_terminal_window_starts_it():
        # The terminal becomes the new session's controlling terminal, so
        # that bash turns job control on, as in a terminal window.
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        # Ctrl+C and Ctrl+\ do what they do there, also when the tests run
        # as a background command (as tests/in-root runs them), whose
        # ignoring of both a shell would hand on to the programs it starts.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    def _read(self):
        # A read blocked in this thread would keep the terminal open after
        # close, so it reads only what poll says is there.
        waiting = select.poll()
        waiting.register(self.master, select.POLLIN)
        while not self.closing.is_set():
            if not waiting.poll(50):
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data

    def shown(self):
        with self.lock:
            return self.output.decode(errors="replace")

    def type(self, text):
        os.write(self.master, text.encode())

    def run(self, line):
        """Types `line` and returns what it printed between two markers. The
        markers are computed by the shell, so the echo of the typed line
        cannot be mistaken for them."""
        start = len(self.shown())
        self.type(f"echo @@$((1))@@; {line}; echo @@$((2))@@\n")
        found = wait_until(
            lambda: re.search(r"@@1@@\r?\n(.*?)@@2@@", self.shown()[start:], re.S), what=line
        )
        return found.group(1).replace("\r\n", "\n")

    def settings(self):
        """The terminal's settings, as `stty -g` gives them."""
        return re.search(r"[0-9a-f]+(:[0-9a-f]+){10,}", self.run("stty -g")).group(0)

    def close(self):
        """Closes the terminal, as closing its window does: the shell and its
        jobs are sent SIGHUP."""
        self._let_go()
        self.shell.wait(TIMEOUT)

    def end(self):
        self.shell.kill()
        self.shell.wait()
        if self.master is not None:
            self._let_go()

    def _let_go(self):
        # The reader stops before the descriptor is closed: a program of the
        # test's may still hold the terminal, and the next test's terminal
        # may get the same descriptor, whose output the reader would take.
        self.closing.set()
        self.reader.join()
        os.close(self.master)
        self.master = None


class StartedFromTerminal:
    """The program as the shell in `terminal` started it, with the methods of a
    Popen that the window driver uses. Its status is what the shell reports."""

    def __init__(self, terminal, background, before=""):
        self.terminal = terminal
        self.background = background
        self.before = before  # a command the program is started through, such as nohup
        self.pid = None
        self.returncode = None
        self.gone = None

    def __call__(self, command, env, cwd):
        # What the test sets beyond the terminal's own environment.
        settings = " ".join(
            f"{key}={shlex.quote(value)}" for key, value in env.items() if os.environ.get(key) != value
        )
        words = " ".join(shlex.quote(word) for word in command)
        start = len(self.terminal.shown())
        if self.background:
            # A job of its own in the background; the shell waits for it.
            then = "wait $pid"
        else:
            # Started as a job to learn its process ID, then brought to the
            # foreground, where it owns the terminal as a plain start does.
            then = "fg >/dev/null"
        line = f'{settings} {self.before} {words} & pid=$!; echo "@@pid=$pid@@"; {then}; echo "@@status=$?@@"'
        self.terminal.type(f"cd {shlex.quote(str(cwd))}; {line}\n")
        self.start = start
        found = wait_until(
            lambda: re.search(r"@@pid=(\d+)@@", self.terminal.shown()[start:]),
            what="the program to start",
        )
        self.pid = int(found.group(1))
        return self

    def poll(self):
        if self.returncode is None:
            found = re.search(r"@@status=(\d+)@@", self.terminal.shown()[self.start :])
            if found:
                self.returncode = int(found.group(1))
            elif self.terminal.master is None or not Path(f"/proc/{self.pid}").exists():
                # The shell reaps the program a moment before it prints the
                # status; gone for long with no status, its shell ended first.
                self.gone = self.gone or time.monotonic()
                if time.monotonic() - self.gone > 2:
                    self.returncode = -1
        return self.returncode

    def wait(self, timeout=None):
        try:
            wait_until(lambda: self.poll() is not None, timeout or TIMEOUT, "the program to end")
        except AssertionError as error:
            raise subprocess.TimeoutExpired("video-converter", timeout) from error
        return self.returncode

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture
def slow_input(stream_clip, tmp_path):
    source = SlowInput(tmp_path, stream_clip)
    yield source
    source.release()


@pytest.fixture
def terminal(tmp_path):
    term = Terminal(tmp_path)
    term.run("true")  # the shell is ready
    yield term
    term.end()


def descendants(pid):
    """Every process below `pid`: {pid: (command, state, process group)}."""
    parents, info = {}, {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        command = text[text.index("(") + 1 : text.rindex(")")]
        fields = text[text.rindex(")") + 2 :].split()
        child = int(stat.parent.name)
        parents[child] = int(fields[1])
        info[child] = (command, fields[0], int(fields[2]))
    found, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found[child] = info[child]
                todo.append(child)
    return found


def ffmpeg_of(pid):
    found = descendants(pid).items()
    return next((child for child, (command, _, _) in found if command == "ffmpeg"), None)


def duration(path):
    return float(streams(path)["video"]["duration"])


def start_converting(window, started, source):
    """Fills the entries, presses Convert and returns FFmpeg's process ID once
    FFmpeg is at work on the first half of the input."""
    window.fill(str(source.path), "edit.mov")
    window.press_convert()
    ffmpeg = wait_until(lambda: ffmpeg_of(started.pid), what="ffmpeg to start")
    source.half.wait(TIMEOUT)
    return ffmpeg


def test_a_background_job_converts_and_is_never_stopped(terminal, launch, slow_input, tmp_path):
    source = slow_input
    started = StartedFromTerminal(terminal, background=True)
    window = launch(start=started, cwd=tmp_path)
    states = set()
    watching = threading.Event()

    def watch():
        while not watching.wait(0.01):
            states.update(state for _, state, _ in descendants(terminal.shell.pid).values())

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    start_converting(window, started, source)
    source.finish()
    assert window.dismiss() == SUCCESS
    watching.set()
    watcher.join()

    assert "T" not in states
    assert duration(tmp_path / "edit.mov") == pytest.approx(CLIP_SECONDS, abs=0.1)


def test_an_existing_output_is_refused_at_once_and_left_as_it_was(
    terminal, launch, stream_clip, tmp_path
):
    existing = tmp_path / "edit.mov"
    existing.write_bytes(b"an earlier edit\n")
    window = launch(start=StartedFromTerminal(terminal, background=False), cwd=tmp_path)

    assert window.convert(str(stream_clip), existing.name) == FAILURE
    assert existing.read_bytes() == b"an earlier edit\n"
    # FFmpeg still prints its question, but answers it itself from the empty
    # input instead of waiting in the terminal for the user (in colour, on a
    # terminal).
    # The message can come before the terminal has shown FFmpeg's last words.
    wait_until(
        lambda: re.search(r"Overwrite\? \[y/N\] (\x1b\[[0-9;]*m)?Not overwriting", terminal.shown()),
        what="FFmpeg's question, answered, in the terminal",
        describe=terminal.shown,
    )


def test_a_q_typed_in_the_terminal_does_not_cut_the_conversion(
    terminal, launch, slow_input, tmp_path
):
    source = slow_input
    started = StartedFromTerminal(terminal, background=False)
    window = launch(start=started, cwd=tmp_path)
    ffmpeg = start_converting(window, started, source)

    assert os.readlink(f"/proc/{ffmpeg}/fd/0") == "/dev/null"
    terminal.type("q")
    source.finish()
    assert window.dismiss() == SUCCESS
    assert duration(tmp_path / "edit.mov") == pytest.approx(CLIP_SECONDS, abs=0.1)

    # Once the program has ended, the shell reads the terminal again and
    # finds the q still there: it reached the terminal, and nothing took it.
    window.close()
    assert window.wait_prompt_exit() == 0
    shown = len(terminal.shown())
    terminal.type("\n")
    wait_until(
        lambda: "q: command not found" in terminal.shown()[shown:],
        what="the shell to read the q",
        describe=lambda: f"the terminal shows {terminal.shown()[shown:]!r}",
    )


@pytest.mark.parametrize("background", [False, True], ids=["foreground", "background"])
def test_closing_the_window_mid_run_leaves_the_terminal_as_it_was(
    terminal, launch, slow_input, tmp_path, background
):
    before = terminal.settings()
    source = slow_input
    started = StartedFromTerminal(terminal, background=background)
    window = launch(start=started, cwd=tmp_path)
    ffmpeg = start_converting(window, started, source)

    window.close()
    assert window.wait_prompt_exit() == 0
    assert terminal.settings() == before
    source.finish()  # FFmpeg, left to itself, finishes the file
    wait_until(lambda: not Path(f"/proc/{ffmpeg}").exists(), what="ffmpeg to finish")
    assert duration(tmp_path / "edit.mov") == pytest.approx(CLIP_SECONDS, abs=0.1)


def test_the_stand_in_sees_an_empty_input_when_started_from_a_terminal(
    terminal, launch, stand_in, tmp_path
):
    plan = "readlink /proc/$$/fd/0 >stdin-was; echo progress=end"
    started = StartedFromTerminal(terminal, background=False)
    window = launch(start=started, env=stand_in.env(plan), cwd=tmp_path)

    assert window.convert("in.mp4", "out.mov") == SUCCESS
    assert (tmp_path / "stdin-was").read_text().strip() == "/dev/null"


class InputCutShort(SlowInput):
    """The slow input, ended after its first half once the test lets it go on.
    FFmpeg, stopped while it waits for more, then finds the end there rather
    than the rest, which FFmpeg 7 and later would read and convert before
    they look at the signal (twice a second), as no file on disk comes that
    fast."""

    def _fill(self):
        with open(self.path, "wb") as fifo:
            fifo.write(self.data[: len(self.data) // 2])
            fifo.flush()
            self.half.set()
            self.go_on.wait()


LONG_CLIP_SECONDS = 20


@pytest.fixture(scope="session")
def long_stream_clip(tmp_path_factory):
    """The stream clip, long enough for FFmpeg to have written frames from its
    first half."""
    path = tmp_path_factory.mktemp("clip") / "long clip.ts"
    make_clip(path, LONG_CLIP_SECONDS, "640x360")
    return path


@pytest.fixture
def input_cut_short(long_stream_clip, tmp_path):
    source = InputCutShort(tmp_path, long_stream_clip)
    yield source
    source.release()


def ctrl_c_in_the_terminal(terminal, source):
    terminal.type("\x03")


def kill_int_from_another_terminal(terminal, source):
    """`pgrep -a ffmpeg`, then `kill -INT` with the first word of the line that
    shows the file names."""
    listed = subprocess.run(["pgrep", "-a", "ffmpeg"], capture_output=True, text=True).stdout
    (line,) = [line for line in listed.splitlines() if str(source.path) in line and "edit.mov" in line]
    subprocess.run(["kill", "-INT", line.split()[0]], check=True)


def plays(path):
    """What FFmpeg reads of `path` from end to end, and what it had to say."""
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "null", "-"],
                             capture_output=True, text=True)  # fmt: skip
    return decoded.returncode, decoded.stderr


# The ways the README offers to stop a conversion: Ctrl+C where the program
# runs in the foreground, which ends the program too; after a start in the
# background (or from a menu, with no terminal), kill -INT, after which the
# window tells the end.
@pytest.mark.parametrize(
    "background, stop",
    [(False, ctrl_c_in_the_terminal), (True, kill_int_from_another_terminal)],
    ids=["ctrl_c_in_the_foreground", "kill_int_after_a_background_start"],
)
def test_stopping_ffmpeg_as_the_readme_says_leaves_a_short_file_that_plays(
    terminal, launch, input_cut_short, tmp_path, background, stop
):
    source = input_cut_short
    started = StartedFromTerminal(terminal, background=background)
    window = launch(start=started, cwd=tmp_path)
    ffmpeg = start_converting(window, started, source)
    # FFmpeg reads some seconds before it writes the first frame.
    output = tmp_path / "edit.mov"
    wait_until(lambda: output.exists() and output.stat().st_size > 1_000_000, what="the output file to grow")

    stop(terminal, source)
    # FFmpeg waits in its read of the pipe, where a file on disk never keeps
    # it; the end of its input lets it go on. Without the signal, that end
    # would give a short file too, but FFmpeg's success.
    source.finish()
    if background:
        assert window.dismiss() == FAILURE
        assert started.poll() is None, "the program ended with its FFmpeg"
    else:
        wait_until(
            lambda: "received signal 2" in terminal.shown()[started.start :],
            what="FFmpeg to tell in the terminal that Ctrl+C stopped it",
        )
        # bash drops the rest of the line that Ctrl+C cut, so no status is told.
        wait_until(
            lambda: not Path(f"/proc/{started.pid}").exists(),
            what="Ctrl+C to end the program",
            describe=lambda: f"its processes: {descendants(terminal.shell.pid)}; the terminal shows"
            f" {terminal.shown()[started.start:]!r}",
        )
    wait_until(lambda: not Path(f"/proc/{ffmpeg}").exists(), what="ffmpeg to stop")
    assert 0 < duration(output) < LONG_CLIP_SECONDS / 2 + 1
    assert plays(output) == (0, "")


# Closing the terminal sends SIGHUP to the shell's jobs, the program and its
# FFmpeg among them. Started as usual, both end at once, and FFmpeg (5.1, 7.1
# and 9.0 alike) leaves a .mov without its index, which nothing can read;
# started through nohup, both ignore it and the conversion goes on to its
# message.
@pytest.mark.parametrize("before", ["", "nohup"], ids=["plain start", "nohup"])
def test_closing_the_terminal_mid_run(terminal, launch, input_cut_short, tmp_path, before):
    source = input_cut_short
    started = StartedFromTerminal(terminal, background=True, before=before)
    window = launch(start=started, cwd=tmp_path)
    ffmpeg = start_converting(window, started, source)
    output = tmp_path / "edit.mov"
    wait_until(lambda: output.exists() and output.stat().st_size > 1_000_000, what="the output file to grow")

    terminal.close()
    if before == "nohup":
        source.finish()
        assert window.dismiss() == SUCCESS
        assert 0 < duration(output) < LONG_CLIP_SECONDS / 2 + 1
        assert plays(output) == (0, "")
    else:
        wait_until(lambda: not Path(f"/proc/{started.pid}").exists(), what="the program to end with the terminal")
        wait_until(lambda: not Path(f"/proc/{ffmpeg}").exists(), what="ffmpeg to end with the terminal")
        status, report = plays(output)
        assert status != 0 and "moov atom not found" in report, report

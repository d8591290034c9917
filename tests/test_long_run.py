"""Hundreds of conversions in one window leave nothing behind."""

import os
import signal
import statistics
from pathlib import Path

import pytest

from driver import FAILURE, SUCCESS, wait_until

RUNS = 400
# The heap is judged after the first WARM_UP runs, which fill GTK's caches.
WARM_UP = 100
# What the program's own code holds (tests/heap.c) must hold still: it may
# end the runs after the warm-up with no more than this, which any growth of
# 0.004 KiB a run or more exceeds.
OWN_ALLOWED_KIB = 1
# The whole heap, GTK's included, grows in a sawtooth as GTK's caches fill
# and are trimmed, by up to 60 KiB at a time; it is judged by the lowest
# value in each stretch of STRETCH runs. GTK's own growth with the dialogs
# shown again reaches 0.45 KiB a run (Debian 13, under mutter on X11); what
# GTK holds for the program beyond that is caught from some 0.3 KiB a run.
STRETCH = 25
WHOLE_ALLOWED_KIB_A_RUN = 0.75
HEAP_LIBRARY = os.environ.get("VIDEO_CONVERTER_HEAP", "")
HEAP_MISSING = os.environ.get("VIDEO_CONVERTER_HEAP_MISSING", "")
HANDLERS_LIBRARY = os.environ.get("VIDEO_CONVERTER_DIALOG_HANDLERS", "")
PAGE = os.sysconf("SC_PAGE_SIZE")

# Four runs in turn: success, failure before the marker, the marker then a
# failure, status 0 without the marker (a failure too).
PLAN = """case $((calls % 4)) in
  0) echo frame=1; echo progress=end ;;
  1) echo frame=1; exit 1 ;;
  2) echo progress=end; exit 2 ;;
  3) echo frame=1 ;;
esac"""
MESSAGES = [SUCCESS, FAILURE, FAILURE, FAILURE]


def usage(pid):
    """What the program holds: open descriptors, threads, child processes
    (zombies included) and resident memory in KiB."""
    proc = Path(f"/proc/{pid}")
    children = 0
    # Listed, not globbed: pathlib's glob fails on a process that ends while
    # it looks into the process's folder.
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            # The parent's pid is the second field after the command's ")".
            if int(Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                children += 1
        except (OSError, IndexError, ValueError):
            continue  # a process that ended while it was read
    resident_pages = int((proc / "statm").read_text().split()[1])
    return {
        "descriptors": len(os.listdir(proc / "fd")),
        "threads": len(os.listdir(proc / "task")),
        "children": children,
        "memory KiB": resident_pages * PAGE // 1024,
    }


def back_to(start, now):
    """`now` if it holds no more of anything than `start` did, else None.
    GLib may end an idle thread of its own, so fewer threads is fine."""
    return now if all(now[key] <= count for key, count in start.items()) else None


class Report:
    """What a preloaded counter (tests/heap.c, tests/dialog-handlers.c)
    appends to its file at each `signal_number`, one report at a time."""

    def __init__(self, path, signal_number, separator):
        self.path = path
        self.signal_number = signal_number
        self.separator = separator

    def _reports(self):
        text = self.path.read_text() if self.path.exists() else ""
        return text.split(self.separator)[:-1]

    def ask(self, pid, what):
        before = len(self._reports())
        os.kill(pid, self.signal_number)

        def answered():
            reports = self._reports()
            return len(reports) > before and reports[before]

        return wait_until(answered, timeout=5, what=what)


def preloaded(folder):
    """The environment that loads both counters into a program, and their reports."""
    heap = Report(folder / "heap", signal.SIGUSR2, "\n")
    handlers = Report(folder / "handlers", signal.SIGUSR1, "\n\n")
    env = {
        "LD_PRELOAD": ":".join(library for library in (HEAP_LIBRARY, HANDLERS_LIBRARY) if library),
        "HEAP_FILE": str(heap.path),
        "DIALOG_HANDLERS_FILE": str(handlers.path),
        # GLib before 2.76 keeps freed blocks of its slice allocator for 15 s
        # after the last use, unless told to use malloc, as later versions do.
        "G_SLICE": "always-malloc",
    }
    return env, heap, handlers


def heap_kib(heap, pid):
    """KiB in use: (on the whole heap, by the program's own code)."""
    whole, own = heap.ask(pid, "the heap count").split()
    return int(whole) / 1024, int(own) / 1024


def message_dialogs(handlers, pid):
    """{message text: (the dialog's address, the handlers on its "destroy",
    the windows transient for it)}."""
    lines = handlers.ask(pid, "the dialogs' handlers").splitlines()
    found = [line.split(" ", 3) for line in lines]
    texts = [text for _, _, _, text in found]
    assert len(texts) == len(set(texts)), f"more than one dialog for one message: {texts}"
    return {text: (address, int(count), int(transient)) for address, count, transient, text in found}


def growth_kib_a_run(heap_after_each_run):
    """How fast the heap grows after the warm-up: the median of the slopes
    between each pair of stretches' lowest values. A step now and then, as
    GTK's caches and the allocator take, moves few of those slopes; a leak
    moves all of them."""
    runs = range(WARM_UP, len(heap_after_each_run), STRETCH)
    lowest = [min(heap_after_each_run[run : run + STRETCH]) for run in runs]
    return statistics.median(
        (lowest[j] - lowest[i]) / ((j - i) * STRETCH) for i in range(len(lowest)) for j in range(i + 1, len(lowest))
    )


def test_four_hundred_conversions_leave_descriptors_threads_children_handlers_and_memory_as_they_were(
    launch, stand_in, tmp_path, capsys
):
    env, heap, handlers = preloaded(tmp_path)
    window = launch(env={**stand_in.env(PLAN), **env})
    pid = window.pid
    start = usage(pid)
    handles = {key: start[key] for key in ("descriptors", "threads", "children")}
    resident = []
    dialogs_after = {}
    heap_after = []

    for run in range(1, RUNS + 1):
        assert window.convert("in.mp4", f"out{run}.mov") == MESSAGES[(run - 1) % 4], f"run {run}"
        wait_until(window.convert_sensitive, what=f"Convert to be sensitive after run {run}")
        now = wait_until(lambda: back_to(handles, usage(pid)), timeout=5, what=f"run {run} to end")
        resident.append(now["memory KiB"])
        # By run 8 each message has been shown again.
        if run in (8, RUNS):
            dialogs_after[run] = message_dialogs(handlers, pid)
        if HEAP_LIBRARY:
            heap_after.append(heap_kib(heap, pid))

    end = usage(pid)
    with capsys.disabled():
        print(f"\nafter start:   {start}")
        print(f"resident KiB every 20 runs: {resident[19::20]}")
        print(f"after run {RUNS}: {end}")
        print(
            "each message's dialog, the handlers on its destroy and the windows transient for it,"
            f" after runs 8 and {RUNS}: {dialogs_after}"
        )
        if heap_after:
            print(f"heap KiB every {STRETCH} runs: {[round(w) for w, _ in heap_after[STRETCH - 1 :: STRETCH]]}")
            print(f"the program's own KiB every {STRETCH} runs: {[o for _, o in heap_after[STRETCH - 1 :: STRETCH]]}")
    assert len(stand_in.arguments()) == RUNS
    assert set(dialogs_after[8]) == {SUCCESS[1], FAILURE[1]}
    for run, dialogs in dialogs_after.items():
        # GTK's tooltip window alone, made transient for the toplevel that the
        # pointer was last in: for a while after a message, its dialog.
        assert sum(transient for _, _, transient in dialogs.values()) <= 1, (
            f"windows pile up transient for the message dialogs after run {run}: {dialogs}"
        )
    for text, (dialog, handlers_then, transient_then) in dialogs_after[8].items():
        dialog_now, handlers_now, transient_now = dialogs_after[RUNS][text]
        # The same dialog, kept: a screen reader misreads one made anew (src/main.cpp says why).
        assert dialog_now == dialog, f"{text!r} is shown by another dialog than before"
        # Each window transient for a dialog holds one handler on its "destroy".
        assert handlers_now - transient_now == handlers_then - transient_then, (
            "handlers pile up on the message dialogs' destroy"
        )
    if not HEAP_LIBRARY:
        pytest.skip(f"heap not judged: {HEAP_MISSING or 'VIDEO_CONVERTER_HEAP names no counter'}")
    own = [o for _, o in heap_after]
    assert own[-1] - own[WARM_UP - 1] <= OWN_ALLOWED_KIB, (
        f"the program's own code holds {own[-1] - own[WARM_UP - 1]:.1f} KiB more after run {RUNS} than after run {WARM_UP}"
    )
    whole = growth_kib_a_run([w for w, _ in heap_after])
    with capsys.disabled():
        print(f"the whole heap grows by {whole:.3f} KiB a run")
    assert whole <= WHOLE_ALLOWED_KIB_A_RUN, f"the whole heap grows by {whole:.3f} KiB a run"

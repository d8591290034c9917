"""Hundreds of conversions in one window leave nothing behind."""

import os
import signal
import time
from pathlib import Path

import pytest

from driver import FAILURE, SERVER, SUCCESS, wait_until

RUNS = 400
# The heap is judged over the last two hundred runs, after the warm-up, in
# two stretches of STRETCH runs.
STRETCH = 100
JUDGED_AFTER = (200, 300, 400)
PAGE = os.sysconf("SC_PAGE_SIZE")
HEAP_LIBRARY = os.environ.get("VIDEO_CONVERTER_HEAP", "")
# The accessibility bridge keeps every object that it hands out over the bus
# for at least 16 s (at-spi2's lease), so the dialogs and widgets the test
# has read stay on the heap that long; it lets go of them some seconds apart.
LEASE_S = 20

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


class Heap:
    """The KiB the program holds allocated, read through tests/heap.c."""

    def __init__(self, folder):
        self.file = folder / "heap"
        # GLib before 2.76 keeps freed blocks of its slice allocator for 15 s
        # after the last use, unless told to use malloc, as later versions do.
        self.env = {"LD_PRELOAD": HEAP_LIBRARY, "HEAP_FILE": str(self.file), "G_SLICE": "always-malloc"}

    def _lines(self):
        return self.file.read_text().split() if self.file.exists() else []

    def in_use(self, pid):
        before = len(self._lines())
        os.kill(pid, signal.SIGUSR2)
        lines = wait_until(lambda: len(self._lines()) > before and self._lines(), timeout=5, what="the heap count")
        return int(lines[before]) // 1024

    def settled(self, pid):
        """In use once the bridge has let go of what the test read, and steady."""
        time.sleep(LEASE_S)
        last = [self.in_use(pid)]

        def steady():
            now = self.in_use(pid)
            if now == last[-1]:
                return now
            last.append(now)
            return None

        return wait_until(steady, timeout=10, what="the heap to settle", interval=1)


def test_four_hundred_conversions_leave_descriptors_threads_children_and_memory_as_they_were(
    launch, stand_in, tmp_path, capsys
):
    heap = Heap(tmp_path)
    window = launch(env={**stand_in.env(PLAN), **heap.env})
    pid = window.pid
    start = usage(pid)
    handles = {key: start[key] for key in ("descriptors", "threads", "children")}
    # AddressSanitizer has an allocator of its own; there its leak check at
    # exit judges the memory,
    asan = window.sanitized
    # and on Wayland GTK's own growth hides the program's (see the skip below).
    judge_heap = not asan and SERVER.protocol != "wayland"
    resident = []
    in_use = {}

    for run in range(1, RUNS + 1):
        assert window.convert("in.mp4", f"out{run}.mov") == MESSAGES[(run - 1) % 4], f"run {run}"
        wait_until(window.convert_sensitive, what=f"Convert to be sensitive after run {run}")
        now = wait_until(lambda: back_to(handles, usage(pid)), timeout=5, what=f"run {run} to end")
        resident.append(now["memory KiB"])
        if run in JUDGED_AFTER and judge_heap:
            in_use[run] = heap.settled(pid)

    end = usage(pid)
    with capsys.disabled():
        print(f"\nafter start:   {start}")
        print(f"resident KiB every 20 runs: {resident[19::20]}")
        print(f"after run {RUNS}: {end}")
        if in_use:
            print(f"heap in use KiB, settled, after runs {list(in_use)}: {list(in_use.values())}")
    assert len(stand_in.arguments()) == RUNS
    if not asan and SERVER.protocol == "wayland":
        pytest.skip(
            "heap not judged on Wayland: GTK keeps some 2.3 KiB of every message dialog shown "
            "there, also in a plain C program (tests/reproducers/wayland-dialog-heap.c)"
        )
    # The first two hundred runs warm up GTK's caches and the allocator. A
    # leak grows the heap in every stretch of runs after that. GTK grows it
    # too: each message dialog, shown again, takes some 0.3 to 0.8 KiB more
    # on Debian 13 while it keeps its window on the display (one that gave
    # its window up after each showing held still); and the allocator and
    # the accessibility bridge grow it in steps, now and then, by as much as
    # 66 KiB at once. So the heap must grow by no more than 100 KiB in at
    # least one of the two stretches, as a leak of 1 KiB a run or more does
    # in each.
    if in_use:
        growth = [in_use[last] - in_use[last - STRETCH] for last in JUDGED_AFTER[1:]]
        assert min(growth) <= 100, in_use

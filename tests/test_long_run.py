"""Hundreds of conversions in one window leave nothing behind."""

import os
from pathlib import Path

from conftest import FAILURE, SUCCESS, wait_until

RUNS = 200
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
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The parent's pid is the second field after the command's ")".
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) == pid:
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


def test_two_hundred_conversions_leave_descriptors_threads_children_and_memory_as_they_were(
    launch, stand_in, capsys
):
    window = launch(env=stand_in.env(PLAN))
    pid = window.process.pid
    start = usage(pid)
    handles = {key: start[key] for key in ("descriptors", "threads", "children")}
    memory = []

    for run in range(RUNS):
        assert window.convert("in.mp4", f"out{run}.mov") == MESSAGES[run % 4], f"run {run}"
        wait_until(window.convert_sensitive, what=f"Convert to be sensitive after run {run}")
        now = wait_until(lambda: back_to(handles, usage(pid)), timeout=5, what=f"run {run} to end")
        memory.append(now["memory KiB"])

    end = usage(pid)
    with capsys.disabled():
        print(f"\nafter start:   {start}")
        print(f"memory KiB every 20 runs: {memory[19::20]}")
        print(f"after run {RUNS}: {end}")
    assert len(stand_in.arguments()) == RUNS
    # AddressSanitizer holds freed memory back on purpose, so memory is judged
    # in the plain build only. The first runs warm up the allocator and GTK's
    # caches (about 1 MiB over some 150 runs, flat from there on); a leak of
    # 10 KiB a run would add 1 MiB over the last hundred.
    if "libasan" not in Path(f"/proc/{pid}/maps").read_text():
        assert memory[-1] - memory[-101] <= 1024, memory[19::20]

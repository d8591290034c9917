"""Measures what Video Converter itself costs beside FFmpeg, and prints a table.

Run through bench/run, which builds the program and provides the X server and
session bus. Every figure is measured side by side with its floor in the same
run, on this machine.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import pyatspi  # noqa: E402
from driver import (  # noqa: E402
    PROGRAM,
    SUCCESS,
    StandIn,
    VideoConverterWindow,
    find_application,
    make_clip,
    wait_until,
)

MB = 1_000_000
WAIT4 = 61  # the x86-64 system call a worker blocked in pclose sits in


def progress_block(frame):
    """One block of FFmpeg's progress report, as it writes one about twice a second."""
    us = frame * 40_000
    return (
        f"frame={frame}\nfps=25.00\nstream_0_0_q=-0.0\nbitrate=N/A\ntotal_size={frame * 512_000}\n"
        f"out_time_us={us}\nout_time_ms={us}\nout_time=00:00:{us / 1e6:09.6f}\n"
        "dup_frames=0\ndrop_frames=0\nspeed=1.00x\nprogress=continue\n"
    )


def write_flood(path, size):
    with open(path, "w") as out:
        written, frame = 0, 0
        while written < size:
            block = progress_block(frame)
            out.write(block)
            written += len(block)
            frame += 1


# What the program's process uses, read from /proc.
def cpu_ns(pid, tasks=None):
    """CPU time of the given threads (all by default), from the scheduler's
    nanosecond counters."""
    total = 0
    for task in tasks or os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(Path(f"/proc/{pid}/task/{task}/schedstat").read_text().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def worker_waiting(pid):
    """True once a thread other than the main one is blocked in wait4."""
    for task in os.listdir(f"/proc/{pid}/task"):
        if int(task) == pid:
            continue
        try:
            if Path(f"/proc/{pid}/task/{task}/syscall").read_text().split()[0] == str(WAIT4):
                return True
        except (OSError, IndexError):
            continue
    return False


def poll(condition, interval=0.005, timeout=600):
    wait_until(condition, timeout, "the benchmark's next step", interval)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def progress_flood(sizes_mb, work):
    """Program CPU and peak memory growth for a flood of progress lines, beside cat."""
    for size in sizes_mb:
        write_flood(work / f"flood{size}", size * MB)
    stand_in = StandIn(work / "stand-in")
    stand_in.folder.mkdir()
    plan = (
        'case $calls in 0) echo progress=end ;; '
        f'*) cat "{work}/flood$(sed -n "${{calls}}p" "{work}/order")"; echo progress=end; wait_for_gate ;; esac'
    )
    (work / "order").write_text("".join(f"{size}\n" for size in sizes_mb))
    window = VideoConverterWindow(env=stand_in.env(plan))
    rows = []
    try:
        # One conversion first, so that the dialog's one-time costs are paid.
        assert window.convert("in.mp4", "out.mov") == SUCCESS
        for size in sizes_mb:
            pid = window.pid
            window.fill("in.mp4", "out.mov")
            cpu_before = cpu_ns(pid)
            Path(f"/proc/{pid}/clear_refs").write_text("5")  # restarts the peak
            resident = status_kib(pid, "VmRSS")
            window.press_convert()
            # All reading is done once the worker waits for FFmpeg to exit.
            poll(lambda: worker_waiting(pid))
            cpu_reading = cpu_ns(pid) - cpu_before
            main_before = cpu_ns(pid, [str(pid)])
            stand_in.open_gate()
            assert window.dismiss(timeout=600) == SUCCESS
            cpu_total = cpu_reading + cpu_ns(pid, [str(pid)]) - main_before
            peak_growth = status_kib(pid, "VmHWM") - resident
            stand_in.gate.unlink()

            feeder = subprocess.Popen(["cat", str(work / f"flood{size}")], stdout=subprocess.PIPE)
            reader = subprocess.Popen(["cat"], stdin=feeder.stdout, stdout=subprocess.DEVNULL)
            feeder.stdout.close()
            _, _, usage = os.wait4(reader.pid, 0)
            feeder.wait()
            cat_ms = (usage.ru_utime + usage.ru_stime) * 1000
            rows.append((size, cpu_total / 1e6, cpu_reading / 1e6, cat_ms, peak_growth))
    finally:
        window.end()
    print("\n1. Progress flood: the program's CPU from pressing Convert to the message, and until the")
    print("   marker is read; per MB beyond the run with no flood (0 MB: starting the worker and the")
    print("   shell, showing the message); beside cat reading the same bytes from a pipe")
    print(f"{'MB':>4} {'CPU ms':>8} {'to marker ms':>13} {'ms/MB':>6} {'cat ms':>7} {'ratio':>6} {'peak growth KiB':>16}")
    fixed = rows[0][2]
    for size, total, reading, cat_ms, growth in rows:
        per_mb = f"{(reading - fixed) / size:>6.2f}" if size else f"{'':>6}"
        ratio = f"{(reading - fixed) / cat_ms:>6.1f}" if size else f"{'':>6}"
        print(f"{size:>4} {total:>8.1f} {reading:>13.1f} {per_mb} {cat_ms:>7.1f} {ratio} {growth:>16}")


def ffmpeg_bare(clip, output):
    """The program's FFmpeg command, run straight from here, its report read to the end."""
    command = ["ffmpeg", "-i", str(clip), "-c:v", "dnxhd", "-profile:v", "dnxhr_hq",
               "-pix_fmt", "yuv422p", "-c:a", "alac", str(output), "-progress", "pipe:1"]  # fmt: skip
    start = time.monotonic()
    run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert run.returncode == 0
    return time.monotonic() - start


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def in_window(window, clip, output):
    pid = window.pid
    idle_threads = threads(pid)
    window.fill(str(clip), str(output))
    start = time.monotonic()
    window.press_convert()
    # Watched through /proc while FFmpeg works, so that asking the window
    # over the accessibility bus takes nothing from it; asked only once the
    # worker has ended, just before the message appears.
    poll(lambda: threads(pid) > idle_threads, interval=0.001)
    poll(lambda: threads(pid) <= idle_threads)
    poll(window.dialogs, interval=0.002)
    elapsed = time.monotonic() - start
    assert window.dialogs()[-1].as_pair() == SUCCESS
    window.dismiss()
    return elapsed


def overhead(clip, rounds, work):
    ratios, pairs = [], []
    window = VideoConverterWindow(cwd=work, stderr=subprocess.DEVNULL)
    try:
        output = work / "out.mov"
        # A first conversion, not counted, pays the one-time costs of the
        # first message (its icon, its fonts).
        in_window(window, clip, output)
        for number in range(rounds):
            # Alternate which goes first, so that a drift in the machine's
            # speed favours neither.
            timed = {}
            for way in ("window", "bare") if number % 2 == 0 else ("bare", "window"):
                output.unlink(missing_ok=True)
                timed[way] = in_window(window, clip, output) if way == "window" else ffmpeg_bare(clip, output)
            output.unlink()
            pairs.append((timed["window"], timed["bare"]))
            ratios.append(timed["window"] / timed["bare"])
    finally:
        window.end()
    print("\n2. A real conversion: pressing Convert to the message, beside the same FFmpeg command run bare")
    print(f"{'round':>5} {'window s':>9} {'bare s':>7} {'ratio':>6}")
    for number, (through_window, bare) in enumerate(pairs, 1):
        print(f"{number:>5} {through_window:>9.3f} {bare:>7.3f} {through_window / bare:>6.3f}")
    print(f"median ratio {statistics.median(ratios):.3f}, "
          f"median difference {statistics.median(w - b for w, b in pairs) * 1000:.0f} ms")  # fmt: skip


def round_trips(window, count, until=None):
    times = []
    while len(times) < count or (until is not None and not until()):
        start = time.perf_counter()
        window.convert_button.getState()
        times.append((time.perf_counter() - start) * 1000)
        if until is not None and len(times) % 20 == 0 and until():
            break
    return times


def responsiveness(clip, queries, work):
    window = VideoConverterWindow(cwd=work, stderr=subprocess.DEVNULL)
    try:
        idle = round_trips(window, queries)
        window.fill(str(clip), str(work / "busy.mov"))
        window.press_convert()
        busy = round_trips(window, queries, until=lambda: window.bar() == 1.0)
        assert window.dismiss(timeout=600) == SUCCESS
    finally:
        window.end()
    print("\n3. Responsiveness: reading Convert's state over the accessibility bus, ms per round trip")
    print(f"{'':>22} {'queries':>8} {'median':>7} {'p99':>7} {'max':>7}")
    for name, times in (("idle", idle), ("during a conversion", busy)):
        print(f"{name:>22} {len(times):>8} {statistics.median(times):>7.2f} "
              f"{percentile(times, 0.99):>7.2f} {max(times):>7.2f}")  # fmt: skip
    print(f"p99 during a conversion / idle: {percentile(busy, 0.99) / percentile(idle, 0.99):.2f}")


MINIMAL_WINDOW = r"""
#include <gtk/gtk.h>
int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
"""


# The program's own widgets, with nothing else: what GTK alone costs for them.
SAME_WIDGETS = r"""
#include <gtk/gtk.h>
int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Same widgets");
    gtk_container_set_border_width(GTK_CONTAINER(window), 10);
    GtkWidget* grid = gtk_grid_new();
    gtk_container_add(GTK_CONTAINER(window), grid);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Input File:"), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_entry_new(), 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Output File:"), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_entry_new(), 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_button_new_with_label("Convert"), 0, 2, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_progress_bar_new(), 0, 3, 2, 1);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
"""


def build_window(work, name, source_text):
    source, program = work / f"{name}.c", work / name
    source.write_text(source_text)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], capture_output=True, text=True,
                           check=True).stdout.split()  # fmt: skip
    subprocess.run(["cc", "-O2", str(source), "-o", str(program), *flags], check=True)
    return program


def time_to_window(program):
    start = time.monotonic()
    process = subprocess.Popen([str(program)], stdin=subprocess.DEVNULL)

    def shown():
        app = find_application(process.pid)
        return app is not None and any(w.getRole() == pyatspi.ROLE_FRAME for w in app)

    try:
        poll(shown, timeout=60)
        return time.monotonic() - start
    finally:
        process.kill()
        process.wait()


def start_up(rounds, work):
    minimal = build_window(work, "minimal", MINIMAL_WINDOW)
    same = build_window(work, "same-widgets", SAME_WIDGETS)
    rounds_taken = [(time_to_window(PROGRAM), time_to_window(minimal), time_to_window(same)) for _ in range(rounds)]
    print("\n4. Start-up: launch to the window on the accessibility bus, beside a minimal GTK 3 window")
    print("   and beside the program's widgets alone in C")
    print(f"{'round':>5} {'program s':>10} {'minimal s':>10} {'ratio':>6} {'same widgets s':>15} {'ratio':>6}")
    for number, (program, bare, same_widgets) in enumerate(rounds_taken, 1):
        print(f"{number:>5} {program:>10.3f} {bare:>10.3f} {program / bare:>6.3f} "
              f"{same_widgets:>15.3f} {program / same_widgets:>6.3f}")  # fmt: skip
    print(f"median ratio to the minimal window {statistics.median(p / m for p, m, _ in rounds_taken):.3f}, "
          f"to the same widgets {statistics.median(p / w for p, _, w in rounds_taken):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smallest sizes, to check the benchmark runs")
    quick = parser.parse_args().quick
    # Memory rather than a disk, where there is one, so that writing the
    # output (some 30 MB a second of video) adds no noise of its own.
    shm = Path("/dev/shm")
    work = Path(tempfile.mkdtemp(prefix="video-converter-bench-", dir=shm if shm.is_dir() else None))
    try:
        print(f"Video Converter benchmark, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
              f"{'quick' if quick else 'full'} run")  # fmt: skip
        progress_flood([0, 1] if quick else [0, 1, 8, 64], work)
        clip = work / "clip.mp4"
        make_clip(clip, 1 if quick else 5, "640x360" if quick else "1920x1080")
        overhead(clip, 1 if quick else 8, work)
        responsiveness(clip, 50 if quick else 1000, work)
        start_up(2 if quick else 9, work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

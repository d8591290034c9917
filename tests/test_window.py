"""The window itself: what it shows, what it ignores, and how it ends."""

import os
import platform
from pathlib import Path

import pyatspi
import pytest

from driver import APP_ID, PROGRAM, SERVER, SUCCESS, extents, labelled_by, wait_until

BLANK = {
    "title": "Video Converter",
    "input label": "Input File:",
    "output label": "Output File:",
    "button": "Convert",
    "input": "",
    "output": "",
}


def test_a_new_window_shows_its_texts_an_empty_named_bar_and_a_ready_button(launch):
    window = launch()

    assert window.texts() == BLANK
    assert window.bar() == 0.0
    assert window.progress_bar.name == "Conversion progress"  # for screen readers only
    assert window.convert_sensitive()
    assert window.dialogs() == []


def test_the_grid_puts_labels_beside_entries_and_the_button_above_the_bar(launch):
    window = launch()
    # Inside the title bar and borders that a window manager may draw.
    frame_x, frame_y, frame_w, frame_h = window.content_rect()
    in_label, in_entry = extents(window.input_label), extents(window.input_entry)
    out_label, out_entry = extents(window.output_label), extents(window.output_entry)
    button, bar = extents(window.convert_button), extents(window.progress_bar)

    # A border of 10 on every side of the grid.
    assert (in_label[0] - frame_x, in_label[1] - frame_y) == (10, 10)
    assert frame_x + frame_w - (bar[0] + bar[2]) == 10
    if SERVER.setup.tiles:
        # The window fills its tile (i3 and sway give a lone window the whole
        # screen), taller than the grid, which keeps to the top.
        assert frame_y + frame_h - (bar[1] + bar[3]) >= 10
    else:
        assert frame_y + frame_h - (bar[1] + bar[3]) == 10
    # Row 0 and row 1: label in the left column, entry in the right one.
    for label, entry in ((in_label, in_entry), (out_label, out_entry)):
        assert label[1] == entry[1] and label[0] + label[2] == entry[0]
    assert out_label[1] == in_label[1] + in_label[3]
    # Rows 2 and 3 span both columns.
    assert button[1] == out_label[1] + out_label[3]
    assert bar[1] == button[1] + button[3]
    for wide in (button, bar):
        assert (wide[0], wide[2]) == (in_label[0], in_label[2] + in_entry[2])


def widened_by_dragging(window, launch):
    """How a drag of its edge widens the window: by 300."""
    _, _, width, height = window.content_rect()
    return lambda: window.resize(width + 300, height), 300


def widened_in_its_tile(window, launch):
    """How a tiling window manager widens a window, which it sizes as its
    tile: another window shares the screen with it, then closes, and it gets
    back the width that one had."""
    alone = extents(window.progress_bar)[2]
    other = launch()
    # The bar, not the window: GTK lays the window out at a later turn of
    # its main loop than the one in which it takes the new size.
    wait_until(lambda: extents(window.progress_bar)[2] < alone, what="the window's bar to narrow beside another")

    def close_the_other():
        other.close()
        assert other.wait_prompt_exit() == 0

    return close_the_other, None


@pytest.mark.parametrize("way", [widened_in_its_tile if SERVER.setup.tiles else widened_by_dragging])
def test_the_entries_button_and_bar_grow_with_the_window_and_the_labels_keep_their_width(launch, way):
    window = launch()
    widgets = ("input_label", "input_entry", "output_label", "output_entry")
    widgets += ("convert_button", "progress_bar")

    def widths():
        return {name: extents(getattr(window, name))[2] for name in widgets}

    widen, by = way(window, launch)
    before = widths()
    widen()
    wait_until(lambda: widths()["progress_bar"] >= before["progress_bar"] + (by or 300), what="the bar to grow")

    grown = {name: now - before[name] for name, now in widths().items()}
    wide = by or grown["progress_bar"]
    assert grown == {
        "input_label": 0,
        "input_entry": wide,
        "output_label": 0,
        "output_entry": wide,
        "convert_button": wide,
        "progress_bar": wide,
    }


def test_each_entry_is_named_by_its_label_for_screen_readers(launch):
    window = launch()
    for entry, label in (
        (window.input_entry, "Input File:"),
        (window.output_entry, "Output File:"),
    ):
        assert labelled_by(entry) == [label]


def test_pressing_enter_in_an_entry_starts_nothing(launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end"))
    window.fill("in.mp4", "out.mov")
    for entry in (window.input_entry, window.output_entry):
        entry.queryComponent().grabFocus()
        wait_until(lambda: entry.getState().contains(pyatspi.STATE_FOCUSED), what="focus")
        window.press_key("Return")
        # A key typed after Return arrives (it replaces the text that focus
        # selected), so Return reached the entry too.
        window.press_key("x")
        wait_until(lambda: window.entry_text(entry) == "x", what="the typed key")

    assert window.dialogs() == []
    assert stand_in.arguments() == []
    assert window.convert_sensitive()
    # Return on Convert, where it may land, starts one run, and only one: a
    # run that Return in an entry had started would show here as one run too
    # many, or as the message that one is still going.
    window.press_key("Tab")
    wait_until(lambda: window.focused(window.convert_button), what="Convert's focus")
    window.press_key("Return")
    assert window.dismiss() == SUCCESS
    assert [call[1] for call in stand_in.arguments()] == [b"x"]


def test_the_keyboard_alone_fills_the_entries_converts_and_converts_again(launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end"))
    clicks = SERVER.pointer_events

    # The window opens with the focus in the first entry.
    wait_until(lambda: window.focused(window.input_entry), what="the input entry's focus")
    window.type_text("in.mp4")
    wait_until(lambda: window.texts()["input"] == "in.mp4", what="the input name")
    window.press_key("Tab")
    wait_until(lambda: window.focused(window.output_entry), what="the output entry's focus")
    window.type_text("out.mov")
    wait_until(lambda: window.texts()["output"] == "out.mov", what="the output name")
    window.press_key("Tab")
    wait_until(lambda: window.focused(window.convert_button), what="Convert's focus")

    # Space, then Space again and Return, each once the message has been
    # taken away with Return: the focus is back on Convert after each run.
    for key in ("space", "space", "Return"):
        window.press_key(key)
        dialog = window.wait_dialog()
        assert dialog.as_pair() == SUCCESS
        dialog.wait_focus()
        window.press_key("Return")
        wait_until(lambda: window.dialogs() == [], what="the message to close")
        wait_until(lambda: window.focused(window.convert_button), what="Convert's focus after the run")

    assert len(stand_in.arguments()) == 3
    assert all(call[1] == b"in.mp4" and call[-3] == b"out.mov" for call in stand_in.arguments())
    assert window.bar() == 1.0
    assert SERVER.pointer_events == clicks


def focus_holder(window):
    """The name of the widget of the window that has the keyboard, or None."""
    names = {
        window.input_entry.path: "Input File",
        window.output_entry.path: "Output File",
        window.convert_button.path: "Convert",
        window.progress_bar.path: "the bar",
    }
    held = pyatspi.findDescendant(window.frame, lambda a: a.getState().contains(pyatspi.STATE_FOCUSED))
    return None if held is None else names.get(held.path, f"{held.getRoleName()} {held.name!r}")


@pytest.mark.parametrize("plan", ["echo progress=end", "exit 1"], ids=["success", "error"])
def test_after_a_run_tab_and_shift_tab_go_round_the_entries_and_convert_and_never_to_the_bar(
    launch, stand_in, plan
):
    window = launch(env=stand_in.env(plan))
    window.fill("in.mp4", "out.mov")
    # A run started from Convert with the keyboard gives the bar the focus.
    wait_until(lambda: window.focused(window.input_entry), what="the input entry's focus")
    for _ in range(2):
        window.press_key("Tab")
    wait_until(lambda: window.focused(window.convert_button), what="Convert's focus")
    window.press_key("space")
    dialog = window.wait_dialog()
    dialog.wait_focus()
    window.press_key("Return")
    wait_until(lambda: window.dialogs() == [], what="the message to close")
    wait_until(lambda: window.focused(window.convert_button), what="Convert's focus after the run")

    went = []
    for press in [lambda: window.press_key("Tab")] * 3 + [lambda: window.press_with("Shift_L", "Tab")] * 3:
        before = focus_holder(window)
        press()
        went.append(
            wait_until(
                lambda: (held := focus_holder(window)) != before and held,
                what=f"the focus to leave {before}",
                describe=lambda: f"it went {went} before",
            )
        )
    round_and_back = ["Input File", "Output File", "Convert", "Output File", "Input File", "Convert"]
    assert went == round_and_back, f"three Tabs, then three Shift+Tabs, went to {went}"
    # Nor does it tell a screen reader that it takes the focus.
    assert not window.progress_bar.getState().contains(pyatspi.STATE_FOCUSABLE), "the bar still takes the focus"


def test_the_desktop_knows_the_window_by_the_application_id_of_its_desktop_entry(launch):
    window = launch()

    # The class on X, the application ID on Wayland, as sway reports it.
    assert window.app_id() == APP_ID
    assert (Path(PROGRAM).parent / f"{APP_ID}.desktop").is_file()


@pytest.mark.parametrize(
    "args",
    [
        ["in.mp4", "out.mov"],
        ["--convert", "-i", "x", "--help-nothing"],
        ["--name=other", "--class=Other"],  # GTK's own options are taken out
    ],
)
def test_command_line_arguments_change_nothing(launch, stand_in, args):
    window = launch(*args, env=stand_in.env("echo progress=end"))

    assert window.texts() == BLANK
    assert window.convert("a.mp4", "b.mov") == SUCCESS
    assert stand_in.arguments()[0][1] == b"a.mp4"


def test_closing_the_window_ends_the_program_with_status_0(launch):
    window = launch()
    window.close()
    assert window.wait_exit() == 0


CLOSING = {
    # name: what FFmpeg does when the window is closed, and what is seen first
    "while FFmpeg is silent, before the marker": ("echo $$ >ffmpeg.pid; wait_for_gate", "the read"),
    # Like FFmpeg, it carries on when the report's reader has gone.
    "while FFmpeg floods its report": (
        "echo $$ >ffmpeg.pid; trap '' PIPE; "
        'while ! [ -e "$STAND_IN_GATE" ]; do echo progress=continue 2>/dev/null; done',
        "the start",
    ),
    "after the marker": ("echo $$ >ffmpeg.pid; echo progress=end; wait_for_gate", "the full bar"),
}


@pytest.mark.parametrize("plan, seen", CLOSING.values(), ids=CLOSING.keys())
def test_closing_the_window_during_a_conversion_ends_the_program_at_once_and_leaves_ffmpeg_be(
    launch, stand_in, tmp_path, plan, seen
):
    window = launch(env=stand_in.env(plan), cwd=tmp_path)
    window.fill("in.mp4", "out.mov")
    window.press_convert()
    ffmpeg = int(wait_until(lambda: read_pid(tmp_path / "ffmpeg.pid"), what="ffmpeg to start"))
    if seen == "the full bar":
        wait_until(lambda: window.bar() == 1.0, what="the bar to fill")
    elif seen == "the read":
        # From glibc 2.39 on, exit takes the lock of a stream that a thread
        # blocked in a read of it holds: a close now would hang there.
        wait_until(
            lambda: thread_blocked_reading(window.pid, ffmpeg),
            what="the worker to block in its read of FFmpeg's report",
            describe=lambda: f"the program's threads (state, system call) are {system_calls(window.pid)}",
        )

    window.close()
    assert window.wait_prompt_exit() == 0
    os.kill(ffmpeg, 0)  # still running: closing the window does not stop it


# The number of read(2), as /proc shows a thread's system call, on each
# architecture that Debian builds for.
READ_CALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63, "loongarch64": 63,
             "i686": 3, "armv7l": 3, "ppc64le": 3, "s390x": 3, "mips64": 5000}  # fmt: skip


def system_calls(pid):
    """Each thread of process `pid`: its state and the system call it is in
    (number and arguments), as /proc has them."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            state = Path(f"/proc/{pid}/task/{tid}/stat").read_text().rpartition(")")[2].split()[0]
            found[int(tid)] = (state, Path(f"/proc/{pid}/task/{tid}/syscall").read_text().split())
        except FileNotFoundError:  # a thread that has ended
            continue
    return found


def thread_blocked_reading(pid, writer):
    """Whether a thread of process `pid` sleeps in a read of the pipe that
    process `writer` has as its standard output."""
    if platform.machine() not in READ_CALL:
        raise AssertionError(f"the number of read(2) on {platform.machine()} is not in READ_CALL")
    pipe = os.readlink(f"/proc/{writer}/fd/1")
    ends = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == pipe:
                ends.add(int(fd))
        except FileNotFoundError:
            continue
    return any(
        state == "S" and len(call) > 1 and call[0] == str(READ_CALL[platform.machine()]) and int(call[1], 16) in ends
        for state, call in system_calls(pid).values()
    )


def read_pid(path):
    try:
        return path.read_text().strip()
    except FileNotFoundError:
        return None

"""What the user sees at the end of a conversion, and when Convert refuses."""

import os
from pathlib import Path

import pytest

from driver import (
    BUSY,
    FAILURE,
    FAULTS_LIBRARY,
    NAMES_MISSING,
    NOT_STARTED,
    SUCCESS,
    wait_until,
)


def long_line_then_marker(width):
    """A line of `width` digits and the marker after it on the same line,
    written at once, so that where each read ends does not depend on timing."""
    return f"printf '%0{width}dprogress=end\\n' 0"


OUTCOMES = {
    # name: (what the stand-in does, the message, the bar afterwards)
    "success with the marker": (
        "echo frame=1; echo progress=continue; echo frame=2; echo progress=end",
        SUCCESS,
        1.0,
    ),
    "failure before the marker": ("echo frame=1; echo progress=continue; exit 1", FAILURE, 0.0),
    # A full bar only ever stays beside the success message.
    "marker then a non-zero exit": ("echo progress=end; exit 3", FAILURE, 0.0),
    # Status 0 alone is no success: FFmpeg 7 exits with it when it refuses
    # to overwrite a file, having written no report at all.
    "status 0 without a marker": ("echo frame=1", FAILURE, 0.0),
    "status 0 and no report at all": ("exit 0", FAILURE, 0.0),
    "marker without a newline": ("printf progress=end", SUCCESS, 1.0),
    "marker broken by a newline": ("printf 'progress=en\\nd\\n'", FAILURE, 0.0),
    # The program reads at most 127 bytes at a time: these put the marker at the end
    # of the first read, across the boundary, at the start of the second
    # read, and in the third.
    "marker ending a read": (long_line_then_marker(115), SUCCESS, 1.0),
    "marker split 1 + 11 across reads": (long_line_then_marker(126), SUCCESS, 1.0),
    "marker split 6 + 6 across reads": (long_line_then_marker(121), SUCCESS, 1.0),
    "marker split 11 + 1 across reads": (long_line_then_marker(116), SUCCESS, 1.0),
    "marker starting a read": (long_line_then_marker(127), SUCCESS, 1.0),
    "marker split in the third read": (long_line_then_marker(250), SUCCESS, 1.0),
}


@pytest.mark.parametrize("plan, message, bar", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_each_outcome_gives_its_message_and_bar_and_frees_convert(
    launch, stand_in, plan, message, bar
):
    window = launch(env=stand_in.env(plan))

    assert window.convert("in.mp4", "out.mov") == message
    assert window.bar() == bar
    assert window.convert_sensitive()
    assert len(stand_in.arguments()) == 1


def search_path_without(folder, program):
    """A search path that finds every program the caller's finds but `program`:
    one folder of links. The desktop still needs some (GTK loads its images
    through glycin, which runs each loader under bwrap found on the path)."""
    folder.mkdir()
    for directory in os.environ["PATH"].split(os.pathsep):
        for found in Path(directory or ".").glob("*"):
            link = folder / found.name
            if found.name != program and not link.exists() and os.access(found, os.X_OK):
                link.symlink_to(found.resolve())
    return str(folder)


def test_without_ffmpeg_on_the_search_path_the_conversion_fails(launch, tmp_path):
    window = launch(env={"PATH": search_path_without(tmp_path / "bin", "ffmpeg")})

    assert window.convert("in.mp4", "out.mov") == FAILURE
    assert window.bar() == 0.0
    assert window.convert_sensitive()


def test_a_failure_after_the_marker_empties_the_bar_before_its_message(launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end; wait_for_gate; exit 234"))
    window.fill("cover-art.m4a", "out.mov")
    window.press_convert()
    wait_until(lambda: window.bar() == 1.0 and window.convert_sensitive(), what="the marker")

    stand_in.open_gate()
    dialog = window.wait_dialog()
    assert dialog.as_pair() == FAILURE
    assert window.bar() == 0.0
    assert window.dismiss() == FAILURE
    assert window.bar() == 0.0
    assert window.convert_sensitive()


@pytest.mark.parametrize(
    "input_name, output_name",
    [("", ""), ("in.mp4", ""), ("", "out.mov")],
    ids=["both empty", "output empty", "input empty"],
)
def test_convert_refuses_an_empty_name_and_changes_nothing(
    launch, stand_in, input_name, output_name
):
    window = launch(env=stand_in.env("echo progress=end"))
    assert window.convert("first.mp4", "first.mov") == SUCCESS

    assert window.convert(input_name, output_name) == NAMES_MISSING
    assert window.bar() == 1.0
    assert window.convert_sensitive()
    assert len(stand_in.arguments()) == 1


def test_a_started_conversion_empties_the_bar_and_holds_convert(launch, stand_in):
    # The first run fills the bar; the second waits before it reports anything.
    plan = '[ "$calls" -gt 0 ] && wait_for_gate; echo progress=end'
    window = launch(env=stand_in.env(plan))
    assert window.convert("first.mp4", "first.mov") == SUCCESS
    assert window.bar() == 1.0

    window.fill("in.mp4", "out.mov")
    window.press_convert()
    wait_until(lambda: len(stand_in.arguments()) == 2, what="ffmpeg to start")
    assert window.bar() == 0.0
    assert not window.convert_sensitive()
    assert window.dialogs() == []

    stand_in.open_gate()
    assert window.dismiss() == SUCCESS
    assert window.bar() == 1.0
    assert window.convert_sensitive()


def test_convert_pressed_after_the_marker_but_before_ffmpeg_exits_starts_nothing(
    launch, stand_in
):
    window = launch(env=stand_in.env("echo progress=end; wait_for_gate"))
    window.fill("in.mp4", "out.mov")
    window.press_convert()
    # FFmpeg keeps its report open and silent: nothing after the marker is waited for.
    wait_until(lambda: window.bar() == 1.0 and window.convert_sensitive(), what="the marker")

    # FFmpeg may never exit: the window keeps answering, and each click is
    # refused without starting anything.
    window.fill("other.mp4", "other.mov")
    for _ in range(2):
        window.press_convert()
        assert window.dismiss() == BUSY
        assert window.convert_sensitive()
    assert len(stand_in.arguments()) == 1

    stand_in.open_gate()
    assert window.dismiss() == SUCCESS
    assert window.convert("again.mp4", "again.mov") == SUCCESS
    assert [call[1] for call in stand_in.arguments()] == [b"in.mp4", b"again.mp4"]


def test_each_message_keeps_its_own_words_whichever_came_before(launch, stand_in, tmp_path):
    # The first conversion fails, the second waits after the marker until the
    # gate opens, the third fails again.
    plan = """case $calls in
  1) echo progress=end; wait_for_gate ;;
  *) exit 1 ;;
esac"""
    faults = tmp_path / "faults"
    env = {**stand_in.env(plan), "LD_PRELOAD": FAULTS_LIBRARY, "FAULTS_FILE": str(faults)}
    window = launch(env=env)

    assert window.convert("", "") == NAMES_MISSING
    assert window.convert("in.mp4", "out.mov") == FAILURE
    assert window.convert("", "out.mov") == NAMES_MISSING
    window.fill("in.mp4", "out.mov")
    window.press_convert()
    wait_until(lambda: window.bar() == 1.0 and window.convert_sensitive(), what="the marker")
    window.press_convert()
    assert window.dismiss() == BUSY
    stand_in.open_gate()
    assert window.dismiss() == SUCCESS
    faults.write_text("popen")
    assert window.convert("in.mp4", "out.mov") == NOT_STARTED
    faults.unlink()
    assert window.convert("in.mp4", "out.mov") == FAILURE
    assert window.convert("in.mp4", "") == NAMES_MISSING
    assert len(stand_in.arguments()) == 3


@pytest.mark.parametrize("fault", ["thread", "popen"])
def test_when_the_conversion_cannot_start_the_window_can_try_again(
    launch, stand_in, tmp_path, fault
):
    faults = tmp_path / "faults"
    env = stand_in.env("echo progress=end")
    env.update({"LD_PRELOAD": FAULTS_LIBRARY, "FAULTS_FILE": str(faults)})
    window = launch(env=env)

    faults.write_text(fault)
    assert window.convert("in.mp4", "out.mov") == NOT_STARTED
    wait_until(window.convert_sensitive, what="Convert to be sensitive again")
    assert window.bar() == 0.0
    assert stand_in.arguments() == []

    faults.unlink()
    assert window.convert("in.mp4", "out.mov") == SUCCESS
    assert window.bar() == 1.0

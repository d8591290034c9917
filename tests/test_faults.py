"""What the window does whatever FFmpeg does, and what FFmpeg is handed."""

import pytest

from driver import FAILURE, STAND_IN_DIR, SUCCESS, wait_until


def open_descriptors(listing):
    """{descriptor: target} from a listing of "N -> target" lines, leaving out
    the script that the stand-in's own shell holds open."""
    found = {}
    for line in listing.splitlines():
        descriptor, target = line.split(" -> ", 1)
        if not target.startswith(str(STAND_IN_DIR)):
            found[int(descriptor)] = target
    return found


def test_ffmpeg_is_handed_only_standard_input_output_and_error(launch, stand_in, tmp_path):
    listings = tmp_path / "fds"
    listings.mkdir()
    # find writes the list itself: a shell redirection would open and move
    # descriptors of the stand-in's shell while it is listed.
    plan = f"find /proc/$$/fd/ -mindepth 1 -fprintf {listings}/$calls '%f -> %l\\n'; echo progress=end"
    window = launch(env=stand_in.env(plan))

    # The second run also shows that nothing of the first one is left open.
    for run in range(2):
        assert window.convert("in.mp4", f"out{run}.mov") == SUCCESS

    for run in range(2):
        descriptors = open_descriptors((listings / str(run)).read_text())
        assert sorted(descriptors) == [0, 1, 2], descriptors
        assert descriptors[1].startswith("pipe:")


def garbage_then(end):
    """Binary garbage: control bytes, bytes above 127, NULs and newlines, with
    a NUL just before whatever comes at the end."""
    return (
        "i=0; while [ $i -lt 2000 ]; do printf '\\000\\377\\001\\200\\033[2J\\r\\n\\000\\t'; "
        f"i=$((i + 1)); done; printf '\\000'; {end}"
    )


FLOOD = "head -c 8000000 /dev/zero | tr '\\0' x"

FAULTS = {
    # name: (what the stand-in does on its first call, the message, the bar)
    "killed by a signal before the marker": ("echo frame=1; kill -KILL $$", FAILURE, 0.0),
    "killed by a signal after the marker": ("echo progress=end; kill -KILL $$", FAILURE, 0.0),
    "output closed early, then status 0": ("exec >&-; sleep 0.2; exit 0", FAILURE, 0.0),
    "output closed early, then failure": ("exec >&-; sleep 0.2; exit 1", FAILURE, 0.0),
    "no newline at all, then the marker": (f"{FLOOD}; echo progress=end", SUCCESS, 1.0),
    "no newline at all, no marker": (f"{FLOOD}; exit 0", FAILURE, 0.0),
    "binary garbage, then the marker": (garbage_then("echo progress=end"), SUCCESS, 1.0),
    "binary garbage, then failure": (garbage_then("exit 1"), FAILURE, 0.0),
}


@pytest.mark.parametrize("fault, message, bar", FAULTS.values(), ids=FAULTS.keys())
def test_whatever_ffmpeg_does_the_window_reports_it_and_converts_again(
    launch, stand_in, fault, message, bar
):
    plan = f'if [ "$calls" = 0 ]; then {fault}; exit; fi; echo progress=end'
    window = launch(env=stand_in.env(plan))

    assert window.convert("in.mp4", "out.mov") == message
    assert window.bar() == bar
    wait_until(window.convert_sensitive, what="Convert to be sensitive again")

    assert window.convert("in.mp4", "out.mov") == SUCCESS
    assert window.bar() == 1.0
    assert window.convert_sensitive()


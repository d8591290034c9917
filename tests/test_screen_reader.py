"""A screen reader user follows the window and a conversion: the real Orca
listens to the real program.

Each test is a conversation: what the user does (keys, through the X
server's test extension) and what Orca says in answer, from its debug
record (the echo of typed keys aside). The whole conversation is compared at
once, so a failure shows every step where Orca said something else.
"Where am I" is KP_Enter in Orca's desktop layout.
"""

import pytest

from driver import SERVER, make_clip, streams
from driver.orca import Orca, press_with_shift
from test_terminal import SlowInput


class OneOf(list):
    """What Orca says at a step where timing decides between right answers:
    equal to each of them. Orca is waited for until it has said the first."""

    def __init__(self, first, *others):
        super().__init__(first)
        self.answers = [first, *others]

    def __eq__(self, other):
        return any(list(answer) == other for answer in self.answers)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "one of " + " or ".join(map(repr, self.answers))


OPENS = ("the window opens", ["Video Converter frame", "Input File: text"])
# Through the entries while they are empty: Orca 43 sometimes says only
# "name selected" when the focus enters an entry that holds text (it takes
# GTK's second focus event for a duplicate and drops both), so where the
# focus is in a filled entry is asked with "where am I".
TO_CONVERT = [("Tab", ["Output File: text"]), ("Tab", ["Convert push button"])]
# The driver sets the entries' text; Orca says nothing of a change that no key
# of the user's caused.
FILLED = ("both names filled in", [])
SUCCESS = ["100 percent", "alert Information", "Video conversion completed successfully", "OK push button"]
# FFmpeg's report of the end comes before it exits: Convert, sensitive again,
# takes the focus back from the bar, and Orca says so if it gets there before
# the message does.
SUCCESS_FROM_THE_BAR = OneOf(SUCCESS, ["100 percent", "Convert push button", *SUCCESS[1:]])
# FFmpeg refuses at once: the bar holds the focus for a moment only, and Orca
# names it, and Convert after it, only if it gets there before the message.
# (Within Orca's 10 seconds between two updates of one bar, emptying the full
# bar adds no "0 percent".)
ERROR = ["alert Error", "Error occurred during video conversion", "OK push button"]
REFUSED = OneOf(
    ERROR,
    ["Conversion progress 0 percent", *ERROR],
    ["Conversion progress 0 percent", "Convert push button", *ERROR],
)
BACK_ON_CONVERT = ["Video Converter frame", "Convert push button"]


@pytest.fixture(scope="module")
def orca(tmp_path_factory):
    if SERVER.protocol != "x11":
        pytest.skip("Orca 43 needs an X display and takes its commands from the X server's keys; see the README")
    reader = Orca(tmp_path_factory.mktemp("orca"))
    try:
        reader.start()
        yield reader
    finally:
        reader.stop()


def converse(orca, window, steps, actions=None):
    """Does each step as the user does and returns [(step, what Orca said)].
    A step is a key ("shift+Tab" for two), or a name in `actions`."""
    actions = {OPENS[0]: lambda: None, **(actions or {})}
    heard = []
    for step, expected in steps:
        if step in actions:
            actions[step]()
        elif step.startswith("shift+"):
            press_with_shift(step[len("shift+") :])
        else:
            window.press_key(step)
        heard.append((step, orca.listen(*expected)))
    return heard


@pytest.mark.parametrize(
    "steps",
    [
        pytest.param(
            [
                OPENS,
                *TO_CONVERT,
                ("shift+Tab", ["Output File: text"]),
                ("shift+Tab", ["Input File: text"]),
            ],
            id="each field with its label and role, Tab and Shift+Tab",
        ),
        pytest.param(
            [
                OPENS,
                *TO_CONVERT,
                ("space", ["alert Error", "Please enter both input and output file names", "OK push button"]),
                ("Return", BACK_ON_CONVERT),
            ],
            id="Convert with empty entries",
        ),
    ],
)
def test_orca_reads_the_window(orca, launch, steps):
    orca.forget()
    window = launch()

    assert converse(orca, window, steps) == steps


@pytest.fixture(scope="module")
def stream_clip(tmp_path_factory):
    """A clip that FFmpeg can read from a named pipe as it comes."""
    path = tmp_path_factory.mktemp("clip") / "clip.ts"
    make_clip(path, 4, "640x360")
    return path


def test_a_real_conversion_is_followed_from_its_start_to_its_message(orca, launch, stream_clip, clip, tmp_path):
    # FFmpeg gets half its input at once and the rest when the test says, so
    # that the user can ask where they are while it works.
    source = SlowInput(tmp_path, stream_clip)
    orca.forget()
    window = launch(cwd=tmp_path)
    steps = [
        OPENS,
        *TO_CONVERT,
        FILLED,
        # The bar's name, and its value once.
        ("space", ["Conversion progress 0 percent"]),
        # The focus is on the bar while FFmpeg works.
        ("KP_Enter", ["Conversion progress 0 percent"]),
        ("the rest of the input", SUCCESS_FROM_THE_BAR),
        ("Return", BACK_ON_CONVERT),
        ("Space again, to the same name", REFUSED),
        ("Return", BACK_ON_CONVERT),
    ]

    def second_run():
        window.fill(str(clip), "edit.mov")
        window.press_key("space")

    try:
        heard = converse(
            orca,
            window,
            steps,
            {
                FILLED[0]: lambda: window.fill(source.path.name, "edit.mov"),
                "the rest of the input": source.finish,
                "Space again, to the same name": second_run,
            },
        )
    finally:
        source.release()

    assert heard == steps
    assert window.focused(window.convert_button)
    made = streams(tmp_path / "edit.mov")
    assert (made["video"]["codec_name"], made["audio"]["codec_name"]) == ("dnxhd", "alac")


def test_a_user_who_moves_on_during_a_run_stays_there(orca, launch, stand_in):
    orca.forget()
    window = launch(env=stand_in.env("wait_for_gate; echo progress=end"))
    in_the_input = ["Input File: text", "camera.mp4 selected"]
    steps = [
        OPENS,
        *TO_CONVERT,
        FILLED,
        ("space", ["Conversion progress 0 percent"]),
        # To type the next name while FFmpeg works. Orca 43 may say only the
        # selected name as the focus enters the entry (see TO_CONVERT).
        ("Tab", OneOf([], ["camera.mp4", "selected"], in_the_input)),
        ("KP_Enter", in_the_input),
        ("FFmpeg ends", SUCCESS),
        ("Return", ["Video Converter frame", *in_the_input]),
    ]
    actions = {FILLED[0]: lambda: window.fill("camera.mp4", "edit.mov"), "FFmpeg ends": stand_in.open_gate}

    assert converse(orca, window, steps, actions) == steps
    assert window.focused(window.input_entry)

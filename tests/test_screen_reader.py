"""A screen reader user follows the window and a conversion: the real Orca
listens to the real program.

Each test is a conversation: what the user does (keys, which reach Orca
as tests/driver/orca.py tells) and what Orca says in answer, from its debug
record (with the echo of typed keys off). The whole conversation is compared
at once, so a failure shows every step where Orca said something else.
"Where am I" is KP_Enter in Orca's desktop layout.
"""

import time

import pytest

from driver import SERVER, SlowInput, streams
from driver.orca import Orca
from driver.orca import version as orca_version

# A screen reader asks for what GTK's accessibles leak (see tests/leaks.supp),
# and only a whole stack tells those leaks from the program's own.
pytestmark = pytest.mark.full_stacks


class Allowing(list):
    """What Orca must say at a step, in this order, where timing decides
    whether it also says some of `extra`, each once, anywhere among it, and
    where it says each of `somewhere`, once."""

    def __init__(self, needed, *extra, somewhere=()):
        super().__init__(needed)
        self.extra = extra
        self.somewhere = somewhere

    def __eq__(self, other):
        rest = list(other)
        for text in self.somewhere:
            if rest.count(text) != 1:
                return False
            rest.remove(text)
        for text in self.extra:
            if text in rest:
                rest.remove(text)
        return rest == list(self)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return f"{list(self)!r}, allowing {list(self.extra)!r}, with {list(self.somewhere)!r} anywhere"


ORCA = orca_version()
# Orca 48 says "button" where Orca 43 says "push button"; Orca 51 names a
# window and a message without their roles ("Video Converter", "Error"
# where the others say "Video Converter frame", "alert Error").
BUTTON = "push button" if ORCA < (48, 0) else "button"
CONVERT = f"Convert {BUTTON}"
# Orca 51 adds the button's access key, as a word of its own.
OK = [f"OK {BUTTON}"] if ORCA < (51, 0) else [f"OK {BUTTON}", "Alt+O"]
WINDOW = "Video Converter frame" if ORCA < (51, 0) else "Video Converter"


def alert(kind):
    return f"alert {kind}" if ORCA < (51, 0) else kind


# xfwm4's own window, which has no name and lies off the screen (5 by 5
# pixels at -1000, -1000), claims to be active beside the program's window,
# and comes first among the desktop's applications. Orca takes it for the
# window where the user is as it starts, before the program runs: Orca 43
# and 48 say "window", its role; Orca 51 says nothing, but names the
# program's window with its role as the focus comes from there. Orca 48
# may take it again when a key of the user's opens or closes a message: if
# Orca handles the key while the window it knew is no longer active, it
# looks for the active window anew, and says "window" first.
XFWM4 = SERVER.setup.hidden_window
STARTED = ["Screen reader on", *(["window"] if XFWM4 and ORCA < (51, 0) else [])]
OPENED = "Video Converter frame" if XFWM4 else WINDOW
MAY_SAY_WINDOW_FIRST = XFWM4 and (48, 0) <= ORCA < (51, 0)


class AfterOneOf(list):
    """`said`, as Orca says it after one of `first` (each a whole utterance),
    or, where `optional`, after none of them."""

    def __init__(self, first, said, optional=False):
        self.first, self.said, self.optional = first, said, optional
        # What Orca is waited for: what it must say.
        super().__init__(said if optional or len(first) != 1 else [*first, *said])

    def __eq__(self, other):
        other = list(other)
        if other[:1] and other[0] in self.first:
            return self.said == other[1:]
        return self.optional and self.said == other

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        if not self.first:
            return repr(self.said)
        return f"{self.said!r} after {' or '.join(map(repr, self.first))}" + (", or alone" if self.optional else "")


def from_another_window(said):
    """What Orca says at a step whose key opens or closes a message: `said`,
    which may come after xfwm4's "window" with Orca 48 (see above)."""
    return AfterOneOf(["window"] if MAY_SAY_WINDOW_FIRST else [], said, optional=True)


# GTK's accessibility sends no event until it has joined the bus and heard
# from the registry that a screen reader listens, two round trips after the
# program's main loop starts; what GTK reports before then goes nowhere. On a
# busy computer the window manager may give the new window the keyboard
# within that time: a record of the bus then holds no activation of the
# window, only the entry's focus, which GTK reports from an idle callback,
# later. Orca hears of the focus alone, and says nothing of the window;
# under xfwm4, whose own window it knew until then, it names the window as
# the focus's new surroundings, which every Orca does without the role. The
# cause is GTK's, so this is allowed on every setup.
#
# GNOME Shell 43 on Xorg tells Orca, as Orca starts, that today's button in
# the calendar of its top bar is selected (the menu is closed), and Orca 43,
# which has no focus yet, reads it ("04 push button" on the 4th) before the
# window, as it would for a user who turns Orca on there: on a slow machine
# while it is still starting (the `orca` fixture), else as the window opens.
CALENDAR = [f"{time.strftime('%d')} {BUTTON}"] if SERVER.setup.shell_calendar and ORCA < (48, 0) else []
OPENS = (
    "the window opens",
    AfterOneOf(
        CALENDAR,
        AfterOneOf([OPENED, *(["Video Converter"] if XFWM4 else [])], ["Input File: text"], optional=not XFWM4),
        optional=True,
    ),
)
# Through the entries while they are empty: Orca 43 sometimes says only
# "name selected" when the focus enters an entry that holds text (it takes
# GTK's second focus event for a duplicate and drops both), so where the
# focus is in a filled entry is asked with "where am I".
TO_CONVERT = [("Tab", ["Output File: text"]), ("Tab", [CONVERT])]
# The driver sets the entries' text; Orca says nothing of a change that no key
# of the user's caused.
FILLED = ("both names filled in", [])
MESSAGE = [alert("Information"), "Video conversion completed successfully", *OK]


def bar_changed(percent):
    """What Orca says of the bar's new value while the focus is elsewhere:
    the value alone, or, from Orca 51 on, which bar and its name too."""
    if ORCA < (51, 0):
        return f"{percent} percent"
    return f"Progress bar 1. Conversion progress {percent} percent"


# The full bar is said as well; Orca 48 takes a new window before a value
# that changed, so on a busy machine it can come after the message.
SUCCESS = Allowing(MESSAGE, somewhere=[bar_changed(100)])
# FFmpeg's report of the end comes before it exits: Convert, sensitive again,
# takes the focus back from the bar, and Orca says so if it gets there before
# the message does.
SUCCESS_FROM_THE_BAR = Allowing(MESSAGE, CONVERT, somewhere=[bar_changed(100)])
# FFmpeg refuses at once: the bar holds the focus for a moment only, and Orca
# names it, and Convert after it, only if it gets there before the message.
# Emptying the full bar may add its "0 percent" (Orca 43 leaves it out within
# 10 seconds of the bar's last update).
ERROR = [alert("Error"), "Error occurred during video conversion", *OK]
REFUSED = from_another_window(Allowing(ERROR, "Conversion progress 0 percent", bar_changed(0), CONVERT))


# Back in the window from a message on Wayland, Orca 51 names the window
# without its role when it has heard already where the focus lands in it; on
# a busy machine it may present the window first, with its role (seen under
# KWin and under mutter), or hear of the focus before the window's activation
# and leave the window out.
RETURN_VARIES = ORCA >= (51, 0) and SERVER.protocol == "wayland"


def back_in_the_window(said):
    names = [WINDOW, "Video Converter frame"] if RETURN_VARIES else [WINDOW]
    return from_another_window(AfterOneOf(names, said, optional=RETURN_VARIES))


BACK_ON_CONVERT = back_in_the_window([CONVERT])


@pytest.fixture
def orca(tmp_path):
    """An Orca of its own for each test: Orca 48, given a second window of the
    same program, may name its widgets with what it kept of the first."""
    if SERVER.protocol != "x11":
        if not SERVER.setup.keyboard_monitor:
            pytest.skip(f"{SERVER.window_manager} offers no keyboard monitor, Orca's way to hear keys on Wayland (driver/orca.py)")
        if ORCA < (48, 0):
            pytest.skip("Orca 43 uses no keyboard monitor: on Wayland it acts on no key of the tests' (driver/orca.py)")
    reader = Orca(tmp_path)
    try:
        reader.start()
        assert reader.said_at_start in (STARTED, STARTED + CALENDAR)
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
            window.press_with("Shift_L", step[len("shift+") :])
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
                ("space", from_another_window([alert("Error"), "Please enter both input and output file names", *OK])),
                ("Return", BACK_ON_CONVERT),
            ],
            id="Convert with empty entries",
        ),
    ],
)
def test_orca_reads_the_window(orca, launch, steps):
    window = launch()

    assert converse(orca, window, steps) == steps


def test_a_real_conversion_is_followed_from_its_start_to_its_message(orca, launch, stream_clip, clip, tmp_path):
    # FFmpeg gets half its input at once and the rest when the test says, so
    # that the user can ask where they are while it works.
    source = SlowInput(tmp_path, stream_clip)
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
        # The same message a second time, read again in full.
        ("space", REFUSED),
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
    window = launch(env=stand_in.env("wait_for_gate; echo progress=end"))
    in_the_input = ["Input File: text", "camera.mp4 selected"]
    steps = [
        OPENS,
        *TO_CONVERT,
        FILLED,
        ("space", ["Conversion progress 0 percent"]),
        # To type the next name while FFmpeg works. Orca 43 may say only the
        # selected name as the focus enters the entry (see TO_CONVERT).
        ("Tab", Allowing([], *in_the_input, "camera.mp4", "selected")),
        ("KP_Enter", in_the_input),
        ("FFmpeg ends", SUCCESS),
        ("Return", back_in_the_window(in_the_input)),
    ]
    actions = {FILLED[0]: lambda: window.fill("camera.mp4", "edit.mov"), "FFmpeg ends": stand_in.open_gate}

    assert converse(orca, window, steps, actions) == steps
    assert window.focused(window.input_entry)

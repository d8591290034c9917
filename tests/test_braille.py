"""A deaf-blind user follows the window and a conversion on a braille
display: the real Orca writes to the real BRLTTY, whose display exists only
in software (tests/driver/braille.py), and the test reads each line from its
cells.

Each step is what the user does (keys that reach Orca as
tests/driver/orca.py tells, or a routing key of the display) and the lines
the display shows in answer, the last of them the one it holds for the user
to read. The whole journey is compared at once, so a failure shows every
step where the display showed something else. Orca's speech is the screen
reader group's; here Orca speaks too, unheard.
"""

import time

import pytest

from driver import SERVER
from driver.braille import BrailleDisplay
from driver.braille import missing as missing_display
from driver.orca import Orca
from driver.orca import version as orca_version

pytestmark = pytest.mark.full_stacks


class Shows(list):
    """The lines the display shows at a step (each change of line, see
    `follow`), in this order, the last one held; each of `extra` may come in
    too, once, before the last, where timing decides whether Orca shows it on
    its way (a window's name as the focus arrives from another)."""

    def __init__(self, *needed, extra=()):
        super().__init__(needed)
        self.extra = extra

    def __eq__(self, other):
        rest = list(other)
        for line in self.extra:
            if line in rest[:-1]:
                rest.remove(line)
        return rest == list(self)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return f"{list(self)!r}" + (f", allowing {list(self.extra)!r}" if self.extra else "")


ORCA = orca_version()
# Orca 48 and later write "button" where Orca 43 writes "push button", as
# they speak it.
BUTTON = "push button" if ORCA < (48, 0) else "button"
CONVERT = f"Convert {BUTTON}"
OK = f"OK {BUTTON}"
WINDOW = "Video Converter frame"
# xfwm4's own nameless window, which Orca 48 may take for the active one as a
# message opens or closes (tests/test_screen_reader.py, above XFWM4), writing
# its role alone.
XFWM4 = ["window"] if SERVER.setup.hidden_window and (48, 0) <= ORCA < (51, 0) else []


def entry(label, text=""):
    """An entry's line: its label, what it holds, and "$l", Orca's mark of a
    line's end."""
    return f"{label}: {text} $l"


# Orca's "Screen reader on" stays on the display for a few seconds, then
# gives way to the line before it, empty, unless the window's focus came first.
# Orca 43 may first show the day that GNOME Shell tells it is selected in its
# top bar's calendar (tests/test_screen_reader.py, OPENS).
ORCA_ON = "Screen reader on."
OPENING = "the window opens"
CALENDAR = [f"{time.strftime('%d')} {BUTTON}"] if SERVER.setup.shell_calendar and ORCA < (48, 0) else []
OPENS = (OPENING, Shows(entry("Input File"), extra=["", *CALENDAR, WINDOW]))

BAR = "Conversion progress 0% progress bar"
FULL_BAR = "Conversion progress 100% progress bar"
# Orca 48 writes a progress bar only as an update of its value, and then only
# where the user has asked for progress bar updates in braille (off by
# default): the focus on the bar leaves Convert on the display. Orca's, not the
# program's: its speech names the bar.
BAR_SHOWN = [BAR] if ORCA < (48, 0) else []
# Orca shows a message as its window, by name and role, and then the focused
# OK; its text the user reads by reviewing the line above OK (KP_Home, "flat
# review: previous line" in Orca's desktop layout), where Orca writes the
# label as a line of text. Orca 43 writes an empty line there for GTK 3's
# message dialog.
REVIEWS = ORCA >= (48, 0)


def message(opening, kind, text):
    """The steps of a message: the step `opening` opens it with its OK
    focused (the bar, full, and Convert may show on the way), and its text is
    reviewed, where Orca shows it."""
    return [(opening, Shows(f"{kind} alert", OK, extra=[BAR, FULL_BAR, CONVERT, *XFWM4]))] + (
        [("KP_Home", Shows(f"{text} $l"))] if REVIEWS else []
    )


@pytest.fixture
def braille(tmp_path):
    """A display of its own, and an Orca of its own that writes to it."""
    if SERVER.protocol != "x11":
        if not SERVER.setup.keyboard_monitor:
            pytest.skip(f"{SERVER.window_manager} offers no keyboard monitor, Orca's way to hear keys on Wayland (driver/orca.py)")
        if ORCA < (48, 0):
            pytest.skip("Orca 43 uses no keyboard monitor: on Wayland it acts on no key of the tests' (driver/orca.py)")
    reason = missing_display()
    if reason:
        pytest.skip(reason)
    display = BrailleDisplay()
    reader = Orca(tmp_path, braille=display)
    try:
        display.start()
        reader.start()
        # Orca's first line, which BRLTTY may show only after Orca has
        # started, on a busy machine even after the window has opened.
        display.wait_shown(ORCA_ON)
        # Where the journey begins: what Orca writes as the window opens
        # may come before the test has the window.
        display.ready = len(display.lines)
        yield display
    finally:
        reader.stop()
        display.stop()


def follow(display, window, steps, actions=None):
    """Does each step as the user does and returns [(step, lines shown)]. A
    step is a key ("shift+Tab" for two), or a name in `actions`."""
    actions = actions or {}
    seen = []
    for step, expected in steps:
        start = display.ready if step == OPENING else len(display.lines)
        if step in actions:
            actions[step]()
        elif step.startswith("shift+"):
            window.press_with("Shift_L", step[len("shift+") :])
        elif step != OPENING:
            window.press_key(step)
        if expected:
            display.showing(expected[-1])
        display.settle()
        # A line written again unchanged is nothing the user feels: the
        # line held before the step, rewritten, counts as no line.
        shown = display.lines[max(start - 1, 0) :]
        shown = [line for i, line in enumerate(shown) if i == 0 or line != shown[i - 1]]
        seen.append((step, shown[1:] if start else shown))
    return seen


# Back in the window from a message: Orca names the window first as it
# activates, unless it hears of the focus before the activation.
BACK_ON_CONVERT = ("Return", Shows(CONVERT, extra=[WINDOW, *XFWM4]))


def test_braille_follows_a_conversion_and_its_refusal(braille, launch, stand_in):
    # The first run ends once the test opens the gate; the second fails at once.
    window = launch(env=stand_in.env('if [ "$calls" -eq 0 ]; then wait_for_gate; echo progress=end; else exit 1; fi'))
    steps = [
        OPENS,
        ("Tab", Shows(entry("Output File"))),
        ("Tab", Shows(CONVERT)),
        ("both names filled in", Shows()),
        ("shift+Tab", Shows(entry("Output File", "edit.mov"))),
        ("shift+Tab", Shows(entry("Input File", "camera.mp4"))),
        ("Tab", Shows(entry("Output File", "edit.mov"))),
        ("Tab", Shows(CONVERT)),
        # The focus is on the bar while FFmpeg works.
        ("space", Shows(*BAR_SHOWN)),
        *message("FFmpeg ends", "Information", "Video conversion completed successfully"),
        BACK_ON_CONVERT,
        *message("space", "Error", "Error occurred during video conversion"),
        BACK_ON_CONVERT,
    ]
    actions = {
        "both names filled in": lambda: window.fill("camera.mp4", "edit.mov"),
        "FFmpeg ends": stand_in.open_gate,
    }

    assert follow(braille, window, steps, actions) == steps
    assert window.focused(window.convert_button)
    assert len(stand_in.arguments()) == 2


def route(display, word):
    """Presses the routing key over the middle cell of `word` on the line shown."""
    line = display.line
    assert word in line, f"no {word!r} on the display to press: it shows {line!r}"
    display.route(line.index(word) + len(word) // 2)


def test_a_refusal_is_shown_and_dismissed_from_the_display(braille, launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end"))
    steps = [
        OPENS,
        ("Tab", Shows(entry("Output File"))),
        ("Tab", Shows(CONVERT)),
        ("routing key over Convert", Shows("Error alert", OK, extra=[*XFWM4])),
        ("routing key over OK", Shows(CONVERT, extra=[WINDOW, *XFWM4])),
    ]
    actions = {
        "routing key over Convert": lambda: route(braille, "Convert"),
        "routing key over OK": lambda: route(braille, "OK"),
    }

    assert follow(braille, window, steps, actions) == steps
    assert window.focused(window.convert_button)
    assert stand_in.arguments() == []


def test_a_conversion_is_started_and_its_message_dismissed_from_the_display(braille, launch, stand_in):
    window = launch(env=stand_in.env("wait_for_gate; echo progress=end"))

    steps = [
        OPENS,
        ("Tab", Shows(entry("Output File"))),
        ("Tab", Shows(CONVERT)),
        ("both names filled in", Shows()),
        ("routing key over Convert", Shows(*BAR_SHOWN)),
        ("FFmpeg ends", Shows("Information alert", OK, extra=[FULL_BAR, CONVERT, *XFWM4])),
        ("routing key over OK", Shows(CONVERT, extra=[WINDOW, *XFWM4])),
    ]
    actions = {
        "both names filled in": lambda: window.fill("camera.mp4", "edit.mov"),
        "routing key over Convert": lambda: route(braille, "Convert"),
        "FFmpeg ends": stand_in.open_gate,
        "routing key over OK": lambda: route(braille, "OK"),
    }

    assert follow(braille, window, steps, actions) == steps
    assert window.focused(window.convert_button)
    assert len(stand_in.arguments()) == 1

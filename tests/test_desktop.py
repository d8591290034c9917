"""A message dialog on a desktop stays with its window: it opens over it,
keeps the keyboard and stays above it whatever the user does to the window,
and the window takes nothing while it is up. Each click, key or close that
does nothing under a message is seen to land once the message is gone, so
that one lost on its way cannot pass for one refused. Where a setup cannot
tell or do something, the driver says why and the case is skipped with that
reason."""

import pyatspi
import pytest

from driver import NAMES_MISSING, SERVER, SUCCESS, NotOffered, active_windows, wait_until

# The one outcome whose message must find the window changed as it opens, run
# here on every desktop as well.
from test_outcomes import test_a_failure_after_the_marker_empties_the_bar_before_its_message  # noqa: F401


def offered(action, *args):
    """What the driver does or tells, or the case skipped with its reason."""
    try:
        return action(*args)
    except NotOffered as reason:
        pytest.skip(str(reason))


def centre(rect):
    x, y, width, height = rect
    return x + width // 2, y + height // 2


def inside(point, rect):
    x, y, width, height = rect
    return x <= point[0] < x + width and y <= point[1] < y + height


def press_convert_with_the_keyboard(window):
    """From the input entry, which has the keyboard as the window opens."""
    wait_until(lambda: window.focused(window.input_entry), what="the input entry's focus")
    window.press_key("Tab")
    window.press_key("Tab")
    window.press_key("space")


def open_dialog(window, press=None):
    """Convert with empty names, pressed with the pointer unless `press` is
    given: the error, with OK holding the keyboard."""
    if press is None:
        window.press_convert()
    else:
        press(window)
    dialog = window.wait_dialog()
    assert dialog.as_pair() == NAMES_MISSING
    dialog.wait_focus()
    return dialog


def focused_widgets(window):
    widgets = {
        "input entry": window.input_entry,
        "output entry": window.output_entry,
        "Convert": window.convert_button,
        "bar": window.progress_bar,
    }
    return [name for name, widget in widgets.items() if window.focused(widget)]


def wait_back_in_the_window(window, what):
    """Waits for `what` to take the message away, and for the window to have
    the keyboard again, as a user sees before going on: until then the window
    manager may still take a click on the window for one on the message it
    held."""
    wait_until(lambda: window.dialogs() == [], what=what)
    wait_until(
        lambda: window.process.poll() is not None or window.focused(window.convert_button),
        what="Convert's focus after the dialog",
        describe=lambda: f"messages up: {[d.as_pair() for d in window.dialogs()]}; active: "
        f"{active_windows() or 'no window'}; focused in the window: {focused_widgets(window) or 'none'}; "
        f"{SERVER.focus()}",
    )
    ended = window.process.poll()
    assert ended is None, f"the program ended, with status {ended}, once its message was gone"


def dismiss_with_return(window):
    window.press_key("Return")
    wait_back_in_the_window(window, "Return to dismiss the dialog")


def enlarge(window):
    """Makes the window larger than a dialog in each direction, so that a
    dialog over its middle, or over the middle of the screen, leaves part of
    each row of widgets (at the window's top) in view for a user to click;
    one that opens so (i3 tiles a lone window over the whole screen) stays
    as it is."""
    _, _, width, height = window.content_rect()
    if width < 1000 or height < 600:
        offered(window.resize, max(width, 1000), max(height, 600))


def stays(window):
    """The window where the desktop opened it."""


def moves_to_the_corner(window):
    """Away from the middle of the screen, where many desktops open a new
    window, a message that lost its parent among them: a message opens over
    its window there only if the window manager knows its parent (openbox
    places even a message without one over a window of its application, which
    only the hints test below catches). Convert is then pressed from the
    keyboard: GNOME Shell 48 and 50 at times drop a click that comes at once
    after a drag of the title bar, before a hand could reach the button."""
    offered(window.move_to_corner)
    return press_convert_with_the_keyboard


@pytest.mark.parametrize("where", [stays, moves_to_the_corner], ids=["unmoved", "cornered"])
def test_the_dialog_opens_over_its_window_and_above_it(launch, where):
    window = launch()
    dialog = open_dialog(window, where(window))

    main_rect = offered(window.window_rect)
    dialog_rect = offered(window.window_rect, dialog)
    assert inside(centre(dialog_rect), main_rect), (dialog_rect, main_rect)
    assert offered(window.stacked_above, dialog)


@pytest.mark.skipif(not SERVER.setup.tiles, reason="a desktop that stacks its windows: the case above")
def test_beside_another_window_the_dialog_opens_where_the_tiling_window_manager_floats_it_above_its_window(launch):
    """A tiling window manager gives the window half the screen once another
    opens beside it. i3 floats a message centred on its window's tile. sway
    floats it, as every dialog, and centres it on the screen as it centres
    any window it floats (sway 1.7 to 1.12): between the two tiles, not over
    its own; where the window is alone there (above), that is over it."""
    window = launch()
    other = launch()
    wait_until(lambda: window.window_rect()[0] + window.window_rect()[2] <= other.window_rect()[0],
               what="the window tiled to the left of the other")
    window.click(window.input_entry)
    wait_until(lambda: window.focused(window.input_entry), what="the click to take the keyboard to the entry")
    dialog = open_dialog(window)

    main_rect, other_rect, dialog_rect = window.window_rect(), other.window_rect(), window.window_rect(dialog)
    if SERVER.setup.centres_messages_on_screen:
        left, top = min(main_rect[0], other_rect[0]), min(main_rect[1], other_rect[1])
        right = max(main_rect[0] + main_rect[2], other_rect[0] + other_rect[2])
        bottom = max(main_rect[1] + main_rect[3], other_rect[1] + other_rect[3])
        screen_x, screen_y = centre((left, top, right - left, bottom - top))
        # Each centre rounded down: the dialog's and the screen's.
        dialog_x, dialog_y = centre(dialog_rect)
        assert abs(dialog_x - screen_x) <= 1 and abs(dialog_y - screen_y) <= 1, (dialog_rect, main_rect, other_rect)
    else:
        assert inside(centre(dialog_rect), main_rect), (dialog_rect, main_rect, other_rect)
    assert window.stacked_above(dialog)


def click_the_main_window(window):
    window.click(window.input_entry)


def activate_the_main_window(window):
    window.activate()


def the_click_lands(window, launch):
    """With no message up, the same click takes the keyboard to the entry."""
    click_the_main_window(window)
    wait_until(lambda: window.focused(window.input_entry), what="the click to take the keyboard to the entry")


def the_activation_lands(window, launch):
    """With no message up, the same activation takes the keyboard back from
    another window, which opens with it."""
    launch()
    offered(activate_the_main_window, window)
    wait_until(
        lambda: window.frame.getState().contains(pyatspi.STATE_ACTIVE),
        what="the activation to take the keyboard back to the window",
        describe=lambda: SERVER.focus(),
    )


def through_the_overview(window):
    window.through_the_overview()


def back_from_the_overview(window, launch):
    """With no message up, the window has the keyboard again after the
    overview, where the user left it."""
    offered(through_the_overview, window)
    wait_until(
        lambda: window.frame.getState().contains(pyatspi.STATE_ACTIVE) and window.focused(window.convert_button),
        what="the window's keyboard back on Convert after the overview",
        describe=lambda: f"focused in the window: {focused_widgets(window) or 'none'}; {SERVER.focus()}",
    )


@pytest.mark.parametrize(
    "action, lands",
    [
        (click_the_main_window, the_click_lands),
        (activate_the_main_window, the_activation_lands),
        (through_the_overview, back_from_the_overview),
    ],
    ids=["clicked", "activated", "overview"],
)
# A message opened from the keyboard has had no click yet that would show
# the display server where the window is.
@pytest.mark.parametrize("press", [None, press_convert_with_the_keyboard], ids=["pointer", "keyboard"])
def test_the_dialog_keeps_the_keyboard_and_stays_above_when_its_window_is(launch, action, lands, press):
    offered(SERVER.modal_focus)
    window = launch()
    enlarge(window)
    dialog = open_dialog(window, press)

    offered(action, window)
    # What the window manager did with it shows only while the message is
    # up, and every key that would land in the message closes it.
    window.wait_handled()
    if SERVER.keeps_modal_focus:
        assert window.focused(dialog.ok_button()), "the keyboard left the dialog"
    else:
        # i3 knows no modal dialogs, and labwc is never told of one (GTK 3
        # tells only GNOME's gtk_shell1): each gives the window the keyboard,
        # and GTK's grab sends the keys on to the message, as Return shows
        # below.
        assert window.frame.getState().contains(pyatspi.STATE_ACTIVE), f"the window has no keyboard: {SERVER.focus()}"
    assert offered(window.stacked_above, dialog)
    dismiss_with_return(window)
    lands(window, launch)


def test_the_window_takes_no_click_or_key_while_a_dialog_is_up(launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end"))
    enlarge(window)
    window.fill("in.mp4", "out.mov")
    window.press_convert()
    dialog = window.wait_dialog()
    assert dialog.as_pair() == SUCCESS
    dialog.wait_focus()

    window.click(window.convert_button)
    window.click(window.input_entry)
    window.type_text("typed")
    window.wait_handled(before_next=True)
    dismiss_with_return(window)
    # Return came after them and has landed, so they have too, and left the
    # names as they were.
    assert (window.texts()["input"], window.texts()["output"]) == ("in.mp4", "out.mov")

    # With no message up, the same clicks and keys land, once each: the text
    # typed after the name, and one more run, of that name. A run that a click
    # under the message had started would show here as one run too many, or
    # as the message that one is still going. Typed once the click has put
    # the keyboard in the entry, as a user types once the caret shows there:
    # a busy window manager may hand the click on later than keys sent after it.
    the_click_lands(window, launch)
    window.type_text("typed")
    wait_until(
        lambda: window.texts()["input"] == "in.mp4typed",
        what="the typed text in the clicked entry",
        describe=lambda: f"it reads {window.texts()['input']!r}",
    )
    window.press_convert()
    assert window.dismiss() == SUCCESS
    assert [call[1] for call in stand_in.arguments()] == [b"in.mp4", b"in.mp4typed"]
    assert window.texts()["output"] == "out.mov"


def test_the_dialog_tells_the_window_manager_its_window_and_that_it_is_modal(launch):
    window = launch()
    dialog = open_dialog(window)

    assert offered(window.dialog_hints, dialog) == {
        "transient for main": True,
        "modal": True,
    }


def still_answers(window, after):
    """The window answers Convert, pressed now, with its message for missing
    names, and its program runs on: nothing of what came `after` ended it,
    then or later, as what was sent before the click has been handled by
    the time its message shows."""
    assert window.convert("", "") == NAMES_MISSING
    assert window.process.poll() is None, f"the program ended after {after}"


def test_closing_the_window_while_a_dialog_is_up_is_dropped_and_the_dialog_keeps_the_keyboard(launch):
    window = launch()
    dialog = open_dialog(window)

    # GTK drops a window's close request while a modal dialog holds the grab.
    window.close()
    # Where the keyboard is shows only while the message is up.
    window.wait_handled()
    assert window.process.poll() is None
    assert [d.as_pair() for d in window.dialogs()] == [NAMES_MISSING]
    assert window.focused(dialog.ok_button()), "the keyboard left the dialog"

    dismiss_with_return(window)
    still_answers(window, after="the close that the message dropped")
    # With no message up, the same close lands.
    window.close()
    assert window.wait_prompt_exit() == 0


def test_alt_f4_after_a_click_on_the_window_closes_the_dialog_and_the_window_answers(launch):
    offered(SERVER.modal_focus)
    window = launch()
    enlarge(window)
    open_dialog(window)

    click_the_main_window(window)
    window.wait_handled(before_next=True)
    # The window manager closes the window that has the keyboard: the dialog.
    offered(window.press_close_keys)
    if SERVER.keeps_modal_focus:
        wait_back_in_the_window(window, "Alt+F4 to close the dialog")
    else:
        # i3 and labwc, which know the message as no modal dialog, gave the
        # clicked window the keyboard and close that (i3 with Alt+Shift+Q);
        # GTK drops the close under the message, which keeps the keys.
        window.wait_handled()
        assert [d.as_pair() for d in window.dialogs()] == [NAMES_MISSING]
        dismiss_with_return(window)
    still_answers(window, after="the close keys")
    # With no message up, the same keys close the window.
    window.press_close_keys()
    assert window.wait_prompt_exit() == 0

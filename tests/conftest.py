"""The fixtures of the window tests; the window driver itself is in driver/."""

import pytest

from driver import NotOffered, PROGRAM, StandIn, VideoConverterWindow, make_clip


@pytest.fixture
def launch(request):
    """Starts the program; every window started is gone after the test. A
    test fails, after it ran, on anything that the sanitizers of a build with
    them found, and on any GLib warning or critical on the program's standard
    error (but `window.ALLOWED_WARNINGS`): a warning tells of a fault that
    the window need not show."""
    started = []
    full_stacks = request.node.get_closest_marker("full_stacks") is not None

    def start(*args, env=None, cwd=None, program=PROGRAM, start=None):
        window = VideoConverterWindow(args, env, cwd, program, start=start, full_stacks=full_stacks)
        started.append(window)
        return window

    yield start
    findings = "".join(window.end() for window in started)
    assert findings == "", f"the sanitizers found faults:\n{findings}"
    warnings = [line for window in started for line in window.warnings()]
    assert warnings == [], "the program warned on its standard error:\n" + "".join(warnings)


@pytest.fixture
def stand_in(tmp_path):
    folder = tmp_path / "stand-in"
    folder.mkdir()
    stand = StandIn(folder)
    yield stand
    stand.open_gate()  # lets a stand-in that waits for it end


@pytest.fixture(scope="session")
def clip(tmp_path_factory):
    """Two seconds of 640x360 test clip."""
    path = tmp_path_factory.mktemp("clip") / "test clip.mp4"
    make_clip(path, 2, "640x360")
    return path


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """What the display server cannot do or tell skips the test, with the reason."""
    outcome = yield
    report = outcome.get_result()
    if call.excinfo is not None and call.excinfo.errisinstance(NotOffered):
        report.outcome = "skipped"
        report.longrepr = (str(item.path), item.location[1], f"Skipped: {call.excinfo.value}")


@pytest.fixture(scope="session")
def stream_clip(tmp_path_factory):
    """Four seconds of test clip in a container that FFmpeg can read from a
    named pipe as it comes (see SlowInput)."""
    path = tmp_path_factory.mktemp("clip") / "clip.ts"
    make_clip(path, 4, "640x360")
    return path

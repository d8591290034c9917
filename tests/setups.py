"""Every setup the tests run on, one entry each: a display server under a
real window manager or compositor, and all that the suite knows of it.

An entry says how the setup starts (its `kind` and `server`: the option
`--KIND=SERVER` of tests/headless, which sources tests/display/x11.sh with
SERVER as its case for an X window manager, tests/display/SERVER.sh (or
the entry's `display`, given SERVER) for a Wayland compositor, and
tests/display/xwayland.sh for X11 on mutter's Xwayland), the program users
know (`program`), the desktop they know it as,
its Debian packages (scripts/install-deps keeps the lines that install
them), which module of tests/driver drives it, what an X window manager
answers at once (`answer`, see tests/driver/x11.py's RoundTrips), on which
releases it is there (`where`), and which groups run under it in which
build, each with why (`runs`). In CTest a setup is `KIND-SERVER`, and a
group on it the test `GROUP-KIND-SERVER`.

tests/CMakeLists.txt, tests/headless and the driver ask this module; run it
for a table of the setups, with the groups each runs here in each build:

    /usr/bin/python3 tests/setups.py

It is read at configure time (by the tests' python, with nothing but the
standard library) and in every test, so it asks the machine only what the
setups' `where` need, once.
"""

import functools
import re
import shutil
import subprocess
import sys

# The two builds: the plain one, and the one with AddressSanitizer and
# UndefinedBehaviorSanitizer (-DVIDEO_CONVERTER_SANITIZE=ON).
PLAIN, SANITIZE = "plain", "sanitize"
BOTH = (PLAIN, SANITIZE)

# What an X window manager answers at once, in turn with what reached it
# before (tests/driver/x11.py, RoundTrips): the frame extents that a window
# not yet shown asks for (_NET_REQUEST_FRAME_EXTENTS), or a conversion of
# its manager selection (ICCCM's WM_S0).
FRAME_EXTENTS = "frame extents"
MANAGER_SELECTION = "manager selection"

# The groups that no entry names, such as a tests/test_GROUP.py just added,
# run on the setups that list this.
NEW_GROUPS = "new groups"

# Groups that run wherever another runs, in those of its builds given here:
# braille reads the same Orca as the screen reader, in the plain build.
FOLLOWS = {"braille": ("screen_reader", (PLAIN,))}

# Each kind of display tests/headless starts, with the server that
# `--KIND` alone starts, and the driver module of its X kinds.
KINDS = {"x11": "mutter", "wayland": "sway", "xwayland": "mutter"}
X_DRIVERS = {"x11": "x11.X11", "xwayland": "xwayland.Xwayland"}


# What the machine has, asked once; a setup's `where` is one of these.
@functools.cache
def _mutter_help():
    mutter = shutil.which("mutter")
    return subprocess.run([mutter, "--help"], capture_output=True, text=True).stdout if mutter else None


def mutter_has_x11():
    """mutter still has an X11 session (its --help lists --x11): mutter 43
    and 48, Debian 12 and 13, not mutter 50 (testing). Without mutter at all
    its setups stay, so that their tests fail on the missing program."""
    help_text = _mutter_help()
    return help_text is None or re.search(r"\n[ \t]*--x11[ \t]", help_text) is not None


def mutter_has_no_x11():
    """mutter has no X11 session (see mutter_has_x11): its Xwayland is
    GNOME's only X11 (tests/driver/xwayland.py)."""
    return not mutter_has_x11()


def mutter_headless():
    """mutter runs headless on Wayland with a virtual monitor: from mutter
    43 (Debian 12) on."""
    help_text = _mutter_help()
    return help_text is None or ("--headless" in help_text and "--virtual-monitor" in help_text)


@functools.cache
def _apt_knows(package):
    if not shutil.which("apt-cache"):
        return True
    # A package that the release dropped (blender in testing) may still be
    # known, without a version to install.
    policy = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True).stdout
    return re.search(r"Candidate: (?!\(none\))", policy) is not None


def shipped(package):
    """The fact that this release ships `package`, for a desktop that some
    releases lack: its setup is left out where apt knows no such package,
    and fails its tests where the package is merely not installed. Without
    apt every such setup stays."""

    def fact():
        return _apt_knows(package)

    fact.__name__ = f"shipped({package!r})"
    fact.__doc__ = f"This release ships {package}."
    return fact


@functools.cache
def _budgie_version():
    """budgie-core's candidate as (major, minor); None where apt ships none."""
    policy = subprocess.run(["apt-cache", "policy", "budgie-core"], capture_output=True, text=True).stdout
    found = re.search(r"Candidate: ([0-9]+)\.([0-9]+)", policy)
    return (int(found.group(1)), int(found.group(2))) if found else None


def budgie_on_x11():
    """This release's Budgie has its X11 session: budgie-core before 10.10
    (Debian 12 and 13), whose window manager is budgie-wm; from 10.10 on
    (testing) Budgie is on Wayland alone. Without apt the setup stays."""
    if not shutil.which("apt-cache"):
        return True
    version = _budgie_version()
    return version is not None and version < (10, 10)


def budgie_on_labwc():
    """This release's Budgie is on Wayland, with labwc as its compositor:
    budgie-core from 10.10 on (testing), not before (Debian 12 and 13).
    Without apt the setup stays."""
    if not shutil.which("apt-cache"):
        return True
    version = _budgie_version()
    return version is not None and version >= (10, 10)


def everywhere():
    """On every release."""
    return True


class Run:
    """Groups that run under a setup in `builds`, where `where` holds, and why."""

    def __init__(self, *groups, builds, why, where=everywhere):
        self.groups, self.builds, self.why, self.where = groups, tuple(builds), why, where


class Setup:
    """One display server under one window manager or compositor."""

    def __init__(
        self,
        kind,
        server,
        *,
        program,
        desktop,
        packages,
        runs,
        driver=None,
        answer=None,
        where=everywhere,
        scale=None,
        cost=None,
        tools=(),
        keyboard_monitor=False,
        hidden_window=False,
        tiles=False,
        centres_messages_on_screen=False,
        shell_calendar=False,
        display=None,
    ):
        self.kind, self.server, self.program, self.desktop = kind, server, program, desktop
        self.packages, self.runs, self.answer, self.where, self.scale = packages, runs, answer, where, scale
        # The driver's "module.Class" in tests/driver: X11 or Xwayland on X.
        self.driver = driver or X_DRIVERS.get(kind)
        # COST in CTest, for a slow setup whose groups start early.
        self.cost = cost
        # Tools that tests/CMakeLists.txt builds and the driver needs here:
        # where one is not built, the setup's tests fail and say so.
        self.tools = tools
        # A keyboard monitor, through which Orca hears keys on Wayland
        # (tests/driver/orca.py); Orca's group skips where there is none.
        self.keyboard_monitor = keyboard_monitor
        # Its own nameless window claims to be active beside the program's,
        # and Orca may name it (tests/test_screen_reader.py, above XFWM4).
        self.hidden_window = hidden_window
        # It tiles its windows, as it ships: a window is the size of its
        # tile, not of what it asks for (tests/test_window.py).
        self.tiles = tiles
        # A message opens in the middle of the screen rather than over its
        # window's tile, once another window is tiled beside it
        # (tests/test_desktop.py).
        self.centres_messages_on_screen = centres_messages_on_screen
        # Its shell tells Orca, as Orca starts, that today is selected in the
        # calendar of its top bar (tests/test_screen_reader.py, OPENS).
        self.shell_calendar = shell_calendar
        # Its module in tests/display, where it is another's (started with
        # this server's name).
        self._display = display

    @property
    def name(self):
        return f"{self.kind}-{self.server}" + (f"-scale{self.scale}" if self.scale else "")

    @property
    def option(self):
        """tests/headless's option for it."""
        return f"--{self.kind}={self.server}"

    @property
    def environment(self):
        if not self.scale:
            return []
        # On Wayland the compositor gives each window its scale, and
        # tests/display's module gives the monitor this one; an X11 client
        # draws at the scale GTK is given, as GNOME has it on a HiDPI screen.
        return [f"VIDEO_CONVERTER_SCALE={self.scale}" if self.kind == "wayland" else f"GDK_SCALE={self.scale}"]

    @property
    def display(self):
        """Its module in tests/display."""
        return self._display or (self.server if self.kind == "wayland" else self.kind)

    def builds(self, group, named):
        """The builds in which `group` runs here; `named`, the groups that
        some entry names."""
        if group in FOLLOWS:
            leader, builds = FOLLOWS[group]
            return self.builds(leader, named) & set(builds)
        wanted = group if group in named else NEW_GROUPS
        return {build for run in self.runs if wanted in run.groups and run.where() for build in run.builds}

    def problems(self):
        """What is missing from the entry or wrong in it."""
        if self.kind not in KINDS:
            yield f"{self.name}: no such kind of display {self.kind!r} (one of {', '.join(KINDS)})"
        if self.kind in X_DRIVERS and self.answer not in (FRAME_EXTENTS, MANAGER_SELECTION):
            yield (
                f"{self.name} has no round-trip answer in tests/setups.py: give its entry answer=FRAME_EXTENTS or "
                f"answer=MANAGER_SELECTION, whichever {self.program} answers at once (tests/driver/x11.py, RoundTrips)"
            )
        if not self.driver:
            yield f"{self.name}: no driver in tests/setups.py (driver=\"module.Class\" of tests/driver)"
        for run in self.runs:
            if not run.why or set(run.builds) - set(BOTH):
                yield f"{self.name}: each run needs a why and its builds ({PLAIN}, {SANITIZE} or BOTH)"


# What runs under an X window manager of a desktop whose part is only the
# window manager's: the program's own code is that of x11-mutter.
WINDOW_MANAGER_ON_X = Run(
    "window",
    "desktop",
    "screen_reader",
    builds=[PLAIN],
    why="the window manager sizes, closes and places the window and its message, and shows Orca what it "
    "shows; the program's part is x11-mutter's",
)

# What runs at a HiDPI scale that the compositor gives the program's windows.
HIDPI = Run(
    "window",
    "desktop",
    builds=[PLAIN],
    why="the groups that measure the window and place its message, at the scale the compositor gives a HiDPI "
    "screen; the program's code is that of the setup at scale 1",
)


def at_hidpi_scales(kind, server, desktop, **entry):
    """A compositor's setup at a HiDPI screen's whole scale and at a
    fractional one, each running HIDPI."""
    return [
        Setup(kind, server, scale=scale, desktop=f"{desktop} at scale {scale} ({what})", runs=[HIDPI], **entry)
        for scale, what in ((2, "HiDPI"), (1.5, "fractional, HiDPI"))
    ]


SETUPS = [
    # GNOME.
    Setup(
        "x11",
        "mutter",
        program="mutter",
        desktop="GNOME on Xorg",
        packages=("mutter", "libglib2.0-bin"),
        answer=FRAME_EXTENTS,
        where=mutter_has_x11,
        runs=[
            Run(
                "window",
                "outcomes",
                NEW_GROUPS,
                "desktop",
                builds=BOTH,
                why="GNOME's X11, and the sanitizers' look at GDK's X11 code under the fastest X window manager",
            ),
            Run(
                "names",
                "real_ffmpeg",
                builds=BOTH,
                why="once, under GNOME's X11: what FFmpeg is given and writes is the same whatever shows the window",
            ),
            Run(
                "what_the_file_keeps",
                builds=[PLAIN],
                why="likewise; its forty conversions run the program's code that real_ffmpeg's run under the "
                "sanitizers, and what it judges is FFmpeg's",
            ),
            Run(
                "editors",
                builds=[PLAIN],
                why="likewise: what the editors' engines read is FFmpeg's file, whatever showed the window",
            ),
            Run(
                "faults",
                "terminal",
                builds=BOTH,
                why="GNOME's X11, for GDK's X11 code: what the program hands FFmpeg and what a run leaves depend on it",
            ),
            Run("long_run", builds=[PLAIN], why="likewise; in the plain build only, where its heap is judged"),
            Run(
                "screen_reader",
                builds=BOTH,
                why="Orca under GNOME; the sanitizers' one look at the program's side of what Orca reads",
            ),
        ],
    ),
    Setup(
        "x11",
        "gnome-shell",
        program="gnome-shell",
        desktop="GNOME on Xorg",
        packages=("gnome-shell",),
        driver="gnome_shell.GnomeShellX11",
        answer=FRAME_EXTENTS,
        shell_calendar=True,
        where=mutter_has_x11,
        runs=[
            Run(
                "window",
                "desktop",
                "screen_reader",
                builds=[PLAIN],
                why="GNOME on Xorg as users run it, with the shell's focus, attached messages and keyboard grabs; "
                "the program's X11 code is x11-mutter's, which the sanitizers see",
            )
        ],
    ),
    Setup(
        "xwayland",
        "mutter",
        program="mutter",
        desktop="GNOME on Wayland, the program as an X11 client",
        packages=("mutter", "xwayland"),
        answer=FRAME_EXTENTS,
        where=mutter_headless,
        runs=[
            Run(
                "desktop",
                builds=[PLAIN],
                why="the program's X11 code is that of x11-mutter, but mutter's part as the window manager differs",
            ),
            Run(
                "window",
                "outcomes",
                NEW_GROUPS,
                "desktop",
                "names",
                "real_ffmpeg",
                "faults",
                "terminal",
                builds=BOTH,
                where=mutter_has_no_x11,
                why="GNOME's only X11 where mutter has no X11 session: all that x11-mutter runs elsewhere",
            ),
            Run("long_run", "what_the_file_keeps", "editors", builds=[PLAIN], where=mutter_has_no_x11, why="likewise"),
        ],
    ),
    Setup(
        "xwayland",
        "mutter",
        scale=2,
        program="mutter",
        desktop="GNOME on Wayland at scale 2 (HiDPI), the program as an X11 client",
        packages=("mutter", "xwayland"),
        answer=FRAME_EXTENTS,
        where=mutter_headless,
        runs=[
            Run(
                "window",
                "desktop",
                builds=[PLAIN],
                why="the groups that measure the window and place its message, at the scale GNOME gives a HiDPI screen",
            )
        ],
    ),
    Setup(
        "wayland",
        "mutter",
        program="mutter",
        desktop="GNOME on Wayland, mutter alone",
        packages=("mutter", "pipewire", "pipewire-bin", "wireplumber", "gstreamer1.0-pipewire"),
        driver="mutter.Mutter",
        # The slowest setup: it reads windows from screen casts.
        cost=20,
        keyboard_monitor=True,
        # GNOME Shell (wayland-gnome-shell) runs the plain build's groups.
        runs=[
            Run(
                "screen_reader",
                builds=[SANITIZE],
                where=mutter_has_no_x11,
                why="the sanitizers' one look at what Orca reads, where GNOME has no Xorg session",
            ),
        ],
    ),
    Setup(
        "wayland",
        "gnome-shell",
        program="gnome-shell",
        desktop="GNOME Shell on Wayland",
        packages=("gnome-shell", "pipewire", "pipewire-bin", "wireplumber", "gstreamer1.0-pipewire"),
        driver="gnome_shell.GnomeShell",
        cost=20,
        keyboard_monitor=True,
        runs=[
            Run(
                "window",
                "outcomes",
                NEW_GROUPS,
                "desktop",
                "screen_reader",
                builds=[PLAIN],
                why="GNOME on Wayland as users run it, with the shell's focus, attached messages and overview; "
                "too slow for the sanitizers, who see GDK's Wayland code under sway",
            )
        ],
    ),
    *at_hidpi_scales(
        "wayland",
        "gnome-shell",
        program="gnome-shell",
        desktop="GNOME Shell on Wayland",
        packages=("gnome-shell", "pipewire", "pipewire-bin", "wireplumber", "gstreamer1.0-pipewire"),
        driver="gnome_shell.GnomeShell",
        cost=20,
    ),
    # KDE Plasma.
    Setup(
        "x11",
        "kwin",
        program="kwin_x11",
        desktop="KDE Plasma on X11",
        packages=("kwin-x11", "kwin-style-breeze", "kglobalacceld"),
        # kwin_x11 5.27 leaves a frame-extents request unanswered for a
        # window that it does not manage.
        answer=MANAGER_SELECTION,
        runs=[
            Run(
                "desktop",
                "screen_reader",
                builds=[PLAIN],
                why="where a message opens and what Orca is shown are the window manager's; "
                "the program's part is x11-mutter's",
            )
        ],
    ),
    Setup(
        "wayland",
        "kwin",
        program="kwin_wayland",
        desktop="KDE Plasma on Wayland",
        packages=("kwin-wayland",),
        driver="kwin.KWin",
        tools=("fake-input",),
        keyboard_monitor=True,
        runs=[
            Run(
                "desktop",
                "screen_reader",
                builds=[PLAIN],
                why="the compositor's part; the sanitizers have seen GDK's Wayland code under sway",
            )
        ],
    ),
    *at_hidpi_scales(
        "wayland",
        "kwin",
        program="kwin_wayland",
        desktop="KDE Plasma on Wayland",
        packages=("kwin-wayland",),
        driver="kwin.KWin",
        tools=("fake-input",),
    ),
    # XFCE.
    Setup(
        "x11",
        "xfwm4",
        program="xfwm4",
        desktop="XFCE",
        packages=("xfwm4",),
        # xfwm4 4.18 leaves a conversion of its manager selection unanswered.
        answer=FRAME_EXTENTS,
        hidden_window=True,
        runs=[
            Run(
                "desktop",
                "screen_reader",
                builds=[PLAIN],
                why="where a message opens and what Orca is shown are the window manager's; "
                "the program's part is x11-mutter's",
            ),
            Run(
                "package",
                builds=[PLAIN],
                why="once, under any X window manager: the installed program's window and the .deb's",
            ),
        ],
    ),
    # MATE, and LXQt and LXDE on X11.
    Setup(
        "x11",
        "marco",
        program="marco",
        desktop="MATE",
        packages=("marco", "mate-settings-daemon-common"),
        # marco 1.26 answers both.
        answer=FRAME_EXTENTS,
        runs=[WINDOW_MANAGER_ON_X],
    ),
    Setup(
        "x11",
        "openbox",
        program="openbox",
        desktop="LXQt and LXDE on X11",
        packages=("openbox",),
        # openbox 3.6 leaves a conversion of its manager selection unanswered.
        answer=FRAME_EXTENTS,
        runs=[WINDOW_MANAGER_ON_X],
    ),
    # Cinnamon (Linux Mint).
    Setup(
        "x11",
        "cinnamon",
        program="cinnamon",
        desktop="Cinnamon",
        packages=("cinnamon",),
        # Cinnamon's shell (muffin 5.6 to 6.6, mutter's fork) answers both.
        answer=FRAME_EXTENTS,
        runs=[WINDOW_MANAGER_ON_X],
    ),
    # Budgie on X11 (Ubuntu Budgie's desktop).
    Setup(
        "x11",
        "budgie",
        program="budgie-wm",
        desktop="Budgie on X11",
        packages=("budgie-core",),
        # budgie-wm (mutter 43's library on Debian 12, magpie 0.9's, its
        # fork, on Debian 13) answers both.
        answer=FRAME_EXTENTS,
        where=budgie_on_x11,
        runs=[WINDOW_MANAGER_ON_X],
    ),
    # i3, which tiles.
    Setup(
        "x11",
        "i3",
        program="i3",
        desktop="i3",
        packages=("i3-wm",),
        # i3 keeps no _NET_FRAME_EXTENTS on its windows, knows no modal
        # dialogs and binds no Alt+F4: a driver of its own.
        driver="i3.I3",
        tiles=True,
        # i3 4.22 to 4.25 answers a frame-extents request, though it keeps
        # no frame extents on the windows it manages.
        answer=FRAME_EXTENTS,
        runs=[WINDOW_MANAGER_ON_X],
    ),
    # sway, and wlroots's compositors. wayfire (0.7 and 0.9, Debian 12 and
    # 13) and Hyprland (0.56, testing) have no entry: each draws only through
    # a graphics card's render node (/dev/dri/renderD*), which a machine
    # without one (as the suite's are) lacks, and ends as it starts there,
    # headless or nested in sway
    # ("Failed to get DRM file descriptor"; Hyprland's "Cannot open backend:
    # no allocator available").
    Setup(
        "wayland",
        "sway",
        program="sway",
        desktop="sway",
        packages=("sway", "wtype"),
        driver="sway.Sway",
        tools=("virtual-pointer",),
        tiles=True,
        # It floats a message, as every dialog, centred on the screen: a
        # message without its parent opens there too, and sway shows no
        # parent in its tree, so no test here can tell one from the other.
        centres_messages_on_screen=True,
        runs=[
            Run(
                "window",
                "outcomes",
                NEW_GROUPS,
                "desktop",
                builds=BOTH,
                why="a wlroots desktop, and the sanitizers' look at GDK's Wayland code under the fastest compositor",
            ),
            Run(
                "faults",
                "terminal",
                builds=BOTH,
                why="GDK's Wayland code, on which what the program hands FFmpeg and what a run leaves depend",
            ),
            Run("long_run", builds=[PLAIN], why="likewise; in the plain build only, where its heap is judged"),
        ],
    ),
    Setup(
        "wayland",
        "labwc",
        program="labwc",
        desktop="Raspberry Pi OS, LXQt on Wayland",
        packages=("labwc", "wtype"),
        driver="labwc.Labwc",
        where=shipped("labwc"),
        tools=("virtual-pointer", "window-list"),
        runs=[
            Run(
                "window",
                "desktop",
                builds=[PLAIN],
                why="labwc places, sizes and focuses the window and its message; for the program it is GDK's "
                "Wayland code, which the sanitizers see under sway. Orca hears no keys there: no keyboard monitor",
            )
        ],
    ),
    # Budgie on Wayland (10.10, testing): labwc, started as Budgie's session
    # starts it, with Budgie's own configuration (tests/display/labwc.sh).
    Setup(
        "wayland",
        "budgie",
        program="labwc",
        desktop="Budgie on Wayland",
        packages=("budgie-core", "labwc", "wtype"),
        driver="labwc.Labwc",
        display="labwc",
        where=budgie_on_labwc,
        tools=("virtual-pointer", "window-list"),
        runs=[
            Run(
                "window",
                "desktop",
                builds=[PLAIN],
                why="Budgie's configuration of labwc places, sizes and focuses the window and its message; the "
                "program's part is wayland-labwc's. Orca hears no keys there: no keyboard monitor",
            )
        ],
    ),
]


def named(name):
    """The entry called `name` (x11-mutter, ...)."""
    for setup in SETUPS:
        if setup.name == name:
            return setup
    raise LookupError(f"tests/setups.py has no setup {name!r}")


def problems():
    names = [setup.name for setup in SETUPS]
    yield from (f"{name} has two entries" for name in sorted(set(names)) if names.count(name) > 1)
    for setup in SETUPS:
        yield from setup.problems()


def gnome_x11():
    """GNOME's X11 on this release, the setup of tests/headless without an option."""
    return named("x11-mutter" if mutter_has_x11() else "xwayland-mutter")


def usage():
    """tests/headless's usage line, with each kind's default first."""
    options = []
    for kind, default in KINDS.items():
        servers = [default] + [s.server for s in SETUPS if s.kind == kind and not s.scale and s.server != default]
        options.append(f"--{kind}[={'|'.join(servers)}]")
    return f"usage: headless [{'|'.join(options)}] COMMAND..."


def headless(option):
    """The display module, the server and the setup's name that
    tests/headless starts for `option` (empty: GNOME's X11)."""
    if not option:
        return gnome_x11()
    kind, _, server = option.removeprefix("--").partition("=")
    for setup in SETUPS:
        if setup.kind == kind and setup.server == (server or KINDS.get(kind)) and not setup.scale:
            return setup
    raise LookupError(f"no such setup: {option} (tests/setups.py)")


def ctest(build, groups):
    """tests/CMakeLists.txt's add_window_test calls for `groups` in `build`:
    each group on every setup that runs it there, in the entries' order."""
    named_groups = {group for setup in SETUPS for run in setup.runs for group in run.groups}
    calls = []
    for group in groups:
        for setup in SETUPS:
            if setup.where() and build in setup.builds(group, named_groups):
                words = [group, setup.name, setup.option]
                if setup.cost:
                    words += ["COST", str(setup.cost)]
                if setup.tools:
                    words += ["TOOLS", *setup.tools]
                if setup.environment:
                    words += ["ENVIRONMENT", *setup.environment]
                calls.append(f"add_window_test({' '.join(words)})")
    return calls


def table():
    """The setups as a Markdown table: the groups each runs on this machine, in each build."""
    named_groups = {group for setup in SETUPS for run in setup.runs for group in run.groups}
    groups = sorted((named_groups | set(FOLLOWS)) - {NEW_GROUPS}) + [NEW_GROUPS]
    lines = ["| Setup | Desktop | Packages | Plain build | Sanitizer build |", "|---|---|---|---|---|"]
    for setup in SETUPS:
        if not setup.where():
            absent = f"not on this release ({setup.where.__name__})"
            lines.append(f"| `{setup.name}` | {setup.desktop} | {', '.join(setup.packages)} | {absent} | |")
            continue
        in_build = [", ".join(g for g in groups if b in setup.builds(g, named_groups)) or "none" for b in BOTH]
        lines.append(f"| `{setup.name}` | {setup.desktop} | {', '.join(setup.packages)} | {' | '.join(in_build)} |")
    return lines


def main(arguments):
    found = list(problems())
    if found:
        sys.exit("\n".join(found))
    command, rest = (arguments[0], arguments[1:]) if arguments else ("table", [])
    if command == "ctest" and rest and rest[0] in BOTH:
        print("\n".join(ctest(rest[0], rest[1:])))
    elif command == "headless" and len(rest) <= 1:
        try:
            setup = headless(rest[0] if rest else "")
        except LookupError as missing:
            sys.exit(f"headless: {missing}\n{usage()}")
        print(setup.display, setup.server, setup.name)
    elif command == "builds" and len(rest) <= 1:
        # scripts/test --setup: the builds in which the setup runs any group here.
        try:
            chosen = [named(rest[0])] if rest else SETUPS
        except LookupError as missing:
            sys.exit(f"setups.py: {missing}")
        named_groups = {group for setup in SETUPS for run in setup.runs for group in run.groups}
        runs_in = {build for s in chosen if s.where() for g in named_groups for build in s.builds(g, named_groups)}
        print(" ".join(build for build in BOTH if build in runs_in))
    elif command == "usage":
        print(usage())
    elif command == "table":
        print("\n".join(table()))
    else:
        sys.exit(
            "usage: setups.py [table | usage | headless [OPTION] | builds [SETUP] | ctest plain|sanitize GROUP...]"
        )


if __name__ == "__main__":
    main(sys.argv[1:])

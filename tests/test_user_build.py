"""A user's build: in a fresh clone, scripts/run installs what it needs, builds
the program with its manual page and its data and no test tool, and opens the
window, which converts a clip and closes with status 0. On this machine's
release, and in a clean root of Debian 11 (bullseye: glibc 2.31, GTK 3.24.24,
FFmpeg 4.3, CMake 3.18), which stands in for the older distributions that
users still run and that the tests themselves do not run on."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from driver import APP_ID, GLIB_WARNING, SUCCESS, streams, wait_until
from test_package import SOURCE, TESTS, CleanRoot, remove_root

# Installing the build's packages in a clean root and compiling there, on CI's
# two busy cores, takes some minutes; this is only the bound past which the
# test fails rather than waits on.
BUILT_WITHIN_S = 12 * 60


def fresh_clone(folder):
    """What a user clones: the last commit of the source (not what is left
    uncommitted in its working tree). A source without its history, as
    scripts/test copies it into each clean root, is copied instead, without
    its builds."""
    if (SOURCE / ".git").exists():
        cloned = subprocess.run(["git", "clone", "--quiet", str(SOURCE), str(folder)], capture_output=True, text=True)
        assert cloned.returncode == 0, cloned.stderr
    else:
        shutil.copytree(SOURCE, folder, ignore=lambda parent, names: [
            name for name in names
            if name == "__pycache__" or (Path(parent) == SOURCE and name.startswith("build"))
        ])  # fmt: skip


def user_environment():
    """The test's environment, but a BUILD_DIR, which would send a user's
    build elsewhere than into the clone."""
    return {name: value for name, value in os.environ.items() if name != "BUILD_DIR"}


def running(program):
    """The process that runs `program` (a path as this machine sees it, also
    for a process chrooted below it), if one does."""
    for process in Path("/proc").glob("[0-9]*"):
        try:
            if os.readlink(process / "exe") == str(program):
                return int(process.name)
        except OSError:  # gone, or a kernel thread
            continue
    return None


class ScriptsRun:
    """scripts/run started as a user starts it, its output in a log, as the
    window driver sees the program it ends in: `pid` is the program's, once
    scripts/run has built and started it, and the status is scripts/run's."""

    def __init__(self, command, program, log, env=None, cwd=None):
        self.program = program
        self.log = log
        with open(log, "wb") as output:
            self.started = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT)  # fmt: skip
        self.pid = None

    def output(self):
        return self.log.read_text(errors="replace")[-5000:]

    def _unless_ended(self):
        if self.started.poll() is not None:
            raise AssertionError(
                f"scripts/run ended with status {self.started.returncode} before the program it builds was seen"
                f" running:\n{self.output()}"
            )

    def wait_started(self):
        self.pid = wait_until(
            lambda: self._unless_ended() or running(self.program),
            timeout=BUILT_WITHIN_S,
            what=f"scripts/run to build and start {self.program}",
            describe=self.output,
        )
        return self

    def poll(self):
        return self.started.poll()

    def wait(self, timeout=None):
        return self.started.wait(timeout)

    @property
    def returncode(self):
        return self.started.returncode

    def kill(self):
        # Never SIGKILL: tests/in-root ends what runs in its root and undoes its
        # mounts on SIGTERM.
        self.started.terminate()

    def end(self):
        if self.started.poll() is None:
            self.kill()
            self.started.wait()


class User:
    """Where a user runs scripts/run, in the clone's folder as the README
    says: `home` as this machine sees it, any path there as the user's
    programs see it, and each scripts/run started there, ended with the test
    also where the driver never saw its window."""

    def __init__(self, home):
        self.home = home
        self.runs = []

    def seen_as(self, path):
        return str(path)

    def start(self, clone, log):
        run = ScriptsRun(self.command(clone), clone / "build/video-converter", log, self.env(), cwd=clone)
        self.runs.append(run)
        return run.wait_started()

    def end(self):
        for run in self.runs:
            run.end()


class ThisMachine(User):
    """A user of this machine, in a folder of the test's own. The packages
    that scripts/run installs are there already (scripts/test installs them
    first); were one missing, its install fails the test instead of changing
    the machine."""

    def __init__(self, folder):
        super().__init__(folder)
        self.refuse = folder / "refuse-installs"
        self.refuse.mkdir()
        for tool in ("apt-get", "sudo"):
            stand_in = self.refuse / tool
            stand_in.write_text('#!/bin/sh\necho "the test installs nothing on this machine: $0 $*" >&2\nexit 1\n')
            stand_in.chmod(0o755)

    def command(self, clone):
        return [str(clone / "scripts/run")]

    def env(self):
        env = user_environment()
        env["PATH"] = f"{self.refuse}:{env['PATH']}"
        return env


class Debian11(User):
    """A user of Debian 11, in a clean root of it, as root there (it has no
    sudo), on the test's own display and its accessibility bus. The display
    needs no folder bound in: the root shares this machine's network
    namespace, where the X server listens on an abstract socket too."""

    def __init__(self, folder):
        self.root = CleanRoot(folder / "root", "bullseye")
        super().__init__(self.root.path / "home/user")
        self.home.mkdir(parents=True)

    def seen_as(self, path):
        return "/" + str(path.relative_to(self.root.path))

    def command(self, clone):
        # The accessibility bus, whose address GTK finds on the display, has
        # its socket in the runtime folder.
        runtime = os.environ["XDG_RUNTIME_DIR"]
        return [str(TESTS / "in-root"), "--bind", f"{runtime}:{runtime}", str(self.root.path),
                "env", f"DISPLAY={os.environ['DISPLAY']}", f"XDG_RUNTIME_DIR={runtime}",
                *self.in_folder(clone, "scripts/run")]  # fmt: skip

    def in_folder(self, clone, command):
        """`command`, run from the clone's folder as the root sees it."""
        return ["sh", "-c", f'cd "$1" && exec {command}', "sh", self.seen_as(clone)]

    def as_a_user_without_root(self, clone):
        """What scripts/run tells a user who is not root, and its status."""
        ran = subprocess.run([str(TESTS / "in-root"), str(self.root.path), "setpriv", "--reuid=nobody",
                              "--regid=nogroup", "--clear-groups", *self.in_folder(clone, "scripts/run")],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)  # fmt: skip
        return ran.returncode, ran.stdout + ran.stderr

    def env(self):
        return None

    def end(self):
        super().end()
        remove_root(self.root.path)


def compiled_sources(build, source):
    """The files that the build in `build` compiled, relative to `source` (the
    folder as the build saw it)."""
    commands = json.loads((build / "compile_commands.json").read_text())
    return {os.path.relpath(entry["file"], source) for entry in commands}


def assert_program_alone(build, source):
    """The build in `build`, of the source that it saw at `source`, made the
    program, its manual page and its data, and no test nor test tool."""
    compiled = compiled_sources(build, source)
    assert "src/main.cpp" in compiled, f"the build compiled no src/main.cpp, but {sorted(compiled)}"
    tools = sorted(name for name in compiled if name.startswith("tests/"))
    assert tools == [], f"the build compiled test tools: {', '.join(tools)}"
    assert not (build / "tests").exists(), "the build configured the tests"
    made = ("video-converter", "video-converter.1.gz", "changelog.gz", f"{APP_ID}.desktop", f"{APP_ID}.metainfo.xml")
    missing = [name for name in made if not (build / name).is_file()]
    assert missing == [], f"the build made no {', '.join(missing)}"


def converts_from_a_fresh_clone(user, launch, clip, log):
    """Runs scripts/run in a fresh clone, as `user`, converts a clip in the
    window it opens and closes it; checks what the build made."""
    clone = user.home / "video-converter"
    if not clone.exists():
        fresh_clone(clone)
    shutil.copy(clip, clone / "test clip.mp4")

    window = launch(start=lambda command, env, cwd: user.start(clone, log))
    # Relative names start from the clone's folder, where scripts/run was run.
    outcome = window.convert("test clip.mp4", "for the editor.mov")
    assert outcome == SUCCESS, f"the conversion ended with {outcome}"
    converted = streams(clone / "for the editor.mov")
    assert (converted["video"]["profile"], converted["audio"]["codec_name"]) == ("DNXHR HQ", "alac")
    window.close()
    status = window.wait_exit()
    assert status == 0, f"scripts/run ended with status {status} once the window was closed:\n{window.process.output()}"

    assert_program_alone(clone / "build", user.seen_as(clone))
    warnings = [line for line in log.read_text(errors="replace").splitlines() if GLIB_WARNING.search(line)]
    assert warnings == [], "the program warned on its standard error:\n" + "\n".join(warnings)


def test_a_fresh_clone_run_builds_the_program_alone_and_opens_a_window_that_converts_and_closes(
    launch, clip, tmp_path
):
    user = ThisMachine(tmp_path)
    try:
        converts_from_a_fresh_clone(user, launch, clip, tmp_path / "scripts-run.log")
    finally:
        user.end()


def test_on_debian_11_a_bare_system_scripts_run_tells_who_may_install_shows_the_install_and_converts(
    launch, clip, tmp_path
):
    user = Debian11(tmp_path)
    try:
        clone = user.home / "video-converter"
        fresh_clone(clone)
        by_hand = "install-deps: as root, run: apt-get update && apt-get install --no-install-recommends"

        status, told = user.as_a_user_without_root(clone)
        assert status != 0 and "there is no sudo" in told and by_hand in told, told
        # With sudo, which the user may not use: with no terminal to ask the
        # password on, it refuses as it refuses one not in its list.
        user.root.apt_get("update")
        user.root.apt_get("install", "sudo")
        status, told = user.as_a_user_without_root(clone)
        assert status != 0 and "sudo would not give you root" in told and by_hand in told, told

        log = tmp_path / "scripts-run.log"
        converts_from_a_fresh_clone(user, launch, clip, log)
        shown = log.read_text(errors="replace")
        # apt's own lines, as each package comes, before the step's last word.
        steps = [shown.find(line) for line in ("install-deps: updating the package lists", "Get:", "Unpacking ",
                                               "Setting up ffmpeg", "install-deps: installed ")]  # fmt: skip
        assert -1 not in steps and steps == sorted(steps), shown[:3000]
    finally:
        user.end()


# The other ways a user builds, as the README gives them, on this machine:
# neither needs a display, nor installs anything.
@pytest.mark.parametrize("command", ["scripts/build", "cmake -S . -B build && cmake --build build"])
def test_a_fresh_clone_built_by_hand_builds_the_program_alone(command, tmp_path):
    clone = tmp_path / "video-converter"
    fresh_clone(clone)
    built = subprocess.run(["sh", "-c", command], cwd=clone, env=user_environment(), capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    assert_program_alone(clone / "build", clone)

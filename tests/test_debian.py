"""Debian's own checks on this release's .deb, with this release's tools:
hardening-check, lintian, piuparts in a clean root, and two builds that give
the same bytes."""

import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from test_package import (
    BUILD,
    SOURCE,
    TESTS,
    appstream_problems,
    build_package,
    needs_clean_root,
    release,
    remove_root,
)


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    return build_package(tmp_path_factory.mktemp("package"))


@pytest.fixture(scope="module")
def packaged_program(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    return root / "usr/bin/video-converter"


def disassembly(program):
    return run("objdump", "-d", "-M", "intel", "--no-show-raw-insn", str(program), check=True).stdout


def compiler_switches():
    """The options the program was compiled with, as the compiler recorded them
    in the debug data of the build (the package's binary is that one, stripped)."""
    info = run("readelf", "--debug-dump=info", str(BUILD / "video-converter"), check=True).stdout
    return " ".join(re.findall(r"DW_AT_producer\s*:.*?(GNU C\+\+.*)", info))


def fortify_level_defined():
    """_FORTIFY_SOURCE as the build's own compile command defines it."""
    (entry,) = [e for e in json.loads((BUILD / "compile_commands.json").read_text())
                if e["file"].endswith("src/main.cpp")]  # fmt: skip
    command = entry["command"].split(" -o ")[0] + " -E -dM -x c++ /dev/null"
    macros = run("sh", "-c", command, cwd=entry["directory"], check=True).stdout
    found = re.search(r"^#define _FORTIFY_SOURCE (\d+)$", macros, re.MULTILINE)
    return found and found.group(1)


def release_fortify_level():
    cppflags = run("dpkg-buildflags", "--get", "CPPFLAGS", env={**os.environ, "DEB_BUILD_MAINT_OPTIONS": "hardening=+all"})
    return re.search(r"-D_FORTIFY_SOURCE=(\d+)", cppflags.stdout).group(1)


def largest_stack_frame(program):
    sizes = [int(size, 16) for size in re.findall(r"\ssub\s+rsp,0x([0-9a-f]+)$", disassembly(program), re.MULTILINE)]
    return max(sizes)


def start_files_mark_cet():
    crti = run("gcc", "-print-file-name=crti.o", check=True).stdout.strip()
    return "x86 feature: IBT, SHSTK" in run("readelf", "-n", crti).stdout


# What hardening-check cannot see in this program, with the answer it then
# gives; each is taken only while its reason, checked here, holds.
UNSEEN = {
    # Fortified functions: the only guarded calls have bounds the compiler
    # proves (or are std::string's own memcpy), so they call the plain
    # functions. Seen instead: the build's compile command defines
    # _FORTIFY_SOURCE at the release's level.
    "Fortify Source functions": (
        "no, only unprotected functions found!",
        lambda program: fortify_level_defined() == release_fortify_level(),
    ),
    # Probes come only with a stack frame of a page or more, which the program
    # does not have. Seen instead: the compiler recorded the switch.
    "Stack clash protection": (
        "unknown, no -fstack-clash-protection instructions found",
        lambda program: largest_stack_frame(program) < 4096 and "-fstack-clash-protection" in compiler_switches(),
    ),
    # The release's own C start files carry no CET marking, so the linker
    # marks no program of the release (ffmpeg, dpkg and apt neither). Seen
    # instead: the switch, and main (in the build, which has its symbols)
    # begins with endbr64.
    "Control flow integrity": (
        "no, not found!",
        lambda program: not start_files_mark_cet()
        and "-fcf-protection" in compiler_switches()
        and re.search(r"<main>:\n\s+[0-9a-f]+:\s+endbr64", disassembly(BUILD / "video-converter")),
    ),
    # AArch64's BTI and PAC; on x86-64 the line above is its counterpart.
    "Branch Protection": (
        "no, not found!",
        lambda program: run("dpkg", "--print-architecture").stdout.strip() != "arm64",
    ),
}


def test_hardening_check_finds_every_protection_of_the_packaged_program(packaged_program):
    result = run("hardening-check", str(packaged_program))
    report = dict(re.findall(r"^ (\S.*?): (.*)$", result.stdout, re.MULTILINE))
    assert "Position Independent Executable" in report, result.stdout + result.stderr
    missing = {}
    for line, answer in report.items():
        if answer.startswith("yes"):
            continue
        unseen_answer, reason_holds = UNSEEN.get(line, (None, None))
        if answer != unseen_answer or not reason_holds(packaged_program):
            missing[line] = answer
    assert missing == {}, result.stdout


def test_lintian_pedantic_finds_nothing_but_overridden_tags_with_their_reasons(package, tmp_path):
    result = run("lintian", "--pedantic", "--display-info", "--fail-on", "error,warning,info,pedantic", str(package))
    found = result.stdout.splitlines()
    # lintian reports any warning of appstreamcli as a failed validation; on
    # Debian 13 the one warning is the homepage the project does not have yet.
    failed_validation = "W: video-converter: appstream-metadata-validation-failed"
    asked_for_homepage = any(line.startswith(failed_validation) for line in found)
    if asked_for_homepage:
        run("dpkg-deb", "-x", str(package), str(tmp_path), check=True)
        assert appstream_problems(tmp_path) == []
        found = [line for line in found if not line.startswith(failed_validation)]
    assert found == [], result.stdout + result.stderr
    assert result.returncode == 0 or asked_for_homepage, result.stderr
    overrides = run("lintian", "--pedantic", "--display-info", "--show-overrides", str(package)).stdout
    for override in re.finditer(r"^O: .*$", overrides, re.MULTILINE):
        comment = overrides[: override.start()].splitlines()[-1:]
        assert comment and comment[0].startswith("N: "), f"{override.group(0)} has no reason"


@needs_clean_root
def test_piuparts_installs_removes_and_purges_the_package_in_a_clean_root_leaving_nothing(package, tmp_path):
    root = tmp_path / "root"
    made = run(str(TESTS / "clean-root"), release(), str(root))
    assert made.returncode == 0, made.stderr
    try:
        result = run(
            "piuparts", "--existing-chroot", str(root), "--hard-link", "--keep-sources-list",
            "--distribution", release(), "--log-level=info",
            # Its purge leaves folders that systemd-tmpfiles made. systemd
            # comes with GTK's session bus; present from the start, it is
            # part of the base that the test compares with.
            "--fake-essential-packages=systemd",
            "--tmpdir", str(tmp_path), str(package),
        )  # fmt: skip
    finally:
        remove_root(root)
    assert result.returncode == 0 and "PASS: All tests." in result.stdout + result.stderr, result.stdout[-20000:]


def commit_time():
    """The last commit's time; None for a copy of the source without its history
    (or without git to read it)."""
    if not shutil.which("git"):
        return None
    result = run("git", "-C", str(SOURCE), "log", "-1", "--format=%ct")
    return int(result.stdout) if result.returncode == 0 else None


def build_copy(folder):
    """Copies the source, with its history, to `folder` and builds the package there."""

    def builds_and_caches(directory, names):
        return [n for n in names if n == "__pycache__" or (Path(directory) == SOURCE and n.startswith("build"))]

    shutil.copytree(SOURCE, folder, ignore=builds_and_caches)
    env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    for command in (
        ["cmake", "-S", str(folder), "-B", str(folder / "build"), "-DBUILD_TESTING=OFF"],
        ["cmake", "--build", str(folder / "build")],
    ):
        result = run(*command, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
    return build_package(folder / "build", folder / "build", env)


def test_two_builds_of_one_commit_in_two_folders_at_two_times_give_the_same_package(tmp_path):
    first = build_copy(tmp_path / "first")
    time.sleep(1.1)
    second = build_copy(tmp_path / "elsewhere" / "second copy")

    if first.read_bytes() != second.read_bytes():
        diffoscope = run("diffoscope", "--text", "-", "--max-report-size", "60000", str(first), str(second))
        pytest.fail(f"the two packages differ:\n{diffoscope.stdout}{diffoscope.stderr}")
    # Every file is dated from the commit; a copy of the source without its
    # history (as in a release's clean root) takes the changelog's date.
    expected = commit_time() or int(run(
        "dpkg-parsechangelog", "-l", str(SOURCE / "CHANGELOG"), "-S", "Timestamp", check=True).stdout)  # fmt: skip
    contents = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(first)], check=True, capture_output=True).stdout
    times = subprocess.run(["tar", "--list", "--verbose", "--full-time", "--utc"], input=contents,
                           check=True, capture_output=True).stdout.decode()  # fmt: skip
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(expected))
    assert all(stamp in line for line in times.splitlines()), f"not every file is dated {stamp}:\n{times}"

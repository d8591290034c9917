"""Installed as a desktop application: the files, their checks, the package."""

import configparser
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from Xlib import display

from conftest import SUCCESS, streams

BUILD = Path(os.environ.get("VIDEO_CONVERTER_BUILD", Path(__file__).parent.parent / "build"))
APP_ID = os.environ.get("APP_ID", "io.github.dnxhr_converter.VideoConverter")
INSTALLED = {
    "usr/bin/video-converter",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    "usr/share/doc/video-converter/copyright",
}


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """The project installed into a staging folder, as a package build does."""
    root = tmp_path_factory.mktemp("staged")
    subprocess.run(
        ["cmake", "--install", str(BUILD), "--prefix", "/usr"],
        env={**os.environ, "DESTDIR": str(root)},
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return root


def desktop_entry(root):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(root / f"usr/share/applications/{APP_ID}.desktop")
    return entry["Desktop Entry"]


def test_an_install_holds_exactly_the_program_its_entry_metadata_icon_and_licence(staged):
    files = {str(p.relative_to(staged)) for p in staged.rglob("*") if not p.is_dir()}
    assert files == INSTALLED
    assert os.access(staged / "usr/bin/video-converter", os.X_OK)


def test_the_desktop_entry_and_the_metadata_pass_their_validators(staged):
    for command in (
        ["desktop-file-validate", str(staged / f"usr/share/applications/{APP_ID}.desktop")],
        ["appstreamcli", "validate", "--no-net", str(staged / f"usr/share/metainfo/{APP_ID}.metainfo.xml")],
    ):
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr


def test_the_desktop_entry_starts_the_program_bare_in_the_video_and_audio_menus(staged):
    entry = desktop_entry(staged)
    assert entry["Exec"] == "video-converter"
    assert entry["Terminal"] == "false"
    assert {"AudioVideo", "Video", "Audio"} <= set(entry["Categories"].split(";"))
    assert entry["Icon"] == APP_ID


def test_the_window_class_matches_the_desktop_entry(launch, staged):
    window = launch()
    xdisplay = display.Display()
    try:
        instance, _ = window._x_window(xdisplay).get_wm_class()
    finally:
        xdisplay.close()
    assert instance == desktop_entry(staged)["StartupWMClass"] == APP_ID


def as_root(*command):
    prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
    return subprocess.run([*prefix, *command], capture_output=True, text=True)


def installed():
    status = subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", "video-converter"], capture_output=True, text=True
    )
    return status.stdout == "install ok installed"


@pytest.mark.skipif(
    os.geteuid() != 0 and as_root("true").returncode != 0, reason="needs root or sudo without a password"
)
def test_the_package_installs_with_its_dependencies_converts_and_removes_cleanly(
    launch, clip, tmp_path
):
    subprocess.run(
        ["cpack", "-B", str(tmp_path), "--config", str(BUILD / "CPackConfig.cmake")],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    (package,) = tmp_path.glob("video-converter_*.deb")
    if installed():  # left by an earlier run: start from nothing
        assert as_root("apt-get", "purge", "-y", "video-converter").returncode == 0

    # apt-get reads the file as the unprivileged _apt user, who cannot look
    # into the test's own folder.
    readable = Path(shutil.copy(package, "/tmp"))
    try:
        result = as_root("apt-get", "install", "-y", str(readable))
    finally:
        readable.unlink()
    assert result.returncode == 0, result.stdout + result.stderr
    assert installed()
    depends = subprocess.run(
        ["dpkg-query", "-W", "-f=${Depends}", "video-converter"], capture_output=True, text=True
    ).stdout
    assert "ffmpeg" in depends and "libgtk-3-0" in depends
    files = subprocess.run(["dpkg", "-L", "video-converter"], capture_output=True, text=True).stdout
    owned = [Path(line) for line in files.splitlines() if Path(line).is_file()]
    assert {str(p).lstrip("/") for p in owned} == INSTALLED

    window = launch(program="/usr/bin/video-converter")
    output = tmp_path / "for the editor.mov"
    assert window.convert(str(clip), str(output)) == SUCCESS
    assert streams(output)["video"]["profile"] == "DNXHR HQ"
    window.close()
    assert window.wait_exit() == 0

    result = as_root("apt-get", "purge", "-y", "video-converter")
    assert result.returncode == 0, result.stdout + result.stderr
    assert not installed()
    assert [p for p in owned if p.exists()] == []

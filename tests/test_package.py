"""Installed as a desktop application: the files, their checks, the manual
page, the changelog, and the package installed, used and purged in a clean root
of this machine's release."""

import configparser
import datetime
import gzip
import os
import re
import shutil
import subprocess
from pathlib import Path
from xml.etree import ElementTree

import pytest

from driver import streams

TESTS = Path(__file__).parent
SOURCE = TESTS.parent
BUILD = Path(os.environ.get("VIDEO_CONVERTER_BUILD", SOURCE / "build"))
APP_ID = os.environ.get("APP_ID", "io.github.dnxhr_converter.VideoConverter")
MANUAL = "usr/share/man/man1/video-converter.1.gz"
CHANGELOG = "usr/share/doc/video-converter/changelog.gz"
README = "usr/share/doc/video-converter/README.md.gz"
INSTALLED = {
    "usr/bin/video-converter",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    "usr/share/doc/video-converter/copyright",
    CHANGELOG,
    README,
    MANUAL,
    "usr/share/lintian/overrides/video-converter",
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
    # The list that the README's removal of a source install deletes.
    manifest = (BUILD / "install_manifest.txt").read_text().splitlines()
    assert {line.lstrip("/") for line in manifest} == INSTALLED


# The project has no homepage yet, and its metadata names none rather than an
# address nobody here owns; AppStream 1.0 (Debian 13) warns of that.
NO_HOMEPAGE_YET = "url-homepage-missing"


def appstream_problems(root):
    """The errors and warnings appstreamcli finds in the installed metadata
    under `root`, but for the missing homepage."""
    result = subprocess.run(
        ["appstreamcli", "validate", "--no-net", str(root / f"usr/share/metainfo/{APP_ID}.metainfo.xml")],
        capture_output=True, text=True,
    )  # fmt: skip
    problems = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert result.returncode == 0 or problems, result.stdout + result.stderr
    return [line for line in problems if NO_HOMEPAGE_YET not in line]


def test_the_desktop_entry_and_the_metadata_pass_their_validators(staged):
    entry = staged / f"usr/share/applications/{APP_ID}.desktop"
    result = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert appstream_problems(staged) == []


def test_the_desktop_entry_starts_the_program_bare_in_the_video_and_audio_menus(staged):
    entry = desktop_entry(staged)
    assert entry["Exec"] == "video-converter"
    # No folder of its own: started from a menu, it runs in the desktop's.
    assert "Path" not in entry
    assert entry["Terminal"] == "false"
    assert {"AudioVideo", "Video", "Audio"} <= set(entry["Categories"].split(";"))
    assert entry["Icon"] == APP_ID


def test_the_window_class_matches_the_desktop_entry(launch, staged):
    window = launch()
    assert window.app_id() == desktop_entry(staged)["StartupWMClass"] == APP_ID


def test_the_manual_page_renders_without_a_warning(staged):
    page = str(staged / MANUAL)
    for command in (
        # groff's warnings, as man shows them (and lintian checks them)
        ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
        ["mandoc", "-T", "lint", "-W", "all", page],
    ):
        result = subprocess.run(command, capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
        messages = result.stderr if command[0] == "man" else result.stdout + result.stderr
        assert result.returncode == 0 and messages == "", f"{command[0]}: {messages}"


def readme_messages():
    """The README's table of messages: {message: what it means}."""
    rows = re.findall(r'^\| "([^"]+)" \| (.+) \|$', (SOURCE / "README.md").read_text(), re.MULTILINE)
    return {message: re.sub(r"[`*]", "", meaning) for message, meaning in rows}


def manual_messages(text):
    """The MESSAGES section of the manual page: {message: what it means}."""
    section = text.split("\n.SH MESSAGES\n")[1].split("\n.SH ")[0]
    entries = {}
    for entry in section.split(".TP\n")[1:]:
        title, *meaning = entry.strip().splitlines()
        words = " ".join(line for line in meaning if not line.startswith("."))
        entries[title.removeprefix(".B ")] = re.sub(r"\\f[BIRP]", "", words).replace("\\-", "-")
    return entries


def test_the_manual_page_tells_what_each_message_means_as_the_readme_does(staged):
    text = gzip.decompress((staged / MANUAL).read_bytes()).decode()
    assert readme_messages(), "the README has no table of messages"
    assert manual_messages(text) == readme_messages()


def test_the_changelog_is_installed_as_debian_wants_it_and_gives_the_metadata_its_releases(staged):
    changelog = (staged / CHANGELOG).read_bytes()
    assert gzip.decompress(changelog) == (SOURCE / "CHANGELOG").read_bytes()
    # gzip -9n: no time in the header, the highest compression
    assert changelog[4:8] == bytes(4) and changelog[8] == 2

    entries = subprocess.run(
        ["dpkg-parsechangelog", "-l", str(SOURCE / "CHANGELOG"), "--all", "--format", "rfc822"],
        check=True, capture_output=True, text=True,
    ).stdout.split("\n\n")  # fmt: skip
    changelog_releases = []
    for entry in filter(str.strip, entries):
        fields = dict(re.findall(r"^(Version|Timestamp): (.+)$", entry, re.MULTILINE))
        day = datetime.datetime.fromtimestamp(int(fields["Timestamp"]), datetime.timezone.utc)
        changelog_releases.append((fields["Version"], day.date().isoformat()))
    metadata = ElementTree.parse(staged / f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    metadata_releases = [(r.get("version"), r.get("date")) for r in metadata.iter("release")]
    assert metadata_releases == changelog_releases


def test_the_readme_is_installed_beside_the_changelog_as_the_source_has_it(staged):
    readme = (staged / README).read_bytes()
    assert gzip.decompress(readme) == (SOURCE / "README.md").read_bytes()
    assert readme[4:8] == bytes(4) and readme[8] == 2


def release():
    """This machine's Debian release, whose clean root the package goes into."""
    return dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', Path("/etc/os-release").read_text(), re.MULTILINE)).get(
        "VERSION_CODENAME", ""
    )


# A package goes into a clean root of the release it was built on, which
# tests/clean-root makes for the proven releases only; on any other system
# scripts/test checks the package in a root of each of them instead.
needs_clean_root = pytest.mark.skipif(
    os.geteuid() != 0 or release() not in ("bookworm", "trixie", "forky"),
    reason="a clean root of this machine's release needs root and Debian 12, 13 or testing",
)


def build_package(folder, build=BUILD, env=None):
    made = subprocess.run(
        ["cpack", "-B", str(folder), "--config", str(build / "CPackConfig.cmake")],
        capture_output=True, text=True, env=env,
    )  # fmt: skip
    assert made.returncode == 0, made.stdout + made.stderr
    (package,) = folder.glob("video-converter_*.deb")
    return package


class CleanRoot:
    """A fresh root of a Debian release, this machine's unless another is named
    (tests/clean-root), and commands run inside it (tests/in-root). Nothing is
    installed on the machine itself."""

    def __init__(self, path, of_release=None):
        self.path = path
        made = subprocess.run([str(TESTS / "clean-root"), of_release or release(), str(path)],
                              capture_output=True, text=True)  # fmt: skip
        assert made.returncode == 0, made.stderr

    def run(self, *command):
        result = subprocess.run(
            [str(TESTS / "in-root"), str(self.path), "env", "DEBIAN_FRONTEND=noninteractive", *command],
            capture_output=True, text=True,
        )  # fmt: skip
        assert result.returncode == 0, f"{' '.join(command)} failed in the clean root:\n{result.stdout}{result.stderr}"
        return result.stdout

    def apt_get(self, *arguments):
        # No recommended packages, so that only the Depends can bring what the program needs.
        return self.run("apt-get", "-y", "-q", "--no-install-recommends", "-o", "Dpkg::Options::=--force-unsafe-io",
                        *arguments)  # fmt: skip

    def status(self):
        return subprocess.run(
            [str(TESTS / "in-root"), str(self.path), "dpkg-query", "-W", "-f=${Status}", "video-converter"],
            capture_output=True, text=True,
        ).stdout  # fmt: skip


def remove_root(path):
    """Removes a root (some hundred MB), never through a mount left inside it."""
    mounts = [line for line in Path("/proc/self/mountinfo").read_text().splitlines() if f" {path}/" in line]
    assert mounts == [], f"{path} still has mounts inside: {mounts}"
    shutil.rmtree(path)


@pytest.fixture
def clean_root(tmp_path):
    root = CleanRoot(tmp_path / "root")
    yield root
    remove_root(root.path)


@needs_clean_root
def test_the_package_installs_in_a_clean_root_with_its_dependencies_converts_and_purges_cleanly(
    clean_root, clip, tmp_path
):
    package = build_package(tmp_path / "package")
    shutil.copy(package, clean_root.path / "tmp")
    clean_root.apt_get("update")
    clean_root.run("sh", "-c", "cd /tmp && apt-get install -y -q --no-install-recommends ./video-converter_*.deb")
    assert clean_root.status() == "install ok installed"
    depends = clean_root.run("dpkg-query", "-W", "-f=${Depends}", "video-converter")
    assert "ffmpeg" in depends and "libgtk-3-0" in depends
    owned = [Path(line) for line in clean_root.run("dpkg", "-L", "video-converter").splitlines()]
    owned = [p for p in owned if (clean_root.path / p.relative_to("/")).is_file()]
    assert {str(p).lstrip("/") for p in owned} == INSTALLED
    # What the package brought is enough, before the tests' own tools come in.
    libraries = clean_root.run("ldd", "/usr/bin/video-converter")
    assert "not found" not in libraries, libraries
    encoders = clean_root.run("ffmpeg", "-hide_banner", "-encoders")
    assert re.search(r"^ V\S* dnxhd ", encoders, re.MULTILINE) and re.search(r"^ A\S* alac ", encoders, re.MULTILINE)

    # The window opened there as a user opens it, on its own virtual display.
    clean_root.apt_get("install", "xvfb", "x11-utils", "xfwm4", "dbus-x11", "at-spi2-core", "python3-pyatspi",
                       "python3-xlib", "python3-pytest")  # fmt: skip
    shutil.copytree(TESTS, clean_root.path / "tmp/tests", ignore=shutil.ignore_patterns("__pycache__"))
    work = clean_root.path / "tmp/work"
    work.mkdir()
    shutil.copy(clip, work / "test clip.mp4")
    clean_root.run("/tmp/tests/headless", "--x11=xfwm4", "/usr/bin/python3", "/tmp/tests/use_installed.py",
                   "/tmp/work/test clip.mp4", "/tmp/work/for the editor.mov")  # fmt: skip
    converted = streams(work / "for the editor.mov")
    assert (converted["video"]["profile"], converted["audio"]["codec_name"]) == ("DNXHR HQ", "alac")

    clean_root.apt_get("purge", "video-converter")
    assert clean_root.status() in ("", "unknown ok not-installed")
    assert [p for p in owned if (clean_root.path / p.relative_to("/")).exists()] == []

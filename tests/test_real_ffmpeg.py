"""Real conversions with the real ffmpeg, checked with ffprobe."""

import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from driver import FAILURE, SUCCESS, streams


def test_a_clip_converts_to_dnxhr_hq_with_alac_audio(launch, clip, tmp_path):
    output = tmp_path / "for the editor.mov"
    window = launch()

    assert window.convert(str(clip), str(output)) == SUCCESS
    assert window.bar() == 1.0
    assert window.convert_sensitive()

    found = streams(output)
    video, audio = found["video"], found["audio"]
    assert (video["codec_name"], video["profile"], video["pix_fmt"]) == ("dnxhd", "DNXHR HQ", "yuv422p")
    assert (video["width"], video["height"]) == (640, 360)
    assert audio["codec_name"] == "alac"
    assert float(video["duration"]) == pytest.approx(2.0, abs=0.1)
    # Every frame stored whole, for an editor to cut at any of them.
    frames = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of", "csv=p=0",
         str(output)],
        check=True, capture_output=True, text=True,
    ).stdout.split()  # fmt: skip
    assert len(frames) == 50 and set(frames) == {"1"}, frames


def test_a_missing_input_gives_the_error_message(launch, tmp_path):
    window = launch()

    assert window.convert(str(tmp_path / "no such clip.mp4"), str(tmp_path / "out.mov")) == FAILURE
    assert window.bar() == 0.0
    assert window.convert_sensitive()
    assert not (tmp_path / "out.mov").exists()


def contents(folder):
    """Every file and folder below `folder`, files with a digest of their bytes."""
    found = {}
    for path in sorted(folder.rglob("*")):
        found[path.relative_to(folder)] = (
            "folder" if path.is_dir() else hashlib.sha256(path.read_bytes()).hexdigest()
        )
    return found


def unwritable_folder(folder):
    """A folder this user cannot create files in."""
    if os.geteuid() == 0:
        return Path("/sys")  # even root cannot create files there
    locked = folder / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    return locked


def copy_of(clip, folder, name):
    shutil.copyfile(clip, folder / name)
    return folder / name


def made(path, data=None):
    """`path`, made a folder, or a file holding `data`."""
    if data is None:
        path.mkdir()
    else:
        path.write_bytes(data)
    return path


def long_name(folder):
    """An absolute name of 4,096 bytes, one more than a path may have."""
    return folder / ("x" * (4096 - len(str(folder)) - 1))


BAD_INPUT = {
    # name: (the two names, given the test's folder and the clip; the message)
    "input is a folder": (lambda f, clip: (made(f / "a folder"), f / "out.mov"), FAILURE),
    "input is not a video": (
        lambda f, clip: (made(f / "notes.mp4", b"not a video\n"), f / "out.mov"),
        FAILURE,
    ),
    "output in a folder that does not exist": (
        lambda f, clip: (clip, f / "missing" / "out.mov"),
        FAILURE,
    ),
    "output in a folder that cannot be written": (
        lambda f, clip: (clip, unwritable_folder(f) / "out.mov"),
        FAILURE,
    ),
    # No overwrite option is passed, and FFmpeg asks nobody: its input is empty.
    "output that already exists": (
        lambda f, clip: (clip, made(f / "keep.mov", b"an earlier edit\n")),
        FAILURE,
    ),
    "the same name in both entries": (lambda f, clip: (copy_of(clip, f, "same.mov"),) * 2, FAILURE),
    "output name of 4,096 bytes": (lambda f, clip: (clip, long_name(f)), FAILURE),
    "input name of 4,096 bytes": (lambda f, clip: (long_name(f), f / "out.mov"), FAILURE),
}


@pytest.mark.parametrize("names, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_gives_an_error_and_leaves_every_file_as_it_was(
    launch, clip, tmp_path, names, message
):
    folder = tmp_path / "work"
    folder.mkdir()
    input_name, output_name = names(folder, clip)
    before = contents(folder)
    window = launch(cwd=folder)

    assert window.convert(str(input_name), str(output_name)) == message
    assert window.bar() == 0.0
    assert window.convert_sensitive()
    assert contents(folder) == before
    if folder not in Path(output_name).parents:
        assert not Path(output_name).exists()


# Names as a user first types or pastes them, which FFmpeg takes as they are:
# (input, output) in the folder the program starts in, which holds the clip
# as "clip.mp4", "my film.mp4" and "take:1.mp4" and an empty "earlier.mov",
# and is served over HTTP at {url} with "streamed.mp4", the clip with its
# index first (the test's server cannot send the end first); the message; the files it holds
# afterwards beside those, each as "empty" or its streams' codecs.
NAMES_AS_TYPED = {
    "a .mov output": (("clip.mp4", "out.mov"), SUCCESS, {"out.mov": "dnxhd alac"}),
    "a .MKV output": (("clip.mp4", "out.MKV"), SUCCESS, {"out.MKV": "dnxhd alac"}),
    "a .mka output, which keeps the sound alone": (("clip.mp4", "out.mka"), SUCCESS, {"out.mka": "alac"}),
    "a .mp4 output": (("clip.mp4", "out.mp4"), FAILURE, {"out.mp4": "empty"}),
    # Each leaves a header that no frame follows.
    "a .avi output": (("clip.mp4", "out.avi"), FAILURE, {"out.avi": "unreadable"}),
    "a .nut output": (("clip.mp4", "out.nut"), FAILURE, {"out.nut": "unreadable"}),
    "a .webm output": (("clip.mp4", "out.webm"), FAILURE, {"out.webm": "unreadable"}),
    "an output without an extension": (("clip.mp4", "out"), FAILURE, {}),
    "a space pasted after the input": (("clip.mp4 ", "out.mov"), FAILURE, {}),
    "a line break pasted after the input": (("clip.mp4\n", "out.mov"), FAILURE, {}),
    # FFmpeg finds no format for "mov " and writes nothing.
    "a space pasted after the output": (("clip.mp4", "out.mov "), FAILURE, {}),
    "a line break pasted after the output": (("clip.mp4", "out.mov\n"), FAILURE, {}),
    "a ~ for the home folder": (("~/clip.mp4", "out.mov"), FAILURE, {}),
    "a file:// input": (("file://{folder}/my%20film.mp4", "out.mov"), FAILURE, {}),
    "a file:// output": (("clip.mp4", "file://{folder}/my%20film.mov"), SUCCESS, {"my%20film.mov": "dnxhd alac"}),
    "an existing empty output": (("clip.mp4", "earlier.mov"), FAILURE, {}),
    "a colon in the input": (("take:1.mp4", "out.mov"), SUCCESS, {"out.mov": "dnxhd alac"}),
    "a colon in the output": (("clip.mp4", "edit:2.mov"), SUCCESS, {"edit:2.mov": "dnxhd alac"}),
    "colons in absolute names": (("{folder}/take:1.mp4", "{folder}/10:30.mov"), SUCCESS, {"10:30.mov": "dnxhd alac"}),
    "a URL input": (("{url}/streamed.mp4", "out.mov"), SUCCESS, {"out.mov": "dnxhd alac"}),
}
KEPT = ("clip.mp4", "my film.mp4", "take:1.mp4", "streamed.mp4", "earlier.mov")


class Served:
    """A folder served over HTTP on the loopback address, as a web server
    serves a video."""

    def __init__(self, folder):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(folder))
        handler.log_message = lambda *args: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def codecs(path):
    """"empty", "unreadable" or the codecs of the file's streams."""
    if path.stat().st_size == 0:
        return "empty"
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            str(path)], capture_output=True, text=True)  # fmt: skip
    return " ".join(probe.stdout.split()) if probe.returncode == 0 else "unreadable"


@pytest.mark.parametrize("names, message, left", NAMES_AS_TYPED.values(), ids=NAMES_AS_TYPED.keys())
def test_a_name_is_a_path_as_typed_from_the_start_folder(launch, clip, tmp_path, names, message, left):
    folder = tmp_path / "work"
    folder.mkdir()
    for name in KEPT[:3]:
        shutil.copy(clip, folder / name)
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(clip), "-c", "copy", "-movflags", "+faststart",
                    str(folder / "streamed.mp4")], check=True)  # fmt: skip
    (folder / "earlier.mov").write_bytes(b"")
    served = Served(folder)
    # The home folder holds the clip too, where a ~ that were expanded would find it.
    window = launch(cwd=folder, env={"HOME": str(folder)})

    input_name, output_name = (name.format(folder=folder, url=served.url) for name in names)
    try:
        assert window.convert(input_name, output_name) == message
    finally:
        served.stop()
    found = {path.name: codecs(path) for path in folder.iterdir() if path.name not in KEPT}
    assert found == left
    assert (folder / "earlier.mov").read_bytes() == b""


def test_names_with_a_newline_pasted_in_reach_ffmpeg_whole(launch, clip, tmp_path):
    source = copy_of(clip, tmp_path, "take\n3.mp4")
    output = tmp_path / "take\n3\nfor the editor.mov"
    window = launch()

    window.fill("", "")
    window.input_entry.queryEditableText().insertText(0, str(source), len(str(source).encode()))
    window.output_entry.queryEditableText().insertText(0, str(output), len(str(output).encode()))
    assert window.texts()["input"] == str(source)
    window.press_convert()
    assert window.dismiss() == SUCCESS

    assert streams(output)["video"]["profile"] == "DNXHR HQ"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, output.name])

"""The file names reach ffmpeg as the files they name, byte for byte but for
a leading "./" where ffmpeg would take one for an option or a URL of a
protocol it lacks, and nothing else runs."""

import re
import subprocess

import pytest

from driver import SUCCESS

ENCODING = [b"-c:v", b"dnxhd", b"-profile:v", b"dnxhr_hq", b"-pix_fmt", b"yuv422p", b"-c:a", b"alac"]


def expected_arguments(input_name, output_name):
    return [b"-i", input_name, *ENCODING, output_name, b"-progress", b"pipe:1"]


def test_ffmpeg_receives_exactly_the_conversion_arguments(launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end"))

    assert window.convert("clip.mp4", "clip.mov") == SUCCESS
    assert stand_in.arguments() == [expected_arguments(b"clip.mp4", b"clip.mov")]


# Each would run "touch ran" if the shell took any part of it as code.
AWKWARD_NAMES = {
    "spaces": "my holiday clip.mp4",
    "single quotes": "it's 'quoted'.mp4",
    "double quotes": 'say "cheese".mp4',
    "dollar": "$HOME $(touch ran) ${PATH}.mp4",
    "semicolon": "a.mp4; touch ran; echo",
    "backquotes": "`touch ran`.mp4",
    "backslash": "back\\slash\\'.mp4",
    "glob": "*.mp4 ? [a-z]",
    "pipe and redirect": "a | touch ran > b & c",
    "percent": "100% done %s %n.mp4",
    "non-ASCII": "vidéo 日本語 ☃.mp4",
    "spaces only": "   ",
    "tab": "tab\there.mp4",
    "tilde": "~/clip.mp4",
    "url": "https://example.invalid/clip.mp4?a=1&b=2",
    "absolute": "/tmp/a folder/clip.mp4",
}


@pytest.mark.parametrize("name", AWKWARD_NAMES.values(), ids=AWKWARD_NAMES.keys())
def test_a_name_reaches_ffmpeg_byte_for_byte(launch, stand_in, tmp_path, name):
    window = launch(env=stand_in.env("echo progress=end"), cwd=tmp_path)
    output_name = name + ".mov"

    assert window.convert(name, output_name) == SUCCESS
    assert stand_in.arguments() == [expected_arguments(name.encode(), output_name.encode())]
    assert not (tmp_path / "ran").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["stand-in"]


def test_the_same_name_in_both_entries_is_passed_twice(launch, stand_in):
    window = launch(env=stand_in.env("echo progress=end"))

    assert window.convert("same 'one'.mov", "same 'one'.mov") == SUCCESS
    assert stand_in.arguments() == [expected_arguments(b"same 'one'.mov", b"same 'one'.mov")]


DASH_NAMES = {
    # typed: what ffmpeg must receive
    "-y": b"./-y",
    "-f": b"./-f",
    "-out.mov": b"./-out.mov",
    "-": b"./-",
    "--": b"./--",
    "-i 'x'.mov": b"./-i 'x'.mov",
    # Only a leading dash is a danger; these pass as typed.
    " -y": b" -y",
    "a-y": b"a-y",
    "/tmp/-y": b"/tmp/-y",
}


@pytest.mark.parametrize("typed, received", DASH_NAMES.items(), ids=DASH_NAMES.keys())
def test_a_name_beginning_with_a_dash_arrives_as_a_file(launch, stand_in, typed, received):
    window = launch(env=stand_in.env("echo progress=end"))

    assert window.convert(typed, typed) == SUCCESS
    assert stand_in.arguments() == [expected_arguments(received, received)]


COLON_NAMES = {
    # typed: what ffmpeg must receive. FFmpeg reads what comes before the
    # first colon as a URL's scheme when it is letters, digits, "+", "-" and
    # "." alone, and fails on a scheme it lacks.
    "take:1.mp4": b"./take:1.mp4",
    "10:30.mp4": b"./10:30.mp4",
    ":take.mp4": b"./:take.mp4",
    "v2.final-cut+b:1.mov": b"./v2.final-cut+b:1.mov",
    # FFmpeg takes these for URLs, or for files already.
    "http://example.invalid/clip.mp4": b"http://example.invalid/clip.mp4",
    "rtsp://example.invalid/live": b"rtsp://example.invalid/live",
    "file:take:1.mp4": b"file:take:1.mp4",
    "crypto+file:take.mp4": b"crypto+file:take.mp4",
    "meeting 10:30.mp4": b"meeting 10:30.mp4",
    "take_1:2.mp4": b"take_1:2.mp4",
    "/tmp/take:1.mp4": b"/tmp/take:1.mp4",
}


@pytest.mark.parametrize("typed, received", COLON_NAMES.items(), ids=COLON_NAMES.keys())
def test_a_name_with_a_colon_arrives_as_a_file_unless_ffmpeg_takes_it_for_a_url(
    launch, stand_in, typed, received
):
    window = launch(env=stand_in.env("echo progress=end"))

    assert window.convert(typed, typed) == SUCCESS
    assert stand_in.arguments() == [expected_arguments(received, received)]


def ffmpeg_protocols():
    """The protocols this release's FFmpeg lists, for input and for output."""
    listed = subprocess.run(["ffmpeg", "-hide_banner", "-protocols"], capture_output=True, text=True, check=True)
    _, inputs, outputs = re.split(r"^(?:Input|Output):$", listed.stdout, flags=re.MULTILINE)
    return inputs.split(), outputs.split()


def test_every_protocol_of_this_ffmpeg_still_reaches_it_as_a_url(launch, stand_in):
    inputs, outputs = ffmpeg_protocols()
    window = launch(env=stand_in.env("echo progress=end"))
    # Longer list in the input entry, the other in turn beside it.
    pairs = [(inputs[n % len(inputs)], outputs[n % len(outputs)]) for n in range(max(len(inputs), len(outputs)))]

    for source, target in pairs:
        assert window.convert(f"{source}:clip.mp4", f"{target}:clip.mov") == SUCCESS
    received = [(call[1], call[-3]) for call in stand_in.arguments()]
    assert received == [(f"{s}:clip.mp4".encode(), f"{t}:clip.mov".encode()) for s, t in pairs]

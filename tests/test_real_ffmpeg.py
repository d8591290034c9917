"""Real conversions with the real ffmpeg, checked with ffprobe."""

import json
import subprocess

import pytest

from conftest import FAILURE, SUCCESS


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """Two seconds of FFmpeg's own test picture and tone, in a camera-like format."""
    path = tmp_path_factory.mktemp("clip") / "test clip.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error",
         "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
         "-c:v", "mpeg4", "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip
    return path


def streams(path):
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path)],
        check=True,
        capture_output=True,
        text=True,
    )
    return {s["codec_type"]: s for s in json.loads(probe.stdout)["streams"]}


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


def test_a_missing_input_gives_the_error_message(launch, tmp_path):
    window = launch()

    assert window.convert(str(tmp_path / "no such clip.mp4"), str(tmp_path / "out.mov")) == FAILURE
    assert window.bar() == 0.0
    assert window.convert_sensitive()
    assert not (tmp_path / "out.mov").exists()

"""What a converted file keeps, and how cut files and late failures end: clips
made here by FFmpeg's own test sources, converted through the window by this
release's real FFmpeg, and read back with ffprobe.

Each line of the README's "What the converted file keeps" is one case of
KEEPS, which holds the line word for word: a line with no case, or a case
with no line, fails `test_the_readme_says_what_the_cases_show`, and a case
whose line this release's FFmpeg no longer bears out fails with the line."""

import json
import os
import re
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from driver import FAILURE, SUCCESS, SlowInput, wait_until

README = Path(__file__).parents[1] / "README.md"
SECTION = "## What the converted file keeps"
# The one line of the section that no conversion here can show: the memory
# FFmpeg takes at 4K depends on the machine, not on what the file keeps, and
# bench/ffmpeg-figures measures it.
ELSEWHERE = ("**Memory at 4K:**",)


def ffmpeg_major():
    version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True, check=True).stdout
    return int(re.match(r"ffmpeg version (?:n)?(\d+)", version).group(1))


# Debian 12 has FFmpeg 5.1, Debian 13 7.1, testing 9.0: the README names the releases.
FFMPEG = ffmpeg_major()
RELEASE = {5: "Debian 12", 7: "Debian 13"}.get(FFMPEG, f"Debian testing (FFmpeg {FFMPEG})")


def lavfi(source):
    return ["-f", "lavfi", "-i", source]


def picture(seconds=1, size="640x360", rate=25):
    return lavfi(f"testsrc2=duration={seconds}:size={size}:rate={rate}")


def tone(seconds=1, frequency=440):
    return lavfi(f"sine=frequency={frequency}:duration={seconds}")


def make(path, *arguments):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *map(str, arguments), str(path)], check=True
    )
    return path


def write_srt(path, text):
    path.write_text(f"1\n00:00:00,000 --> 00:00:00,800\n{text}\n\n")
    return path


def probe(path, *entries):
    """ffprobe's streams of `path`, in their order."""
    found = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", *entries, "-of", "json", str(path)],
        check=True, capture_output=True, text=True,
    )  # fmt: skip
    return json.loads(found.stdout)["streams"]


def of_type(streams, kind):
    return [s for s in streams if s["codec_type"] == kind]


def video(path):
    (found,) = of_type(probe(path), "video")
    return found


def audio(path):
    (found,) = of_type(probe(path), "audio")
    return found


def frame_times(path):
    times = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0",
         str(path)],
        check=True, capture_output=True, text=True,
    ).stdout.split()  # fmt: skip
    return [float(t.strip(",")) for t in times]


def gaps(path):
    """The distinct gaps between frames, in sixtieths of a second."""
    times = frame_times(path)
    return sorted({round((b - a) * 60) for a, b in zip(times, times[1:])})


def channel_levels(path):
    """Each channel's RMS level in dB, in the file's channel order."""
    report = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-i", str(path), "-map", "0:a:0",
         "-af", "astats=measure_overall=none:measure_perchannel=RMS_level", "-f", "null", "-"],
        capture_output=True, text=True, check=True,
    ).stderr  # fmt: skip
    return [round(float(level)) for level in re.findall(r"RMS level dB: (-?[\d.]+)", report)]


def darkest_luma(path):
    """The lowest luma value of the first frame."""
    report = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "lavfi", "-i", f"movie={path},signalstats", "-read_intervals", "%+#1",
         "-show_entries", "frame_tags=lavfi.signalstats.YMIN", "-of", "csv=p=0"],
        capture_output=True, text=True, check=True,
    ).stdout  # fmt: skip
    return int(report.split()[0].strip(","))


def luma_of(path, crop):
    """The mean luma of the part `crop` (width:height:x:y) of the first frame."""
    report = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "lavfi", "-i", f"movie={path},crop={crop},signalstats", "-read_intervals",
         "%+#1", "-show_entries", "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"],
        capture_output=True, text=True, check=True,
    ).stdout  # fmt: skip
    return float(report.split()[0].strip(","))


def likeness(path, source):
    """How close the luma of `path` is to that of `source`, as PSNR in dB (the
    chroma, 4:2:0 made 4:2:2, is made differently by each FFmpeg)."""
    report = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-i", str(path), "-i", str(source), "-lavfi",
         "[0]extractplanes=y[a];[1]extractplanes=y[b];[a][b]psnr", "-f", "null", "-"],
        capture_output=True, text=True, check=True,
    ).stderr  # fmt: skip
    return float(re.search(r"average:([\d.]+|inf)", report).group(1))


def side_data(stream):
    return {item["side_data_type"] for item in stream.get("side_data_list", [])}


@dataclass
class Case:
    """One README line: the clips that show it, made in a folder, and what each
    conversion must give, checked given {clip name: (message, input, output)}
    and the container ("mov" or "mkv")."""

    line: str
    clips: dict
    check: object
    containers: tuple = ("mov", "mkv")


def converted(results, message=SUCCESS):
    for name, (got, _, _) in results.items():
        assert got == message, f"{name}: {got}"


def check_codecs(results, container):
    converted(results)
    (_, _, output) = results["clip"]
    streams = probe(output)
    assert [(s["codec_type"], s["codec_name"]) for s in streams] == [("video", "dnxhd"), ("audio", "alac")]
    assert (streams[0]["profile"], streams[0]["pix_fmt"]) == ("DNXHR HQ", "yuv422p")


def check_length(results, container):
    converted(results)
    (_, _, output) = results["clip"]
    assert len(frame_times(output)) == 50
    assert duration(output) == pytest.approx(2.0, abs=0.05)


def check_timecode(results, container):
    converted(results)
    (_, _, output) = results["clip"]
    tags = {k.lower(): v for k, v in video(output).get("tags", {}).items()}
    assert tags.get("timecode") == "01:02:03:04", tags


def check_surround(results, container):
    converted(results)
    (_, source, output) = results["clip"]
    sound = audio(output)
    assert (sound["channels"], sound["channel_layout"]) == (6, "5.1")
    assert channel_levels(output) == channel_levels(source)


def check_hdr_tags(results, container):
    converted(results)
    (_, _, output) = results["clip"]
    picture = video(output)
    found = (picture["color_primaries"], picture["color_transfer"], picture["color_space"])
    assert found == ("bt2020", "smpte2084", "bt2020nc")


def check_hdr_brightness(results, container):
    converted(results)
    (_, _, output) = results["clip"]
    kept = side_data(video(output)) & {"Mastering display metadata", "Content light level metadata"}
    assert len(kept) == (0 if FFMPEG < 7 else 2), kept




def check_rotation(results, container):
    converted(results)
    upright = video(results["upright"][2])
    assert (upright["width"], upright["height"]) == (360, 640)
    assert side_data(upright) == set()
    (_, source, output) = results["upside down"]
    assert (video(output)["width"], video(output)["height"]) == (640, 360)
    assert side_data(video(output)) == set()
    # The top left corner shows what was the bottom right one.
    unturned = source.with_name("plain upside down.mp4")
    assert luma_of(output, "160:90:0:0") == pytest.approx(luma_of(unturned, "160:90:480:270"), abs=3)
    assert luma_of(output, "160:90:0:0") != pytest.approx(luma_of(unturned, "160:90:0:0"), abs=3)


def check_full_range(results, container):
    converted(results)
    for name, (_, source, output) in results.items():
        assert darkest_luma(source) < 16, name
        assert video(output)["color_range"] == "tv", name
        # Black, 0 in full range, is 16 in limited range; scaling may round it to 15.
        assert darkest_luma(output) in (15, 16), name


def check_eight_bits(results, container):
    converted(results)
    (_, source, output) = results["clip"]
    assert video(source)["pix_fmt"] == "yuv420p10le"
    assert (video(output)["pix_fmt"], video(output)["bits_per_raw_sample"]) == ("yuv422p", "8")


def check_sound_depth(results, container):
    converted(results)
    depth = {name: audio(output)["bits_per_raw_sample"] for name, (_, _, output) in results.items()}
    assert depth == {"AAC": "24", "24-bit": "24", "16-bit": "16"}


# The picture's size and the sound's channels that each clip of the track
# choice must come out with, and the language of the sound track picked.
PICKED = {
    "two tracks": ((640, 360), 1, "eng"),
    "4 mono tracks": ((640, 360), 1, "eng"),
    "stereo, then 5.1": ((640, 360), 6, "fra"),
    "stereo marked default, then 5.1": ((640, 360), 2, "eng"),
    "640x360, then 1280x720": ((1280, 720), 1, "eng"),
}


def check_picked_tracks(results, container):
    converted(results)
    for name, (_, _, output) in results.items():
        streams = probe(output)
        assert [s["codec_type"] for s in streams] == ["video", "audio"], name
        found = ((streams[0]["width"], streams[0]["height"]), streams[1]["channels"], streams[1]["tags"]["language"])
        assert found == PICKED[name], name


def check_seven_one(results, container):
    converted(results)
    sound = audio(results["clip"][2])
    assert (sound["channels"], sound["channel_layout"]) == (7, "6.1(back)")


def check_subtitles_dropped(results, container):
    converted(results)
    for name, (_, _, output) in results.items():
        assert of_type(probe(output), "subtitle") == [], name


def check_first_subtitle_as_ass(results, container):
    converted(results)
    for name, (_, _, output) in results.items():
        found = [(s["codec_name"], s["tags"].get("language")) for s in of_type(probe(output), "subtitle")]
        assert found == [("ass", "eng")], name


# FFmpeg marks a picture whose top field comes first "tb" (or "tt", its
# other name for it in some encoders); "bt" and "bb" are bottom first.
TOP_FIRST = ("tb", "tt")


def assert_both_fields(source, output):
    """Each frame holds both fields as they were: 25 frames, each as close to
    its source as DNxHR HQ comes (some 60 dB); deinterlaced, some 31 dB."""
    assert len(frame_times(output)) == 25
    assert likeness(output, source) > 40


def interlaced(folder):
    """Two fields a frame from 50 pictures a second, so that they differ where
    the picture moves, top field first."""
    return make(folder / "interlaced.mkv", *picture(rate=50), "-vf", "tinterlace=mode=interleave_top,setfield=tff",
                "-flags", "+ildct+ilme", "-c:v", "mpeg2video", "-q:v", 2)  # fmt: skip


def check_interlaced_mov(results, container):
    converted(results)
    (_, source, output) = results["clip"]
    assert video(source)["field_order"] in TOP_FIRST
    assert video(output).get("field_order", "unknown") == "unknown"
    assert_both_fields(source, output)


def check_interlaced_mkv(results, container):
    converted(results)
    (_, source, output) = results["clip"]
    assert video(source)["field_order"] in TOP_FIRST
    assert video(output)["field_order"] == video(source)["field_order"]
    assert_both_fields(source, output)


def check_untagged(results, container):
    converted(results)
    for name, (_, _, output) in results.items():
        picture = video(output)
        colours = (picture.get("color_primaries"), picture.get("color_transfer"), picture.get("color_space"))
        assert colours in (("unknown", "unknown", "bt709"), (None, None, "bt709")), (name, colours)


def check_tagged_hd(results, container):
    converted(results)
    picture = video(results["clip"][2])
    assert (picture["color_primaries"], picture["color_transfer"], picture["color_space"]) == ("bt709",) * 3


def check_changing_rate(results, container):
    converted(results)
    output = results["clip"][2]
    if container == "mov" and FFMPEG < 7:
        assert (len(frame_times(output)), gaps(output)) == (59, [2])
    else:
        assert (len(frame_times(output)), gaps(output)) == (45, [2, 4])


def check_uneven_mov(results, container):
    converted(results)
    output = results["clip"][2]
    if FFMPEG < 7:
        assert (len(frame_times(output)), gaps(output)) == (58, [1])
    else:
        assert (len(frame_times(output)), gaps(output)) == (30, [1, 3])


def check_uneven_mkv(results, container):
    converted(results)
    output = results["clip"][2]
    assert (len(frame_times(output)), gaps(output)) == (30, [1, 3])


def check_fails(results, container):
    converted(results, FAILURE)


def check_cover_in_mkv(results, container):
    converted(results)
    output = results["clip"][2]
    assert [s["codec_type"] for s in probe(output)] == ["video", "audio"]
    assert len(frame_times(output)) == 1


def check_sound_only(results, container):
    converted(results)
    assert [(s["codec_type"], s["codec_name"]) for s in probe(results["clip"][2])] == [("audio", "alac")]


def check_size(results, container):
    converted(results)
    rates = {}
    for name, (_, _, output) in results.items():
        picture = video(output)
        rates[name] = round(int(picture["bit_rate"]) / 1e6 / 10) * 10
    assert rates == {"1080p 25": 180, "1080p 29.97": 220, "1080p 60": 440, "4K 25": 730, "4K 29.97": 870}


def srt_pair(folder):
    return write_srt(folder / "eng.srt", "Hello"), write_srt(folder / "fra.srt", "Bonjour")


def subtitled(folder, name, codec):
    english, french = srt_pair(folder)
    return make(folder / name, *picture(), "-i", english, "-i", french, "-map", 0, "-map", 1, "-map", 2,
                "-c:v", "libx264", "-c:s", codec, "-metadata:s:s:0", "language=eng",
                "-metadata:s:s:1", "language=fra")  # fmt: skip


def rotated(folder, name, degrees):
    plain = make(folder / f"plain {name}.mp4", *picture(), "-c:v", "libx264")
    if FFMPEG < 7:
        return make(folder / f"{name}.mp4", "-i", plain, "-c", "copy", "-metadata:s:v", f"rotate={degrees}")
    return make(folder / f"{name}.mp4", "-display_rotation", -degrees, "-i", plain, "-c", "copy")


def with_cover(folder):
    cover = make(folder / "cover.png", *picture(size="300x300"), "-frames:v", 1)
    return make(folder / "song.m4a", *tone(), "-i", cover, "-map", 0, "-map", 1, "-c:a", "aac", "-c:v", "png",
                "-disposition:v", "attached_pic")  # fmt: skip


def tracks(count, folder, name, codec):
    inputs = [arg for n in range(count) for arg in tone(frequency=300 + 100 * n)]
    maps = [arg for n in range(count + 1) for arg in ("-map", n)]
    languages = [arg for n, lang in enumerate(["eng", "fra", "deu", "spa"][:count])
                 for arg in (f"-metadata:s:a:{n}", f"language={lang}")]  # fmt: skip
    return make(folder / name, *picture(), *inputs, *maps, "-c:v", "libx264", "-c:a", codec, *languages)


def stereo_then_surround(folder, name, default):
    """A stereo track ("eng"), then a 5.1 one ("fra"), the stereo one marked
    default or neither."""
    return make(folder / name, *picture(), *tone(), "-filter_complex", "sine=frequency=500:duration=1,"
                "aformat=channel_layouts=5.1[surround]", "-map", 0, "-map", 1, "-map", "[surround]",
                "-c:v", "libx264", "-c:a", "aac", "-ac:a:0", 2, "-metadata:s:a:0", "language=eng",
                "-metadata:s:a:1", "language=fra", "-disposition:a:0", "default" if default else 0,
                "-disposition:a:1", 0, "-default_mode", "passthrough")  # fmt: skip


def two_pictures(folder):
    return make(folder / "two pictures.mkv", *picture(), *picture(size="1280x720"), *tone(), "-map", 0, "-map", 1,
                "-map", 2, "-c:v", "libx264", "-c:a", "aac", "-metadata:s:a:0", "language=eng",
                "-disposition:v", 0, "-default_mode", "passthrough")  # fmt: skip


def seven_one(folder):
    return make(folder / "7.1.mp4", *picture(), "-filter_complex", "sine=duration=1,aformat=channel_layouts=7.1[s]",
                "-map", 0, "-map", "[s]", "-c:v", "libx264", "-c:a", "aac")  # fmt: skip


def surround(folder):
    inputs = [arg for n in range(6) for arg in tone(frequency=200 + 100 * n)]
    # Each channel at its own level, so that a swapped pair shows.
    levels = "".join(f"[{n + 1}]volume={(n + 1) / 10}[c{n}];" for n in range(6))
    joined = levels + "".join(f"[c{n}]" for n in range(6)) + "join=inputs=6:channel_layout=5.1[sound]"
    return make(folder / "surround.mp4", *picture(), *inputs, "-filter_complex", joined, "-map", "0:v",
                "-map", "[sound]", "-c:v", "libx264", "-c:a", "aac")  # fmt: skip


# Tags set on the frames, which every FFmpeg here hands on to the encoder.
PQ = "color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc"
HDR10 = (
    "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
    "L(10000000,1):max-cll=1000,400"
)


def hdr(folder):
    return make(folder / "hdr.mkv", *picture(), "-vf", f"setparams={PQ}", "-c:v", "libx265",
                "-pix_fmt", "yuv420p10le", "-x265-params", HDR10)  # fmt: skip


def uneven(folder):
    """30 frames a second on average, with gaps of 1/60 and 3/60 s, in an MP4
    file's fine time base, as a phone's timing varies."""
    return make(folder / "uneven.mp4", *picture(1, rate=30), "-vf",
                r"settb=1/90000,setpts='(floor(N/2)*4+mod(N\,2))/60/TB'", "-fps_mode", "passthrough",
                "-enc_time_base", "1/90000", "-video_track_timescale", 90000, "-c:v", "libx264")  # fmt: skip


def bitrate_clip(size, rate):
    name = f"{size} {rate}".replace("/", " in ")
    return lambda folder: make(folder / f"{name}.mov", *picture(0.2, size, rate), "-c:v", "mpeg4")


CLIP = "clip"
KEEPS = {
    "codecs": Case(
        "The picture becomes DNxHR HQ (8-bit 4:2:2) and the sound ALAC, with fixed settings.",
        {CLIP: lambda f: make(f / "clip.mp4", *picture(), *tone(), "-c:v", "libx264", "-c:a", "aac")},
        check_codecs,
    ),
    "length": Case(
        "**Kept:** the duration and the number of frames of a clip at a steady rate.",
        {CLIP: lambda f: make(f / "clip.mp4", *picture(2), *tone(2), "-c:v", "libx264", "-c:a", "aac")},
        check_length,
    ),
    "timecode": Case(
        "**Kept:** the timecode.",
        {CLIP: lambda f: make(f / "clip.mov", *picture(), "-c:v", "libx264", "-timecode", "01:02:03:04")},
        check_timecode,
    ),
    "5.1": Case(
        "**Kept:** 5.1 sound, in its channel order.",
        {CLIP: surround},
        check_surround,
    ),
    "HDR tags": Case(
        "**Kept:** HDR colour tags (BT.2020, PQ).",
        {CLIP: hdr},
        check_hdr_tags,
    ),
    "HDR brightness": Case(
        "**HDR brightness data** (mastering display, light level): dropped on Debian 12, kept on 13 and "
        "testing.",
        {CLIP: hdr},
        check_hdr_brightness,
    ),
    "rotation": Case(
        "**Rotation** (a phone held upright) is applied: portrait stays portrait, upside down is turned.",
        {"upright": lambda f: rotated(f, "upright", 90), "upside down": lambda f: rotated(f, "upside down", 180)},
        check_rotation,
    ),
    "full range": Case(
        "**Full-range video** (levels 0–255) becomes the usual limited range (16–235).",
        {
            "H.264": lambda f: make(f / "full.mp4", *picture(), "-vf", "scale=out_range=full", "-pix_fmt",
                                    "yuv420p", "-color_range", "pc", "-c:v", "libx264"),
            "MJPEG": lambda f: make(f / "full.mov", *picture(), "-vf", "scale=out_range=full,format=yuvj420p",
                                    "-c:v", "mjpeg"),
        },  # fmt: skip
        check_full_range,
    ),
    "8 bits": Case(
        "**8 bits only:** 10-bit and HDR video is stored in 8 bits.",
        {CLIP: hdr},
        check_eight_bits,
    ),
    "sound depth": Case(
        "**Sound depth:** 24-bit from compressed (AAC) and 24-bit sound, 16-bit from 16-bit.",
        {
            "AAC": lambda f: make(f / "aac.mp4", *picture(), *tone(), "-c:v", "libx264", "-c:a", "aac"),
            "24-bit": lambda f: make(f / "24.mov", *picture(), *tone(), "-c:v", "libx264", "-c:a", "pcm_s24le"),
            "16-bit": lambda f: make(f / "16.mov", *picture(), *tone(), "-c:v", "libx264", "-c:a", "pcm_s16le"),
        },
        check_sound_depth,
    ),
    "track choice": Case(
        "**One video and one sound track,** as FFmpeg picks them: the track marked default, else the largest "
        "picture and the sound with the most channels, else the first (of a stereo and a 5.1 track, the 5.1 one; "
        "of two alike, or a camera file's 4 mono tracks, the first).",
        {
            "two tracks": lambda f: tracks(2, f, "two.mkv", "aac"),
            "4 mono tracks": lambda f: tracks(4, f, "mono.mov", "pcm_s24le"),
            "stereo, then 5.1": lambda f: stereo_then_surround(f, "stereo and 5.1.mkv", default=False),
            "stereo marked default, then 5.1": lambda f: stereo_then_surround(f, "default.mkv", default=True),
            "640x360, then 1280x720": two_pictures,
        },
        check_picked_tracks,
    ),
    "7.1": Case(
        "**7.1 sound** becomes 6.1, 7 channels: ALAC has no 7.1 layout, so FFmpeg mixes it down.",
        {CLIP: seven_one},
        check_seven_one,
    ),
    "subtitles in .mov": Case(
        "**Subtitles** are dropped in a .mov file.",
        {"from .mkv": lambda f: subtitled(f, "subs.mkv", "srt"), "from .mov": lambda f: subtitled(f, "subs.mov",
                                                                                                 "mov_text")},
        check_subtitles_dropped,
        containers=("mov",),
    ),
    "subtitles in .mkv": Case(
        "**Subtitles** in a .mkv file: the first track alone, as ASS (of English and French, the English).",
        {"from .mkv": lambda f: subtitled(f, "subs.mkv", "srt"), "from .mov": lambda f: subtitled(f, "subs.mov",
                                                                                                 "mov_text")},
        check_first_subtitle_as_ass,
        containers=("mkv",),
    ),
    "interlaced .mov": Case(
        "**Interlaced video** keeps both fields; a .mov file does not mark it interlaced.",
        {CLIP: interlaced},
        check_interlaced_mov,
        containers=("mov",),
    ),
    "interlaced .mkv": Case(
        "**Interlaced video** in a .mkv file is marked interlaced, in the source's field order.",
        {CLIP: interlaced},
        check_interlaced_mkv,
        containers=("mkv",),
    ),
    "untagged": Case(
        "**Video without colour tags** (SD MPEG-2, H.264) is marked with HD colours' matrix (BT.709) alone.",
        {
            "SD": lambda f: make(f / "sd.mpg", *picture(size="720x480"), "-c:v", "mpeg2video"),
            "H.264": lambda f: make(f / "plain.mp4", *picture(), "-c:v", "libx264"),
        },
        check_untagged,
    ),
    "tagged HD": Case(
        "**Tagged HD video** keeps its colour tags (BT.709).",
        {CLIP: lambda f: make(f / "hd.mp4", *picture(size="1280x720"), "-vf",
                              "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709", "-c:v", "libx264")},
        check_tagged_hd,
    ),
    "changing rate": Case(
        "**Changing frame rate** (a phone's 30→15 fps in low light) is kept, but in a .mov file on Debian 12,"
        " which repeats frames at 30 fps.",
        {CLIP: lambda f: make(f / "changing.mp4", *picture(2, rate=30), "-vf", r"select='lt(t\,1)+not(mod(n\,2))'",
                              "-fps_mode", "passthrough", "-c:v", "libx264")},  # fmt: skip
        check_changing_rate,
    ),
    "uneven timing .mkv": Case(
        "**Uneven frame timing** of an MP4 file is kept in a .mkv file.",
        {CLIP: uneven},
        check_uneven_mkv,
        containers=("mkv",),
    ),
    "uneven timing .mov": Case(
        "**Uneven frame timing** in a .mov file is kept on Debian 13 and testing; Debian 12 repeats frames at"
        " a rate fine enough for every gap.",
        {CLIP: uneven},
        check_uneven_mov,
        containers=("mov",),
    ),
    "small pictures": Case(
        "**These fail:** pictures narrower than 256 or lower than 120 pixels.",
        {
            "narrow": lambda f: make(f / "narrow.mp4", *picture(size="240x120"), "-c:v", "libx264"),
            "low": lambda f: make(f / "low.mp4", *picture(size="256x110"), "-c:v", "libx264"),
        },
        check_fails,
    ),
    "cover art in .mov": Case(
        "**These fail:** a music file with cover art saved as .mov (the cover taken as the video).",
        {CLIP: with_cover},
        check_fails,
        containers=("mov",),
    ),
    "cover art in .mkv": Case(
        "**Cover art** of a music file saved as .mkv becomes one still frame.",
        {CLIP: with_cover},
        check_cover_in_mkv,
        containers=("mkv",),
    ),
    "sound only": Case(
        "**Sound without a picture** converts, as sound alone.",
        {CLIP: lambda f: make(f / "song.m4a", *tone(), "-c:a", "aac")},
        check_sound_only,
    ),
    "size": Case(
        "**Size:** about 180 Mb/s at 1080p 25 fps (1.4 GB a minute), 440 Mb/s at 60 fps, 870 Mb/s at 4K 29.97 fps "
        "(6.5 GB a minute): check the free space first.",
        {
            "1080p 25": bitrate_clip("1920x1080", 25),
            "1080p 29.97": bitrate_clip("1920x1080", "30000/1001"),
            "1080p 60": bitrate_clip("1920x1080", 60),
            "4K 25": bitrate_clip("3840x2160", 25),
            "4K 29.97": bitrate_clip("3840x2160", "30000/1001"),
        },
        check_size,
        containers=("mov",),
    ),
}


def readme_lines():
    """The lines of the README's "What the converted file keeps" list, each
    joined into one line, but those shown elsewhere."""
    text = README.read_text()
    assert SECTION in text, f"the README has no section {SECTION!r}"
    section = text.split(SECTION + "\n")[1].split("\n## ")[0]
    items = re.findall(r"^- (.*(?:\n  .*)*)", section, re.MULTILINE)
    lines = [re.sub(r"\s*\n\s*", " ", item) for item in items]
    return [line for line in lines if not line.startswith(ELSEWHERE)]


def test_the_readme_says_what_the_cases_show():
    lines = readme_lines()
    cases = [case.line for case in KEEPS.values()]
    assert [line for line in lines if line not in cases] == [], "README lines that no case shows"
    assert [line for line in cases if line not in lines] == [], "cases whose line the README does not have"


CONVERSIONS = [(name, container) for name, case in KEEPS.items() for container in case.containers]


@pytest.mark.parametrize("name, container", CONVERSIONS, ids=[f"{n} .{c}" for n, c in CONVERSIONS])
def test_the_converted_file_keeps_what_the_readme_says(launch, tmp_path, name, container):
    case = KEEPS[name]
    sources = tmp_path / "sources"
    sources.mkdir()
    clips = {clip: make_clip(sources) for clip, make_clip in case.clips.items()}
    window = launch()

    results = {}
    for clip, source in clips.items():
        output = tmp_path / f"{clip}.{container}"
        results[clip] = (window.convert(str(source), str(output)), source, output)
    assert window.convert_sensitive()
    try:
        case.check(results, container)
    # A stream or a tag that is not there at all is a line gone stale too.
    except (AssertionError, KeyError, ValueError) as failure:
        stale = f"on {RELEASE}, as .{container}, the README's line no longer holds:\n  {case.line}"
        pytest.fail(f"{stale}\n{type(failure).__name__}: {failure}")


def half_of(source, name):
    """The first half of `source`'s bytes, as a copy that stopped halfway leaves it."""
    data = source.read_bytes()
    cut = source.with_name(name)
    cut.write_bytes(data[: len(data) // 2])
    return cut


def four_seconds(folder, name, *options):
    return make(folder / name, *picture(4), *tone(4), "-c:v", "libx264", "-c:a", "aac", *options)


def duration(path):
    found = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", str(path)],
        capture_output=True, text=True, check=True,
    ).stdout  # fmt: skip
    return float(found)


CUT = {
    # name: (the cut file, made in a folder; the message; the seconds left, or
    # None for no file, with what FFmpeg's report says of it)
    "MP4 with its index at the end": (
        lambda f: half_of(four_seconds(f, "phone.mp4"), "phone cut.mp4"), FAILURE, None),
    "MP4 with its index first": (
        lambda f: half_of(four_seconds(f, "streamed.mp4", "-movflags", "+faststart"), "streamed cut.mp4"),
        SUCCESS, 2.0),
    "MPEG-TS": (lambda f: half_of(four_seconds(f, "broadcast.ts"), "broadcast cut.ts"), SUCCESS, 2.0),
}


@pytest.mark.parametrize("cut, message, seconds", CUT.values(), ids=CUT.keys())
def test_a_file_cut_in_half_converts_as_far_as_it_can_be_read_unless_its_index_is_lost(
    launch, tmp_path, cut, message, seconds
):
    source = cut(tmp_path)
    output = tmp_path / "for the editor.mov"
    window = launch()

    assert window.convert(str(source), str(output)) == message
    if seconds is None:
        assert not output.exists()
        # FFmpeg's report comes through the program's standard error, read as it comes.
        wait_until(lambda: "moov atom not found" in "".join(window.error_lines), what="FFmpeg's reason")
    else:
        assert window.bar() == 1.0
        assert duration(output) == pytest.approx(seconds, abs=0.3)
        assert len(frame_times(output)) > 0


RECORDER = """#!/bin/bash
# The real FFmpeg, its report to the window copied to $REPORT and its exit
# status to $REPORT.status. $FILE_LIMIT, if set, is the most it may write
# to a file, in KiB: writing beyond it fails (EFBIG) as on a full disk
# (ENOSPC), with no disk to fill.
if [ -n "${FILE_LIMIT:-}" ]; then
  trap '' XFSZ
  ulimit -f "$FILE_LIMIT"
fi
exec > >(tee "$REPORT")
"$REAL_FFMPEG" "$@"
status=$?
echo $status > "$REPORT.status"
exit $status
"""


class Recorded:
    """Real FFmpeg as the window runs it, with what it reports to the window
    and how it exits kept, as the window cannot tell either."""

    def __init__(self, folder, **settings):
        folder.mkdir()
        self.real = subprocess.run(["sh", "-c", "command -v ffmpeg"], capture_output=True, text=True).stdout.strip()
        (folder / "ffmpeg").write_text(RECORDER)
        (folder / "ffmpeg").chmod(0o755)
        self.report = folder / "report"
        self.env = {"PATH": f"{folder}:{os.environ['PATH']}", "REAL_FFMPEG": self.real,
                    "REPORT": str(self.report), **settings}  # fmt: skip

    def ended(self):
        """Whether FFmpeg reported the end of its work, its exit status."""
        status = Path(f"{self.report}.status")
        wait_until(status.exists, what="FFmpeg's exit status")
        return "progress=end" in self.report.read_text(), int(status.read_text())

    def process(self, output):
        """The pid of the FFmpeg writing `output`."""
        for entry in Path("/proc").iterdir():
            try:
                command = (entry / "cmdline").read_bytes().split(b"\0")
            except (OSError, ValueError):
                continue
            if command[0] == self.real.encode() and str(output).encode() in command:
                return int(entry.name)
        return None


def unplayable(path):
    return subprocess.run(["ffprobe", "-v", "error", str(path)], capture_output=True).returncode != 0


LATE = {
    # name: (the input, made in a folder from the clip; the output's extension;
    # settings of the recorder; whether FFmpeg reports the end before it fails)
    "disk full": (lambda f, clip: clip, "mov", {"FILE_LIMIT": "256"}, True),
    "cover art as .mov": (lambda f, clip: with_cover(f), "mov", {}, FFMPEG >= 7),
    "picture smaller than 256x120": (
        lambda f, clip: make(f / "small.mp4", *picture(size="240x120"), "-c:v", "libx264"), "mkv", {}, FFMPEG >= 7),
}


@pytest.mark.parametrize("source, extension, settings, end_first", LATE.values(), ids=LATE.keys())
def test_a_late_failure_gives_the_error_with_the_bar_empty(
    launch, clip, tmp_path, source, extension, settings, end_first
):
    ffmpeg = Recorded(tmp_path / "bin", **settings)
    window = launch(env=ffmpeg.env)

    assert window.convert(str(source(tmp_path, clip)), str(tmp_path / f"out.{extension}")) == FAILURE
    assert window.bar() == 0.0
    assert window.convert_sensitive()
    reported_end, status = ffmpeg.ended()
    assert (reported_end, status != 0) == (end_first, True), f"on {RELEASE}, FFmpeg's status {status}"
    if "FILE_LIMIT" in settings:
        # What it could write is left, and cannot be played.
        output = tmp_path / f"out.{extension}"
        assert output.stat().st_size == int(settings["FILE_LIMIT"]) * 1024
        assert unplayable(output)


def test_ffmpeg_stopped_by_a_signal_reports_the_end_then_fails_and_leaves_a_short_file(launch, tmp_path):
    ffmpeg = Recorded(tmp_path / "bin")
    # Half of it is more than the 5 seconds FFmpeg reads before it starts writing.
    clip = make(tmp_path / "recorded.ts", *picture(12, "320x180"), *tone(12), "-c:v", "libx264", "-c:a", "aac")
    slow = SlowInput(tmp_path, clip)
    output = tmp_path / "stopped.mov"
    window = launch(env=ffmpeg.env)
    try:
        window.fill(str(slow.path), str(output))
        window.press_convert()
        wait_until(lambda: slow.half.is_set() and output.exists() and output.stat().st_size > 0,
                   what="FFmpeg to write")  # fmt: skip
        os.kill(wait_until(lambda: ffmpeg.process(output), what="FFmpeg's process"), signal.SIGINT)
        # FFmpeg waits in a read, which the signal does not end.
        slow.cut_off()

        assert window.dismiss() == FAILURE
    finally:
        slow.release()
    assert window.bar() == 0.0
    assert ffmpeg.ended() == (True, 255)
    assert 0 < duration(output) < 12
    assert len(frame_times(output)) > 0

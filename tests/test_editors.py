"""The converted file read by the video editors that Debian ships, each through
its own engine, without its window: Kdenlive's and Flowblade's MLT (python3-mlt),
Pitivi's GStreamer Editing Services with gst-libav's decoders (GES, and Pitivi's
own proxy decision from its own code), Blender's video sequencer (`blender -b`)
and OpenShot's libopenshot (python3-openshot). Kdenlive's own checks of a clip
(variable frame rate, ...) live in its window's C++ code: they cannot be asked
here.

Clips are made here by FFmpeg's test sources and converted through the window
by this release's real FFmpeg. Each engine runs in a process of its own
(ENGINES, a script each) and hands back what it reports of the file, the frames
picked across the clip, each fetched by seeking straight to it, and all the
sound it decodes; the test holds them against FFmpeg's own decoding of the same
file.

Each row of the README's "Which editors open it" is an engine and a container,
each column a release: a cell says what the engine's case on that release
shows, word for word, and a case whose cell went stale fails with its row. A
release that does not ship an engine leaves its cases out, saying so."""

import json
import re
import subprocess
from dataclasses import dataclass

import numpy
import pytest

import setups
from driver import SUCCESS
from test_what_the_file_keeps import (
    CLIP, FFMPEG, KEEPS, README, four_seconds, half_of, lavfi, make, picture, probe, uneven,
)

SECTION = "## Which editors open it"
# The README's column for this release.
COLUMN = {5: "Debian 12", 7: "Debian 13"}.get(FFMPEG, "Debian testing")

SIZE, RATE, SECONDS = (640, 360), 25, 2
FRAMES = RATE * SECONDS
# First, last and three between, none a neighbour of another: a frame fetched
# in the wrong place shows as its neighbour.
PICKED = (0, 13, 26, 38, FRAMES - 1)
SAMPLE_RATE = 48000
# A rising and a falling sweep, one on each channel: no stretch of it repeats,
# so the sound lines up with FFmpeg's at one offset only, and a swapped pair
# of channels shows.
SWEEPS = f"aevalsrc=0.5*sin(2*PI*(300+200*t)*t)|0.5*sin(2*PI*(900-150*t)*t):s={SAMPLE_RATE}:d={SECONDS}"


def source_clip(folder):
    """A camera-like clip: every frame differs from the next, and the sound is
    two sweeps."""
    return make(folder / "camera.mp4", *picture(SECONDS, "x".join(map(str, SIZE)), RATE), *lavfi(SWEEPS),
                "-c:v", "libx264", "-c:a", "aac")  # fmt: skip


def cut_mp4(folder):
    """The positive control: an MP4 file cut in half, its index (at its end) lost."""
    return half_of(four_seconds(folder, "phone.mp4"), "phone cut.mp4")


# Each engine's script, run as `SCRIPT FILE OUT PICKED SOUND` (SOUND "sound" to
# decode the sound too, for the cases that check it): it writes OUT/report.json
# ({"opens": false, "why": ...} when it cannot read FILE; else the picture's
# size, its rate as [num, den], its length in frames and the sound's channels
# and rate), each picked frame as OUT/N.rgb (RGB, 8 bits) or OUT/N.png, and the
# sound it decodes as OUT/sound.f32 (interleaved 32-bit floats) or OUT/sound.wav.
MLT = r"""
import faulthandler, json, os, sys, time
import mlt7 as mlt
path, out, picked, wanted = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3].split(",")], sys.argv[4]
# Where it waits, each minute, should it be slow; the test bounds its time.
faulthandler.dump_traceback_later(60, repeat=True)
mlt.Factory.init()
profile = mlt.Profile()
# By the file's name alone, as an editor hands MLT a file: MLT's loader picks
# the producer and adds its own filters, as its data (libmlt-data) says.
producer = mlt.Producer(profile, path)
if not producer.is_valid():
    json.dump({"opens": False, "why": "MLT's loader made no producer of it"}, open(out + "/report.json", "w"))
    sys.exit()
# As Kdenlive and Flowblade set a new project's profile from its first clip.
profile.from_producer(producer)
producer = mlt.Producer(profile, path)
audio = producer.get("audio_index")
meta = lambda key: producer.get(f"meta.media.{audio}.codec.{key}")
report = {"opens": True, "width": profile.width(), "height": profile.height(),
          "rate": [profile.frame_rate_num(), profile.frame_rate_den()], "frames": producer.get_length(),
          "channels": int(meta("channels") or 0), "sample_rate": int(meta("sample_rate") or 0)}
# The timecode, where MLT hands it on.
report["timecode"] = next((producer.get(producer.get_name(k)) for k in range(producer.count())
                           if "timecode" in producer.get_name(k)), None)
for n in picked:
    producer.seek(n)
    frame = producer.get_frame()
    open(f"{out}/{n}.rgb", "wb").write(mlt.frame_get_image(frame, mlt.mlt_image_rgb, profile.width(), profile.height()))
json.dump(report, open(out + "/report.json", "w"))
if wanted != "sound":
    sys.exit()
# MLT's avformat consumer marks itself running only after it has started its
# thread, and that thread plays only while it sees it so: a thread that looks
# first (seen on two busy cores, MLT 7.42) ends at once having written
# nothing, and the consumer then says it runs for ever. Such a start shows as
# no thread of its own left while it still says so, and is made again.
# played() plays all the sound into OUT/sound.f32, from the start, by a
# producer of its own; False if the consumer's thread ended before it began.
def played():
    producer = mlt.Producer(profile, path)
    consumer = mlt.Consumer(profile, "avformat", out + "/sound.f32")
    for key, value in {"vn": 1, "f": "f32le", "acodec": "pcm_f32le", "ar": report["sample_rate"],
                       "ac": report["channels"], "real_time": -1, "terminate_on_pause": 1}.items():
        consumer.set(key, str(value))
    consumer.connect(producer)
    threads = lambda: set(os.listdir("/proc/self/task"))
    before = threads()
    consumer.start()
    while True:
        # Its threads first: a consumer that ends well says so before its thread goes.
        own = threads() - before
        if consumer.is_stopped():
            return True
        if not own:
            consumer.stop()
            return False
        time.sleep(0.01)


began = time.monotonic()
for start in range(1, 21):
    if played():
        break
    print(f"MLT: the consumer's thread ended before it began, start {start}", file=sys.stderr)
else:
    sys.exit("MLT: the consumer's thread ended before it began, at each of 20 starts")
print(f"MLT: the consumer stopped after {time.monotonic() - began:.1f} s", file=sys.stderr)
json.dump(report, open(out + "/report.json", "w"))
"""

GES = r"""
import faulthandler, json, os, sys, traceback
from pathlib import Path
import gi
# A pipeline left running would keep the process from ending after an error.
sys.excepthook = lambda *error: (traceback.print_exception(*error), os._exit(1))
faulthandler.dump_traceback_later(60, repeat=True)
for name in ("Gst", "GES", "GstPbutils"):
    gi.require_version(name, "1.0")
from gi.repository import GES, GLib, GObject, Gst, GstPbutils
Gst.init(None)
GES.init()
path, out, picked, wanted = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3].split(",")], sys.argv[4]
uri = Gst.filename_to_uri(str(Path(path).resolve()))


def unreadable(missing, otherwise):
    # What Pitivi tells: the decoders found missing, else `otherwise`.
    kinds = [part for part, kind in (("the picture", "|video/"), ("the sound", "|audio/"))
             if any(kind in m for m in missing)]
    why = f"no decoder for {' nor '.join(kinds)}" if kinds else otherwise
    json.dump({"opens": False, "why": why}, open(out + "/report.json", "w"))
    sys.exit()


try:
    asset = GES.UriClipAsset.request_sync(uri)
except GLib.Error as error:
    # The discoverer's own answer, which the error leaves out.
    found, loop = {}, GLib.MainLoop()
    discoverer = GstPbutils.Discoverer.new(30 * Gst.SECOND)
    discoverer.connect("discovered", lambda _, info, failure: found.update(info=info))
    discoverer.connect("finished", lambda _: loop.quit())
    discoverer.start()
    discoverer.discover_uri_async(uri)
    loop.run()
    unreadable(found["info"].get_missing_elements_installer_details() if "info" in found else [], error.message)
info = asset.get_info()
# A stream that no decoder takes is left out of the asset.
if not info.get_video_streams() or not info.get_audio_streams():
    unreadable(info.get_missing_elements_installer_details(), "no picture or no sound")
video, = info.get_video_streams()
sound, = info.get_audio_streams()
num, den = video.get_framerate_num(), video.get_framerate_denom()
report = {"opens": True, "width": video.get_width(), "height": video.get_height(), "rate": [num, den],
          "frames": round(asset.get_duration() * num / (den * Gst.SECOND)),
          "channels": sound.get_channels(), "sample_rate": sound.get_sample_rate()}

# Pitivi's own decision, from its own code: edited directly, or through a proxy it makes first.
pitivi = sorted(Path("/usr/lib").glob("*/pitivi/python"))
if pitivi:
    sys.path.insert(0, str(pitivi[0]))
    # Pitivi's own start sets these versions before importing its code.
    for name, version in (("Gtk", "3.0"), ("Gdk", "3.0"), ("GstTranscoder", "1.0")):
        gi.require_version(name, version)
    from pitivi.utils.loggable import Loggable
    from pitivi.utils.proxy import ProxyManager
    manager = ProxyManager.__new__(ProxyManager)
    GObject.Object.__init__(manager)
    Loggable.__init__(manager)
    report["pitivi"] = "directly" if manager.is_asset_format_well_supported(asset) else "proxy"

# As a Pitivi project takes its first clip's size, rate and sound.
timeline = GES.Timeline.new_audio_video()
for track in timeline.get_tracks():
    if track.props.track_type == GES.TrackType.VIDEO:
        track.set_restriction_caps(Gst.Caps.from_string(
            f"video/x-raw,width={report['width']},height={report['height']},framerate={num}/{den}"))
    else:
        track.set_restriction_caps(Gst.Caps.from_string(
            f"audio/x-raw,rate={report['sample_rate']},channels={report['channels']}"))
timeline.append_layer().add_asset(asset, 0, 0, asset.get_duration(), GES.TrackType.UNKNOWN)
timeline.commit_sync()


def settled(pipeline):
    message = pipeline.get_bus().timed_pop_filtered(30 * Gst.SECOND, Gst.MessageType.ASYNC_DONE | Gst.MessageType.ERROR)
    if message is None or message.type == Gst.MessageType.ERROR:
        raise SystemExit(f"GES: {message.parse_error()[0].message if message else 'no answer'}")


# A preview, as Pitivi's viewer plays the timeline; nothing waits for a clock.
pipeline = GES.Pipeline()
pipeline.set_timeline(timeline)
pictures = Gst.ElementFactory.make("fakesink")
sink = Gst.ElementFactory.make("appsink")
sink.set_property("caps", Gst.Caps.from_string("audio/x-raw,format=F32LE,layout=interleaved"))
for element in pictures, sink:
    element.set_property("sync", False)
pipeline.preview_set_video_sink(pictures)
pipeline.preview_set_audio_sink(sink)
pipeline.set_state(Gst.State.PAUSED)
settled(pipeline)
for n in picked:
    pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, n * den * Gst.SECOND // num)
    settled(pipeline)
    sample = pipeline.get_thumbnail(Gst.Caps.from_string("video/x-raw,format=RGB"))
    buffer = sample.get_buffer()
    width = report["width"]
    data = buffer.extract_dup(0, buffer.get_size())
    row = len(data) // report["height"]
    open(f"{out}/{n}.rgb", "wb").write(b"".join(data[y * row:y * row + 3 * width] for y in range(report["height"])))

pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, 0)
settled(pipeline)
pipeline.set_state(Gst.State.PLAYING)
with open(out + "/sound.f32", "wb") as sound_file:
    while wanted == "sound":
        sample = sink.emit("pull-sample")
        if sample is None:
            break
        buffer = sample.get_buffer()
        sound_file.write(buffer.extract_dup(0, buffer.get_size()))
pipeline.set_state(Gst.State.NULL)
json.dump(report, open(out + "/report.json", "w"))
"""

BLENDER = r"""
import json, sys
import bpy
path, out, picked, wanted = sys.argv[sys.argv.index("--") + 1:]
picked = [int(n) for n in picked.split(",")]
scene = bpy.context.scene
editor = scene.sequence_editor_create()
movie = editor.sequences.new_movie("picture", path, 1, 1)
if movie.frame_final_duration <= 1 and movie.elements[0].orig_width == 0:
    json.dump({"opens": False, "why": "no picture"}, open(out + "/report.json", "w"))
    sys.exit()
# As adding a movie in the sequencer sets the scene's rate to the movie's.
scene.render.fps, scene.render.fps_base = round(movie.fps), round(movie.fps) / movie.fps
sound = editor.sequences.new_sound("sound", path, 2, 1)
channels = {"MONO": 1, "STEREO": 2, "STEREO_LFE": 3, "SURROUND4": 4, "SURROUND5": 5, "SURROUND51": 6}
report = {"opens": True, "width": movie.elements[0].orig_width, "height": movie.elements[0].orig_height,
          "rate": [movie.fps, 1], "frames": movie.frame_final_duration,
          "channels": channels[sound.sound.channels], "sample_rate": sound.sound.samplerate}
render = scene.render
render.resolution_x, render.resolution_y, render.resolution_percentage = report["width"], report["height"], 100
render.image_settings.file_format, render.image_settings.color_mode = "PNG", "RGB"
# Blender's default view (Filmic, AgX) would grade the picture; "Standard" shows it as it is.
scene.view_settings.view_transform = "Standard"
for n in picked:
    scene.frame_set(n + 1)
    render.filepath = f"{out}/{n}.png"
    bpy.ops.render.render(write_still=True)
scene.frame_start, scene.frame_end = 1, sound.frame_final_end - 1
render.ffmpeg.audio_mixrate = report["sample_rate"]
if wanted == "sound":
    bpy.ops.sound.mixdown(filepath=out + "/sound.wav", container="WAV", codec="PCM", format="F32")
json.dump(report, open(out + "/report.json", "w"))
"""

OPENSHOT = r"""
import ctypes, json, sys
import numpy
import openshot
# libopenshot decodes with one FFmpeg thread a processor, up to its FF_THREADS
# setting, and 0.2.7 seeks in a .mkv file of uneven timing by that number: an
# even one (2, 4, 8) fetches frames out of place, an odd one does not. Held at
# 2, the fewest it takes, every machine reads as most do.
openshot.Settings.Instance().FF_THREADS = 2
path, out, picked, wanted = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3].split(",")], sys.argv[4]
try:
    reader = openshot.FFmpegReader(path)
    reader.Open()
except Exception as error:
    json.dump({"opens": False, "why": str(error) or type(error).__name__}, open(out + "/report.json", "w"))
    sys.exit()
info = reader.info
report = {"opens": info.has_video, "width": info.width, "height": info.height, "rate": [info.fps.num, info.fps.den],
          "frames": info.video_length, "channels": info.channels if info.has_audio else 0,
          "sample_rate": info.sample_rate if info.has_audio else 0}
# libopenshot numbers frames from 1.
for n in picked:
    reader.GetFrame(n + 1).Save(f"{out}/{n}.png", 1.0)
reader.Close()
# `info` is the closed reader's: only `report` outlives it.
reader = openshot.FFmpegReader(path)
reader.Open()
with open(out + "/sound.f32", "wb") as sound:
    for number in range(1, report["frames"] + 1 if wanted == "sound" else 1):
        frame = reader.GetFrame(number)
        count = frame.GetAudioSamplesCount()
        channels = [numpy.ctypeslib.as_array(ctypes.cast(int(frame.GetAudioSamples(c)), ctypes.POINTER(ctypes.c_float)),
                                             (count,)) for c in range(frame.GetAudioChannelsCount())]
        sound.write(numpy.stack(channels, axis=1).astype("<f4").tobytes())
json.dump(report, open(out + "/report.json", "w"))
"""


@dataclass
class Engine:
    """One editor's engine: the Debian package that brings it, how its script
    runs, and how far its frames may differ from FFmpeg's (in levels of 255),
    and why."""

    editors: str
    package: str
    script: str
    run: tuple
    tolerance: int
    why: str
    # The flags of FFmpeg's scaler that turn the file into RGB as the engine does.
    flags: str = "bicubic"

    def command(self, script, path, out, picked, sound):
        words = [str(path), str(out), ",".join(map(str, picked)), "sound" if sound else "no sound"]
        if self.run[0] == "blender":
            return [*self.run, "--python", str(script), "--", *words]
        return [*self.run, str(script), *words]


ENGINES = {
    "MLT": Engine(
        "Kdenlive, Flowblade",
        "python3-mlt",
        MLT,
        ("/usr/bin/python3",),
        # MLT converts to RGB through a YUV 4:2:2 picture of its own, rounding each step.
        tolerance=3,
        why="MLT's own rounding on its way to RGB",
    ),
    "GES": Engine(
        "Pitivi",
        "gstreamer1.0-libav",
        GES,
        ("/usr/bin/python3",),
        # GStreamer's videoconvert spreads the colour to every pixel linearly,
        # as FFmpeg's scaler does with these flags, and rounds its own way.
        tolerance=3,
        why="videoconvert's own rounding",
        flags="bilinear+accurate_rnd+full_chroma_int",
    ),
    "Blender": Engine(
        "Blender's video sequencer",
        "blender",
        BLENDER,
        ("blender", "-b", "--factory-startup", "-noaudio"),
        # Blender converts with FFmpeg's own scaler, as FFmpeg does here.
        tolerance=0,
        why="none: FFmpeg's own scaler",
    ),
    "libopenshot": Engine(
        "OpenShot",
        "python3-openshot",
        OPENSHOT,
        ("/usr/bin/python3",),
        # libopenshot converts with FFmpeg's own scaler.
        tolerance=0,
        why="none: FFmpeg's own scaler",
    ),
}


def engine_there(name, said=None):
    """Skips where the release ships no such engine (and the README's cell
    `said` says so); an engine shipped but not installed fails, as
    scripts/install-deps should have brought it."""
    engine = ENGINES[name]
    if not setups.shipped(engine.package)():
        said_so = said is None or said.startswith("none: ")
        assert said_so, f"{COLUMN} ships no {engine.package}, but the README says {said!r}"
        pytest.skip(f"{COLUMN} ships no {engine.package}: no {engine.editors} to try")
    installed = subprocess.run(["dpkg-query", "-W", "-f=${Status}", engine.package], capture_output=True, text=True)
    assert installed.stdout == "install ok installed", f"{engine.package} is not installed: run scripts/install-deps"
    return engine


SCRIPT_WITHIN_S = 300


def read_with(name, path, folder, picked=PICKED, sound=True):
    """What engine `name` reads of `path`: its report, each picked frame as an
    array (height, width, 3) and its sound as an array (samples, channels)."""
    engine = ENGINES[name]
    folder.mkdir()
    script = folder / "read.py"
    script.write_text(engine.script)
    command = engine.command(script, path, folder, picked, sound)
    # A bound, not a wait: a script that never ends fails with what it said.
    # On two cores beside six x264 encoders, MLT's script ended in 1 to 4 s.
    try:
        ran = subprocess.run(command, capture_output=True, text=True, timeout=SCRIPT_WITHIN_S)
    except subprocess.TimeoutExpired as expired:
        said = (expired.stderr or b"").decode(errors="replace")[-3000:]
        pytest.fail(f"{name} read {path.name} for {SCRIPT_WITHIN_S} s without an end:\n{said}")
    found = folder / "report.json"
    assert found.exists(), f"{name} wrote no report (status {ran.returncode}):\n{ran.stderr[-3000:]}"
    report = json.loads(found.read_text())
    if not report["opens"]:
        return report, {}, None
    width, height = report["width"], report["height"]
    frames = {}
    for n in picked:
        raw = folder / f"{n}.rgb"
        data = raw.read_bytes() if raw.exists() else decoded(folder / f"{n}.png", "-pix_fmt", "rgb24")
        frames[n] = numpy.frombuffer(data, numpy.uint8).reshape(height, width, 3).astype(int)
    if not sound:
        return report, frames, None
    raw = folder / "sound.f32"
    data = raw.read_bytes() if raw.exists() else decoded(folder / "sound.wav", "-f", "f32le")
    assert data, f"{name} decoded no sound (status {ran.returncode}):\n{ran.stderr[-3000:]}"
    sound = numpy.frombuffer(data, "<f4").reshape(-1, report["channels"]) if report["channels"] else None
    return report, frames, sound


def decoded(path, *output):
    """FFmpeg's own decoding of `path`, as raw bytes in the format of `output`."""
    return subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), *output, "-f", "rawvideo" if "-pix_fmt" in output
         else "f32le", "-"], capture_output=True, check=True,
    ).stdout  # fmt: skip


# How an engine may turn the file's YUV into RGB: the colour matrix, the
# range it takes the levels in, and the README's words for it.
READINGS = (
    ("bt709", "tv", None),
    ("bt601", "tv", "SD colours"),
    ("bt709", "pc", "pale colours"),
)


def reference_frames(path, matrix, levels, flags, rate=None):
    """Every frame of `path` as FFmpeg decodes it (at `rate`, "num/den", if
    given: the frame it shows nearest each frame's time), in RGB by `matrix` from
    `levels` ("tv", limited; "pc", full), as an array (frames, height, width, 3)."""
    scale = f"scale=in_color_matrix={matrix}:in_range={levels}:out_range=pc:flags={flags}"
    data = decoded(path, "-vf", f"fps={rate},{scale}" if rate else scale, "-pix_fmt", "rgb24")
    return numpy.frombuffer(data, numpy.uint8).reshape(-1, SIZE[1], SIZE[0], 3).astype(int)


def reference_sound(path):
    return numpy.frombuffer(decoded(path, "-map", "0:a:0"), "<f4").reshape(-1, 2)


def converted(launch, tmp_path, source, container):
    output = tmp_path / f"for the editor.{container}"
    window = launch()
    assert window.convert(str(source), str(output)) == SUCCESS
    return output


def measured(name, path, tmp_path):
    """What the engine shows of the converted file `path`, as a README cell:
    "yes", "yes, with" its limits, or "no" with why; each check that holds
    the cell to what it says is made on the way."""
    engine = ENGINES[name]
    report, frames, sound = read_with(name, path, tmp_path / name)
    if not report["opens"]:
        return f"no: {report['why']}", report
    limits = []
    assert (report["width"], report["height"]) == SIZE, report
    assert report["rate"][0] / report["rate"][1] == pytest.approx(RATE), report
    assert (report["channels"], report["sample_rate"]) == (2, SAMPLE_RATE), report
    if report["frames"] != FRAMES:
        limits.append(f"{report['frames']} frames of {FRAMES}")

    # Each picked frame against every frame FFmpeg decodes, as the file is
    # marked (HD colours in limited range) or as an engine may take it
    # otherwise (READINGS): within the engine's tolerance of its own, and
    # farther from any other.
    middle = PICKED[len(PICKED) // 2]
    for matrix, levels, limit in READINGS:
        reference = reference_frames(path, matrix, levels, engine.flags)
        if numpy.abs(frames[middle] - reference[middle]).max() <= engine.tolerance:
            break
    else:
        pytest.fail(f"{name}: frame {middle} is FFmpeg's by none of {READINGS}")
    if limit:
        limits.append(limit)
    assert len(reference) == FRAMES
    wrong = []
    for n, frame in frames.items():
        differences = [int(numpy.abs(frame - other).max()) for other in reference]
        nearest = int(numpy.argmin([numpy.abs(frame - other).mean() for other in reference]))
        if differences[n] > engine.tolerance:
            wrong.append(f"frame {n} shows frame {nearest} (off by up to {differences[n]} levels; allowed "
                         f"{engine.tolerance}: {engine.why})")
        else:
            assert all(d > engine.tolerance for k, d in enumerate(differences) if k != n), (n, differences)
    if wrong:
        # libopenshot 0.2.7 shows an earlier frame in place of its last ones.
        at_the_end = all(int(w.split()[1]) > FRAMES * 3 // 4 for w in wrong)
        limits.append("last frames frozen" if at_the_end else "frames out of place")
        print(f"{name}: {wrong}")

    # All the sound, in step: FFmpeg's decoding of the second and third
    # frames' time found in the engine's, where it lines up exactly; then
    # each frame's time of it found there, within a frame of its place.
    expected = reference_sound(path)
    per_frame = SAMPLE_RATE // RATE
    got = numpy.asarray(sound, dtype=float)
    assert abs(len(got) - FRAMES * per_frame) <= per_frame, f"{name}: {len(got)} samples, FFmpeg {len(expected)}"
    start = found_at(got, expected[per_frame : per_frame + SAMPLE_RATE // 100], range(0, SAMPLE_RATE))
    assert start is not None, f"{name}: its sound is not FFmpeg's"
    late = start - per_frame
    if abs(late) > per_frame:
        limits.append("sound late" if late > 0 else "sound early")
        print(f"{name}: the sound {late} samples late")
    slips, lost = set(), []
    for k in range(FRAMES):
        place = k * per_frame + late
        if place + 2 * per_frame > len(got):
            break
        part = expected[k * per_frame : (k + 1) * per_frame]
        at = found_at(got, part, range(max(0, place - per_frame), place + per_frame))
        if at is None:
            lost.append(k)
        else:
            slips.add(at - place)
    if slips - {0} or lost:
        limits.append("sound jumping")
        print(f"{name}: the sound moved by {sorted(slips)} samples, lost at frames {lost}")
    if "pitivi" in report and report["pitivi"] == "proxy":
        limits.append("through a proxy")
    return ("yes, with " + ", ".join(limits)) if limits else "yes", report


def found_at(got, part, offsets):
    """The offset among `offsets` where `part` of FFmpeg's sound lies in the
    engine's `got`, or None. ALAC is lossless and each engine hands its
    samples on as floats: only the floats' last bits may differ."""
    offsets = numpy.asarray([o for o in offsets if o + len(part) <= len(got)], dtype=int)
    # Only where the first sample agrees.
    for offset in offsets[numpy.abs(got[offsets] - part[0]).max(axis=1) < 1e-4] if len(offsets) else []:
        if numpy.abs(got[offset : offset + len(part)] - part).max() < 1e-4:
            return int(offset)
    return None


CONTAINERS = ("mov", "mkv")
CASES = [(name, container) for name in ENGINES for container in CONTAINERS]


def readme_table():
    """The README's table: {(engine row, container): {release column: cell}}."""
    text = README.read_text()
    assert SECTION in text, f"the README has no section {SECTION!r}"
    section = text.split(SECTION + "\n")[1].split("\n## ")[0]
    rows = [line.strip("|").split(" | ") for line in section.splitlines() if line.startswith("| ")]
    header, body = [c.strip() for c in rows[0]], rows[1:]
    table = {}
    for cells in body:
        cells = [c.strip() for c in cells]
        engine = re.search(r"\((\w+)\)", cells[0])
        # One row may stand for both containers where they read alike: ".mov, .mkv".
        for container in cells[1].split(", "):
            table[(engine.group(1) if engine else cells[0], container.lstrip("."))] = dict(zip(header[2:], cells[2:]))
    return table


def test_the_readme_table_has_a_row_for_each_case_and_no_other():
    table = readme_table()
    assert sorted(set(table) - set(CASES)) == [], "README rows that no case shows"
    assert sorted(set(CASES) - set(table)) == [], "cases with no row in the README"
    assert all(COLUMN in cells for cells in table.values()), f"the README's table has no column {COLUMN!r}"


def row_of(name, container):
    engine = ENGINES[name]
    return f"| {engine.editors} ({name}) | .{container} |"


@pytest.mark.parametrize("name, container", CASES, ids=[f"{n} .{c}" for n, c in CASES])
def test_the_editor_reads_the_converted_file_as_the_readme_says(launch, tmp_path, name, container):
    said = readme_table()[(name, container)][COLUMN]
    engine_there(name, said)
    output = converted(launch, tmp_path, source_clip(tmp_path), container)
    streams = probe(output)
    assert [s["codec_name"] for s in streams] == ["dnxhd", "alac"]
    try:
        cell, report = measured(name, output, tmp_path)
    except AssertionError as failure:
        pytest.fail(f"{name} reading the .{container} file on {COLUMN}: {failure}")
    assert cell == said, f"on {COLUMN}, the README's cell of {row_of(name, container)} no longer holds: {report}"


@pytest.mark.parametrize("name", ENGINES)
def test_a_file_the_engine_cannot_read_is_reported_unreadable(tmp_path, name):
    """The positive control: the same checks on a cut MP4 file, whose index is lost."""
    engine_there(name)
    report, _, _ = read_with(name, cut_mp4(tmp_path), tmp_path / name)
    assert not report["opens"], f"{name} read a cut MP4 file with no index: {report}"


# The README's hard cases ("What the converted file keeps"), each clip made
# as its case there makes it, with the two sweeps added: what each engine
# makes of the converted file, as measured on each release.
def with_sound(make_clip):
    def made(folder):
        clip = make_clip(folder)
        return make(folder / f"{clip.stem} with sound.mp4", "-i", clip, *lavfi(SWEEPS), "-map", "0:v", "-map", "1:a",
                    "-c:v", "copy", "-c:a", "aac", "-shortest")  # fmt: skip

    return made


HARD_CLIPS = {
    "changing rate": with_sound(KEEPS["changing rate"].clips[CLIP]),
    "uneven timing": with_sound(uneven),
    "timecode": with_sound(KEEPS["timecode"].clips[CLIP]),
}
# Frames of the first third of a second, which each of these clips has at any
# rate the engines take, before the end that libopenshot 0.2.7 loses: as many
# frames as it gives FFmpeg threads (see its script).
HARD_PICKED = (0, 2, 4, 6, 8)
# {(engine, clip, container): {release: what the engine shows}}: its length in
# frames at its rate, whether the frames fetched are those FFmpeg shows at
# their times, and the timecode where the engine hands it on.
HARD = {
    ("MLT", "changing rate", "mkv"): {
        "Debian 12": "59 frames at 30 fps, in place",
        "Debian 13": "59 frames at 30 fps, in place",
        "Debian testing": "59 frames at 30 fps, in place",
    },
    ("MLT", "changing rate", "mov"): {
        "Debian 12": "59 frames at 30 fps, in place",
        "Debian 13": "59 frames at 30 fps, in place",
        "Debian testing": "59 frames at 30 fps, in place",
    },
    ("MLT", "uneven timing", "mkv"): {
        "Debian 12": "58 frames at 60 fps, in place: frames [0, 4, 8] of [0, 2, 4, 6, 8]",
        "Debian 13": "58 frames at 60 fps, in place: frames [0, 4, 8] of [0, 2, 4, 6, 8]",
        "Debian testing": "58 frames at 60 fps, in place: frames [0, 4, 8] of [0, 2, 4, 6, 8]",
    },
    ("MLT", "uneven timing", "mov"): {
        "Debian 12": "58 frames at 60 fps, in place",
        "Debian 13": "58 frames at 60 fps, in place: frames [0, 4, 8] of [0, 2, 4, 6, 8]",
        "Debian testing": "58 frames at 60 fps, in place: frames [0, 4, 8] of [0, 2, 4, 6, 8]",
    },
    ("MLT", "timecode", "mov"): {
        "Debian 12": "25 frames at 25 fps, in place, timecode 01:02:03:04",
        "Debian 13": "25 frames at 25 fps, in place, timecode 01:02:03:04",
        "Debian testing": "25 frames at 25 fps, in place, timecode 01:02:03:04",
    },
    ("GES", "changing rate", "mkv"): {
        "Debian 12": "no: no decoder for the picture nor the sound",
        "Debian 13": "no: no decoder for the picture nor the sound",
        "Debian testing": "no: no decoder for the picture nor the sound",
    },
    ("GES", "changing rate", "mov"): {
        "Debian 12": "no: no decoder for the picture",
        "Debian 13": "45 frames at 22.75 fps, in place: frames [0, 4] of [0, 2, 4, 6, 8]",
        "Debian testing": "45 frames at 22.75 fps, in place: frames [0, 4] of [0, 2, 4, 6, 8]",
    },
    ("GES", "uneven timing", "mkv"): {
        "Debian 12": "no: no decoder for the picture nor the sound",
        "Debian 13": "no: no decoder for the picture nor the sound",
        "Debian testing": "no: no decoder for the picture nor the sound",
    },
    ("GES", "uneven timing", "mov"): {
        "Debian 12": "no: no decoder for the picture",
        "Debian 13": "29 frames at 30.5 fps, in place: frames [0] of [0, 2, 4, 6, 8]",
        "Debian testing": "29 frames at 30.5 fps, in place: frames [0] of [0, 2, 4, 6, 8]",
    },
    ("GES", "timecode", "mov"): {
        "Debian 12": "no: no decoder for the picture",
        "Debian 13": "25 frames at 25 fps, in place",
        "Debian testing": "25 frames at 25 fps, in place",
    },
    ("Blender", "changing rate", "mkv"): {
        "Debian 12": "59 frames at 30 fps, in place",
        "Debian 13": "59 frames at 30 fps, in place",
    },
    ("Blender", "changing rate", "mov"): {
        "Debian 12": "59 frames at 30 fps, in place",
        "Debian 13": "59 frames at 30 fps, in place",
    },
    ("Blender", "uneven timing", "mkv"): {
        "Debian 12": "58 frames at 60 fps, in place",
        "Debian 13": "58 frames at 60 fps, in place",
    },
    ("Blender", "uneven timing", "mov"): {
        "Debian 12": "58 frames at 60 fps, in place",
        "Debian 13": "58 frames at 60 fps, in place",
    },
    ("Blender", "timecode", "mov"): {
        "Debian 12": "25 frames at 25 fps, in place",
        "Debian 13": "25 frames at 25 fps, in place",
    },
    ("libopenshot", "changing rate", "mkv"): {
        "Debian 12": "59 frames at 30 fps, in place",
        "Debian 13": "59 frames at 30 fps, in place",
        "Debian testing": "59 frames at 30 fps, in place",
    },
    ("libopenshot", "changing rate", "mov"): {
        "Debian 12": "59 frames at 30 fps, in place",
        "Debian 13": "45 frames at 30 fps, in place",
        "Debian testing": "59 frames at 30 fps, in place",
    },
    ("libopenshot", "uneven timing", "mkv"): {
        "Debian 12": "58 frames at 60 fps, in place: frames [0, 4, 8] of [0, 2, 4, 6, 8]",
        "Debian 13": "58 frames at 60 fps, in place",
        "Debian testing": "58 frames at 60 fps, in place",
    },
    ("libopenshot", "uneven timing", "mov"): {
        "Debian 12": "58 frames at 60 fps, in place",
        "Debian 13": "30 frames at 60 fps, in place",
        "Debian testing": "58 frames at 60 fps, in place",
    },
    ("libopenshot", "timecode", "mov"): {
        "Debian 12": "25 frames at 25 fps, in place",
        "Debian 13": "25 frames at 25 fps, in place",
        "Debian testing": "25 frames at 25 fps, in place",
    },
}
HARD_CASES = [(name, clip, container) for name in ENGINES for clip in HARD_CLIPS for container in CONTAINERS
              if (clip, container) != ("timecode", "mkv")]  # fmt: skip


def hard_reading(name, path, tmp_path):
    engine = ENGINES[name]
    report, frames, _ = read_with(name, path, tmp_path / name, HARD_PICKED, sound=False)
    if not report["opens"]:
        return f"no: {report['why']}"
    num, den = report["rate"]
    shown = f"{report['frames']} frames at {num / den:.4g} fps"
    # What FFmpeg shows at each frame's time, at the engine's rate.
    matches = []
    for matrix, levels, _ in READINGS:
        reference = reference_frames(path, matrix, levels, engine.flags, f"{num}/{den}")
        matches = [n for n, frame in frames.items()
                   if n < len(reference) and numpy.abs(frame - reference[n]).max() <= engine.tolerance]
        if matches:
            break
    shown += ", in place" if len(matches) == len(frames) else f", in place: frames {matches} of {list(frames)}"
    if report.get("timecode"):
        shown += f", timecode {report['timecode']}"
    return shown


@pytest.mark.parametrize("name, clip, container", HARD_CASES, ids=[f"{n} {k} .{c}" for n, k, c in HARD_CASES])
def test_the_editor_reads_the_hard_cases_as_measured(launch, tmp_path, name, clip, container):
    engine_there(name)
    output = converted(launch, tmp_path, HARD_CLIPS[clip](tmp_path), container)
    shown = hard_reading(name, output, tmp_path)
    print(f"HARD {(name, clip, container)!r}: {{{COLUMN!r}: {shown!r}}}")
    assert shown == HARD.get((name, clip, container), {}).get(COLUMN), f"on {COLUMN}, {name} shows: {shown}"

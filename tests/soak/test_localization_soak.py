"""Localization at 100 Hz with a recording, under concurrent observers and
readers, and a recorder whose output stalls until its queue overflows (drained
again while the service runs, or only when it is destroyed).

The child process counts the service's ticks exactly (see localization_child.py),
so the recording can be held against them."""

import json
import math
import pathlib
import re

import pytest

CHILD = pathlib.Path(__file__).with_name("localization_child.py")
SOAK_S = 20.0
TICK_HZ, RECORD_HZ, OBSERVE_HZ = 100, 20, 50
STRIDE = TICK_HZ // RECORD_HZ
PARTICLES = 128
TAG_BASE_CM, TAG_STEP_CM = 1.0, 1e-6
OVERFLOW = re.compile(r"^\[localization::Recorder\] queue overflow: dropped (\d+) frame\(s\)$", re.MULTILINE)


def run_child(spawn_python, *args, timeout):
    process = spawn_python(CHILD, *args)
    stdout, stderr = process.communicate(timeout=timeout)
    assert process.returncode == 0, stderr
    assert "Traceback" not in stderr, stderr
    return json.loads(stdout.splitlines()[-1]), stderr


def parse_recording(path):
    """Every line of the file on its own through json.loads: header, then frames."""
    text = path.read_text()
    assert text.endswith("\n"), "the recording ends inside a line"
    records = [json.loads(line) for line in text.splitlines()]
    header, frames = records[0], records[1:]
    assert header["kind"] == "header"
    assert all(frame["kind"] == "frame" for frame in frames)
    return header, frames


def reported_drops(stderr):
    return sum(int(count) for count in OVERFLOW.findall(stderr))


def test_localization_soak_with_observer_and_reader_threads(spawn_python, tmp_path):
    quiet_path, path = tmp_path / "quiet.jsonl", tmp_path / "soak.jsonl"
    summary, stderr = run_child(spawn_python, "soak", quiet_path, path, SOAK_S, timeout=SOAK_S + 60)

    # Without observations nothing forces a frame: exactly every fifth tick is recorded.
    header, frames = parse_recording(quiet_path)
    assert (header["tick_hz"], header["record_hz"], header["notes"]) == (TICK_HZ, RECORD_HZ, "quiet")
    assert len(frames) == math.ceil(summary["quiet_ticks"] / STRIDE), summary
    assert not any(frame["observations"] or frame["resampled"] for frame in frames)

    header, frames = parse_recording(path)
    ticks, observations, elapsed = summary["ticks"], summary["observations"], summary["elapsed_s"]

    assert summary["failures"] == []
    assert (header["tick_hz"], header["record_hz"], header["notes"]) == (TICK_HZ, RECORD_HZ, "soak")
    # The rates held (a loaded machine may fall behind, never ahead).
    assert 0.5 * TICK_HZ * elapsed <= ticks <= TICK_HZ * (elapsed + 1.0)
    assert 0.5 * OBSERVE_HZ * elapsed <= observations <= OBSERVE_HZ * elapsed + 5
    assert summary["pose_reads"] > observations

    dropped = reported_drops(stderr)
    assert dropped == 0, stderr
    # Frames of the stride (every fifth tick) plus forced ones (an observation or a
    # resampling since the previous frame). A frame without either can only be a
    # stride frame; a forced frame may also fall on the stride.
    forced = [frame for frame in frames if frame["observations"] or frame["resampled"]]
    stride_frames = math.ceil(ticks / STRIDE)
    assert len(frames) - len(forced) <= stride_frames <= len(frames)
    assert len(forced) >= observations // 2

    # Every sighting reached the file exactly once, in order, with its observation.
    sightings = [sighting for frame in frames for sighting in frame["observations"]]
    tags = [round((sighting["sigma_cm"] - TAG_BASE_CM) / TAG_STEP_CM) for sighting in sightings]
    assert tags == list(range(observations))
    for sighting in sightings:
        assert sighting["surface_kind"] == "line"
        assert sighting["sensor_offset_cm"] == [10.0, 0.0]
        assert sighting["pose_sigma"] == pytest.approx([0.03, 0.03, 0.05])
        assert len(sighting["pose"]) == 3

    times = [frame["t_ns"] for frame in frames]
    assert times == sorted(times)
    for frame in frames:
        assert len(frame["particles"]) == PARTICLES
        assert all(len(particle) == 4 for particle in frame["particles"])
        assert all(math.isfinite(value) for value in frame["pose"] + frame["sigma"])

    print(f"localization soak: {ticks} ticks in {elapsed:.1f} s, {observations} observations, "
          f"{summary['pose_reads']} get_pose reads, {len(frames)} frames ({len(forced)} forced)")
    # The observations kept the estimate on the true pose despite the odometry drift.
    estimate, truth = summary["estimate"], summary["truth"]
    assert math.dist(estimate[:2], truth[:2]) < 0.15, summary


@pytest.mark.parametrize("drain_when", ["running", "shutdown"])
def test_stalled_recording_reports_every_dropped_frame(spawn_python, tmp_path, drain_when):
    path = tmp_path / "overflow.jsonl"
    summary, stderr = run_child(spawn_python, "overflow", path, tmp_path / "recording.fifo", drain_when, timeout=120)
    header, frames = parse_recording(path)

    assert (header["tick_hz"], header["record_hz"], header["particle_count"]) == (1000, 1000, 16)
    assert all(len(frame["particles"]) == 16 for frame in frames)
    dropped = reported_drops(stderr)
    assert dropped > 0, stderr
    print(f"recording stalled until {drain_when}: {summary['ticks']} ticks, {len(frames)} frames written, {dropped} reported dropped")
    # Stride 1: every tick queued a frame, and each was either written or reported.
    assert len(frames) + dropped == summary["ticks"], (len(frames), dropped, summary)

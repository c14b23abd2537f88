import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[3] / "examples" / "robot_demo.py"
STEP = re.compile(r"s\s+(\w+)\s+x=\s*([-\d.]+)cm y=\s*([-\d.]+)cm heading=\s*([-\d.]+)deg")


def test_robot_demo_drives_to_the_line_and_turns():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    steps = {m[1]: tuple(map(float, m.groups()[1:])) for m in STEP.finditer(result.stdout)}
    assert list(steps) == ["start", "line", "turned", "stopped"]
    # The sensor sits 10 cm ahead of the centre and the line lies at 120 cm.
    assert 105.0 < steps["line"][0] < 112.0
    assert 85.0 < steps["turned"][2] < 100.0


MECANUM_STEP = re.compile(r"^  (\w+)\s+x=\s*([-\d.]+)cm y=\s*([-\d.]+)cm heading=\s*([-\d.]+)deg$", re.MULTILINE)


def test_robot_demo_drives_the_mecanum_pattern_through_drive():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    steps = {m[1]: tuple(map(float, m.groups()[1:])) for m in MECANUM_STEP.finditer(result.stdout)}
    assert list(steps) == ["start", "forward", "strafe", "turn"]
    # 0.2 m/s for 2 s forward, 0.15 m/s for 2 s to the left, 1 rad/s for a quarter turn.
    x0, y0, _ = steps["start"]
    assert steps["forward"][0] - x0 == pytest.approx(40.0, abs=2.0)
    assert steps["strafe"][1] - steps["forward"][1] == pytest.approx(30.0, abs=2.0)
    assert steps["turn"][2] == pytest.approx(90.0, abs=5.0)
    assert "mecanum robot ended at" in result.stdout


ESTIMATE = re.compile(
    r"^    localization estimate x=\s*([-\d.]+)cm y=\s*([-\d.]+)cm heading=\s*([-\d.]+)deg$", re.MULTILINE
)


def test_robot_demo_localizes_the_mecanum_robot_and_records_it(tmp_path):
    recording = tmp_path / "demo.jsonl"
    environment = dict(os.environ, LIBTVO_RECORDING_PATH=str(recording))
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60, env=environment)
    assert result.returncode == 0, result.stderr
    truths = [tuple(map(float, m.groups()[1:])) for m in MECANUM_STEP.finditer(result.stdout)][1:]
    estimates = [tuple(map(float, m.groups())) for m in ESTIMATE.finditer(result.stdout)]
    assert len(estimates) == len(truths) == 3
    for (x, y, heading), (ex, ey, eheading) in zip(truths, estimates):
        assert (ex, ey) == pytest.approx((x, y), abs=3.0)
        assert eheading == pytest.approx(heading, abs=5.0)
    lines = [json.loads(line) for line in recording.read_text().splitlines()]
    assert lines[0]["kind"] == "header" and lines[0]["robot"]["drive"] == "mecanum"
    assert len(lines) > 1 and all(line["kind"] == "frame" for line in lines[1:])
    assert f"localization recording: {len(lines) - 1} frames in {recording}" in result.stdout

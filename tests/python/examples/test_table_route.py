import json
import pathlib
import re
import subprocess
import sys

import pytest

PROGRAM = pathlib.Path(__file__).resolve().parents[3] / "examples" / "table_route.py"
ROW = re.compile(r"^(\w[\w ]*?)\s+\|" + r"\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+\|" * 3 + r"\s+([-\d.]+)\s+([-\d.]+)$",
                 re.MULTILINE)


# A localization that ticks four times slower stands for a machine so loaded that
# the service's thread falls behind the control loop: the loop waits for it.
@pytest.mark.parametrize("tick_ms", ["10", "40"], ids=["localization on time", "localization falling behind"])
def test_table_route_runs_the_whole_robot_program(tmp_path, tick_ms):
    recording = tmp_path / "route.jsonl"
    picture = tmp_path / "route.png"
    result = subprocess.run(
        [sys.executable, str(PROGRAM), "--speedup", "8", "--tick-ms", tick_ms, "--recording", str(recording),
         "--plot", str(picture)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    rows = {m[1]: [float(v) for v in m.groups()[1:]] for m in ROW.finditer(result.stdout)}
    assert list(rows) == ["start", "east", "north", "turn around", "west", "turn back"]
    # The simulation is deterministic: the drifting odometry comes up 5 % short on
    # the forward axis, about 4 cm after 0.81 m eastwards.
    assert 3.5 < rows["east"][9] < 4.5
    # The localization ticks on its own thread, so its figures vary a little from
    # run to run; line sightings keep it close to the truth.
    assert all(r[10] < 8.0 for r in rows.values())
    assert "line sightings fed to the localization:" in result.stdout

    lines = [json.loads(line) for line in recording.read_text().splitlines()]
    assert lines[0]["kind"] == "header" and lines[0]["robot"]["drive"] == "mecanum"
    assert len(lines) > 20 and all(line["kind"] == "frame" for line in lines[1:])
    assert f"localization recording: {len(lines) - 1} frames in {recording}" in result.stdout
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

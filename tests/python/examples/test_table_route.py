import json
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

PROGRAM = pathlib.Path(__file__).resolve().parents[3] / "examples" / "table_route.py"
ROW = re.compile(r"^(\w[\w ]*?)\s+\|" + r"\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+\|" * 3 + r"\s+([-\d.]+)\s+([-\d.]+)$",
                 re.MULTILINE)
# The program's warning about a localization that does not tick.
TICK_WARNING = "warning: the localization"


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
    assert TICK_WARNING not in result.stderr

    lines = [json.loads(line) for line in recording.read_text().splitlines()]
    assert lines[0]["kind"] == "header" and lines[0]["robot"]["drive"] == "mecanum"
    assert len(lines) > 20 and all(line["kind"] == "frame" for line in lines[1:])
    assert f"localization recording: {len(lines) - 1} frames in {recording}" in result.stdout
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# The route with a localization service that is stopped right after it is built,
# so that it never ticks: the program runs through it, not as a crawl of waits.
STOPPED_SERVICE = textwrap.dedent(
    """
    import runpy, sys

    route = runpy.run_path(sys.argv[1])
    build = route["Robot"].__init__

    def build_then_stop(robot, *arguments):
        build(robot, *arguments)
        robot.localization.stop()

    route["Robot"].__init__ = build_then_stop
    sys.argv = sys.argv[1:]
    route["main"]()
    """
)


def test_table_route_warns_once_and_goes_on_when_the_localization_does_not_tick(tmp_path):
    started = time.monotonic()
    result = subprocess.run(
        [sys.executable, "-c", STOPPED_SERVICE, str(PROGRAM), "--speedup", "8", "--recording",
         str(tmp_path / "route.jsonl")],
        capture_output=True, text=True, timeout=120)
    took_s = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    [warning] = [line for line in result.stderr.splitlines() if line.startswith(TICK_WARNING)]
    assert re.fullmatch(r"warning: the localization \(tick period 10 ms\) did not tick within 5\.\d s; "
                        r"the route goes on without waiting for it", warning)
    rows = [m[1] for m in ROW.finditer(result.stdout)]
    assert rows == ["start", "east", "north", "turn around", "west", "turn back"]
    # One wait of 5 s runs out, and the route takes about 2 s at eight times speed.
    assert took_s < 30, f"the route took {took_s:.0f} s"

import pathlib
import re
import subprocess
import sys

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

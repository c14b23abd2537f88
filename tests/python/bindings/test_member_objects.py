"""No bound member runs on None or on an object whose constructor never ran.

Each module is swept in a fresh interpreter (member_sweep.py), so a member that
crashes fails its module's test instead of ending pytest.
"""

import pathlib
import pickle
import subprocess
import sys

import pytest

from member_sweep import MODULES

SWEEP = pathlib.Path(__file__).parents[1] / "member_sweep.py"


@pytest.mark.parametrize("module", MODULES)
def test_every_member_refuses_none_and_half_made_objects(module):
    result = subprocess.run([sys.executable, str(SWEEP), module], capture_output=True, text=True, timeout=120)
    last_call = result.stderr.strip().splitlines()[-2:] if result.stderr.strip() else []
    assert result.returncode == 0, f"exit {result.returncode}; last calls: {last_call}\n{result.stdout}"
    assert result.stdout == ""


def test_python_subclasses_and_enumerations_are_made_as_before():
    from tarvio import foundation, map, sim

    class TwoModules(sim.Pose2D, map.Point2D):
        def __init__(self):
            sim.Pose2D.__init__(self, 1, 2, 3)
            map.Point2D.__init__(self, 4, 5)

    class OwnNew(sim.Pose2D):
        def __new__(cls, *args):
            sim.Pose2D(9, 9)  # another object made on the way
            return super().__new__(cls)

    both = TwoModules()
    assert (both.theta, both.x_cm, sim.Pose2D.x.fget(both)) == (3.0, 4.0, 1.0)
    assert OwnNew(1, 2).y == 2.0
    with pytest.raises(TypeError):
        OwnNew.__new__(OwnNew)
    assert pickle.loads(pickle.dumps(foundation.Level.warn)) == foundation.Level.warn

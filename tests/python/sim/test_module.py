import subprocess
import sys

from tarvio import map as tmap
from tarvio import sim


def test_module_documentation():
    assert sim.__doc__ == (
        "libtvo simulation bindings — pure 2D kinematic sim with walls, line sensors, and distance sensors. "
        "See scenes/README.md for the map file format."
    )


def test_registration_order():
    # The map module's types arrive between the motor map and the world.
    names = [name for name in vars(sim) if not name.startswith("__")]
    assert names == ["Pose2D", "Vec2", "SensorMount", "RobotConfig", "DrivetrainKind", "SimMotorMap", "WorldMap",
                     "MapSegment", "FtmapParseError", "SimWorld", "mock"]


def test_map_types_are_the_map_modules_own():
    assert sim.WorldMap is tmap.WorldMap
    assert sim.MapSegment is tmap.MapSegment
    assert sim.FtmapParseError is tmap.FtmapParseError


def test_classes_and_no_exported_enum_members():
    for name in ("Pose2D", "Vec2", "SensorMount", "RobotConfig", "DrivetrainKind", "SimMotorMap", "SimWorld"):
        assert isinstance(getattr(sim, name), type)
    assert not hasattr(sim, "MECANUM")
    assert not hasattr(sim, "DIFFERENTIAL")


def test_failing_map_import_fails_the_import_with_its_cause():
    script = (
        "import sys\n"
        "sys.modules['tarvio.map'] = None\n"
        "try:\n"
        "    import tarvio.sim\n"
        "except ImportError as error:\n"
        "    print(str(error), '|', isinstance(error.__cause__, ImportError))\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "initialization failed | True"

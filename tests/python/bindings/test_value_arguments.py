"""What a binding raises for None where a value object belongs, and for bytes where text belongs.

The drive's configurations and the localization's sensor take None as the binding
layer's failed reference cast (RuntimeError); elsewhere None is a mismatched argument
(TypeError). A text field takes str only, so whatever it holds reads back.
"""

import pytest

from tarvio import drive, foundation, localization, map, sim

CAST_NONE = r"^Unable to cast None to a C\+\+ reference of type libtvo::"
AXIS = CAST_NONE + "drive::AxisVelocityControlConfig$"
MISMATCH = "incompatible function arguments"


@pytest.mark.parametrize(
    "make, attribute, value, error, match",
    [
        (drive.ChassisVelocityControlConfig, "vx", None, RuntimeError, AXIS),
        (drive.ChassisVelocityControlConfig, "vy", None, RuntimeError, AXIS),
        (drive.ChassisVelocityControlConfig, "wz", None, RuntimeError, AXIS),
        (drive.AxisVelocityControlConfig, "pid", None, RuntimeError, CAST_NONE + "foundation::PidGains$"),
        (drive.AxisVelocityControlConfig, "ff", None, RuntimeError, CAST_NONE + "foundation::Feedforward$"),
        (localization.SurfaceMeasurement, "sensor", None, RuntimeError, CAST_NONE + "map::SensorOffset$"),
        (foundation.FeedforwardController, "config", None, TypeError, MISMATCH),
        (localization.Observation, "pose", None, TypeError, MISMATCH),
        (sim.SensorMount, "name", b"\xff", TypeError, MISMATCH),
        (sim.RobotConfig, "drive_type", b"\xc3", TypeError, MISMATCH),
        (sim.RobotConfig, "drive_type", b"mecanum", TypeError, MISMATCH),
    ],
)
def test_refused_property_values(make, attribute, value, error, match):
    with pytest.raises(error, match=match):
        setattr(make(), attribute, value)


def test_surface_measurement_built_with_none_as_sensor_is_a_cast_error():
    line = localization.SurfaceKind.LINE
    with pytest.raises(RuntimeError, match=CAST_NONE + "map::SensorOffset$"):
        localization.SurfaceMeasurement(line, None)
    assert localization.SurfaceMeasurement(line, map.SensorOffset(1, 2)).sensor == (1.0, 2.0)


@pytest.mark.parametrize("make, attribute", [(sim.SensorMount, "name"), (sim.RobotConfig, "drive_type")])
@pytest.mark.parametrize("text", ["", "mecanum", "Sensör ⟂ 1", "a\0b"])
def test_text_fields_read_back_what_they_took(make, attribute, text):
    target = make()
    setattr(target, attribute, text)
    assert getattr(target, attribute) == text

"""What a binding raises for None where a value object belongs, and for bytes where text belongs.

The drive's configurations and the localization's sensor take None as the binding
layer's failed reference cast (RuntimeError); elsewhere None is a mismatched argument
(TypeError). Text that a binding keeps (a field, a file, an error message quoting it)
is taken from str only, so whatever is kept reads back.
"""

import importlib
import json

import pytest

from tarvio import drive, foundation, hal, localization, map, sim

irline = importlib.import_module("tarvio.irline")  # after hal, its base classes' module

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


@pytest.fixture
def service():
    localization_service = localization.Localization(None)
    yield localization_service
    localization_service.stop()


@pytest.mark.parametrize(
    "call",
    [
        lambda service, path: hal.IMU().set_yaw_rate_axis_mode(b"body_x"),
        lambda service, path: irline.IRSensorCalibration.calibrateSensors([], 0.0, False, b"\xff"),
        lambda service, path: service.enable_recording(path, robot_json=b"{}"),
        lambda service, path: service.enable_recording(path, sensors_json=b"[]"),
        lambda service, path: service.enable_recording(path, table_map_json=b"null"),
        lambda service, path: service.enable_recording(path, notes=b"\xff"),
        lambda service, path: localization._auto_enable_recording(service, robot_json=b"{}"),
    ],
    ids=["imu-mode", "calibration-set", "robot-json", "sensors-json", "table-map-json", "notes", "auto-robot-json"],
)
def test_kept_text_arguments_refuse_bytes(call, service, tmp_path):
    path = str(tmp_path / "recording.jsonl")
    with pytest.raises(TypeError, match=MISMATCH):
        call(service, path)
    assert not (tmp_path / "recording.jsonl").exists()


def test_kept_text_arguments_take_str(service, tmp_path):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("body_x")
    assert imu.get_yaw_rate_axis_mode() == "body_x"
    path = tmp_path / "recording.jsonl"
    assert service.enable_recording(str(path), robot_json="{}", notes="Sensör ⟂") is True
    assert service.enable_recording(str(tmp_path / "next.jsonl")) is True  # closes the first
    assert json.loads(path.read_text(encoding="utf-8").splitlines()[0])["notes"] == "Sensör ⟂"

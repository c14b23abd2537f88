import ctypes
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tarvio
from tarvio import map as tmap
from tarvio import sim
from tarvio.sim import mock

import _mock_platform_probe as probe

START = sim.Pose2D(50.0, 20.0, 0.0)


@pytest.fixture(autouse=True)
def clean_platform():
    """Each test starts with no world, the default clock and auto-tick off."""
    mock.detach()
    probe.use_default_clock()
    mock.enable_auto_tick(False)
    mock.set_auto_tick_max_step(0.05)
    for port in range(6):
        probe.set_analog_value(port, 512)
    yield
    mock.detach()
    probe.use_default_clock()
    mock.enable_auto_tick(False)


def segment(kind, x0, y0, x1, y1, width):
    seg = tmap.MapSegment()
    seg.kind = kind
    seg.start_x, seg.start_y, seg.end_x, seg.end_y, seg.width_cm = x0, y0, x1, y1, width
    return seg


def configure(start=START, world_map=None, motors=None):
    mock.configure(sim.RobotConfig(), motors or sim.SimMotorMap(), world_map or tmap.WorldMap(), start)


def drive_straight(steps=10, dt=0.05):
    mock.set_motor_command(0, 100)
    mock.set_motor_command(1, 100)
    for _ in range(steps):
        mock.tick(dt)


def pose_tuple(pose):
    return (pose.x, pose.y, pose.theta)


# ------------------------------------------------------------------ without a world


def test_without_a_world_every_read_is_neutral_and_nothing_raises():
    assert mock.has_sim() is False
    assert pose_tuple(mock.pose()) == (0.0, 0.0, 0.0)
    assert mock.yaw_rate() == 0.0
    assert mock.current_layer() == -1
    assert mock.read_odometry() == (0.0, 0.0, 0.0, 0.0)
    mock.tick(0.1)
    mock.attach_line_sensor(0, 1.0, 0.0)
    mock.attach_distance_sensor(1, 0.0, 0.0)
    mock.set_odometry_drift(0.5)
    mock.reset_origin()
    mock.set_motor_command(0, 50)
    assert mock.has_sim() is False


@pytest.mark.parametrize("port, low, high", [(0, 511, 512), (5, 511, 512), (6, 0, 0), (255, 0, 0)])
def test_read_analog_without_a_world_gives_the_stored_value(port, low, high):
    assert low <= mock.read_analog(port) <= high


def test_port_arguments_are_unsigned_bytes():
    with pytest.raises(TypeError):
        mock.read_analog(256)
    with pytest.raises(TypeError):
        mock.set_motor_command(-1, 10)
    with pytest.raises(TypeError):
        mock.attach_line_sensor(300, 1.0, 0.0)


# ------------------------------------------------------------------ attaching and poses


def test_configure_attaches_a_world_at_the_start_pose():
    configure()
    assert mock.has_sim() is True
    assert pose_tuple(mock.pose()) == (50.0, 20.0, 0.0)
    assert mock.read_odometry() == (0.0, 0.0, 0.0, 0.0)
    assert mock.current_layer() == 0
    mock.detach()
    assert mock.has_sim() is False
    assert mock.current_layer() == -1


def test_configure_accepts_a_map_made_by_the_map_module_and_copies_it():
    world_map = tmap.WorldMap()
    world_map.set_table(200.0, 100.0)
    configure(world_map=world_map)
    world_map.clear()
    mock.attach_line_sensor(2, 0.0, 0.0)
    assert mock.read_analog(2) == 0


def test_read_odometry_reports_metres_relative_to_the_start():
    configure()
    drive_straight()
    moved_cm = mock.pose().x - 50.0
    assert moved_cm > 5.0
    x_m, y_m, heading, yaw_rate = mock.read_odometry()
    assert x_m == pytest.approx(moved_cm * 0.01, abs=1e-6)
    assert y_m == pytest.approx(0.0, abs=1e-6)
    assert heading == pytest.approx(0.0, abs=1e-6)
    assert yaw_rate == pytest.approx(0.0, abs=1e-6)


def test_read_odometry_rotates_into_the_start_heading():
    configure(start=sim.Pose2D(50.0, 20.0, math.pi / 2))
    drive_straight()
    pose = mock.pose()
    x_m, y_m, _, _ = mock.read_odometry()
    assert pose.y - 20.0 > 5.0
    assert x_m == pytest.approx((pose.y - 20.0) * 0.01, abs=1e-5)
    assert y_m == pytest.approx(0.0, abs=1e-5)


def test_reset_origin_makes_the_current_pose_the_origin():
    configure()
    drive_straight()
    mock.reset_origin()
    assert mock.read_odometry()[:3] == (0.0, 0.0, 0.0)
    assert probe.odometry_relative_pose() == (0.0, 0.0, 0.0)
    drive_straight(steps=2)
    assert mock.read_odometry()[0] > 0.0


def test_left_wheel_alone_turns_the_robot_clockwise():
    configure()
    mock.set_motor_command(0, 50)
    mock.tick(0.1)
    assert probe.left_wheel_speed() > 0.0
    assert mock.yaw_rate() < 0.0
    assert mock.pose().theta < 0.0
    assert mock.read_odometry()[3] == mock.yaw_rate()


def run_left_wheel(percent):
    configure()
    mock.set_motor_command(0, percent)
    mock.tick(0.1)
    return probe.left_wheel_speed()


@pytest.mark.parametrize(
    "percent, clamped",
    [(250, 100), (-250, -100), (2**31 - 1, 100), (-(2**31), -100), (1_073_741_824, 100)],
)
def test_out_of_range_percent_is_clamped_by_the_world_without_overflow(percent, clamped):
    assert run_left_wheel(percent) == run_left_wheel(clamped)


def test_percent_beyond_a_c_int_is_refused():
    with pytest.raises(TypeError):
        mock.set_motor_command(0, 2**31)


def test_zero_percent_stops_the_wheel_command():
    assert run_left_wheel(0) == 0.0


# ------------------------------------------------------------------ sensors and drift


def line_map():
    world_map = tmap.WorldMap()
    world_map.add_segment(segment(tmap.MapSegment.Kind.LINE, 55.0, 0.0, 55.0, 100.0, 2.0))
    return world_map


@pytest.mark.parametrize("start_x, expected", [(50.0, 1023), (40.0, 0)])
def test_line_sensor_reads_the_simulated_table(start_x, expected):
    configure(start=sim.Pose2D(start_x, 50.0, 0.0), world_map=line_map())
    mock.attach_line_sensor(2, 5.0, 0.0, name="front")
    assert mock.read_analog(2) == expected
    assert 511 <= mock.read_analog(3) <= 512  # no sensor there: the stored value


def test_distance_sensor_reads_the_wall():
    world_map = tmap.WorldMap()
    world_map.add_segment(segment(tmap.MapSegment.Kind.WALL, 80.0, 0.0, 80.0, 100.0, 0.0))
    configure(start=sim.Pose2D(50.0, 50.0, 0.0), world_map=world_map)
    mock.attach_distance_sensor(4, 0.0, 0.0)
    assert mock.read_analog(4) == 279
    mock.attach_distance_sensor(4, 0.0, 0.0, mount_angle_rad=0.0, max_range_cm=20.0, name="short")
    assert mock.read_analog(4) == 275


def test_drift_shows_in_the_odometry_but_not_in_read_odometry():
    configure()
    mock.set_odometry_drift(0.5)
    drive_straight()
    true_x_m = (mock.pose().x - 50.0) * 0.01
    assert mock.read_odometry()[0] == pytest.approx(true_x_m, abs=1e-6)
    assert probe.odometry_relative_pose()[0] * 0.01 == pytest.approx(true_x_m / 2, rel=1e-3)


def test_a_second_configure_replaces_the_world_with_its_sensors_and_drift():
    configure(start=sim.Pose2D(50.0, 50.0, 0.0), world_map=line_map())
    mock.attach_line_sensor(2, 5.0, 0.0)
    mock.set_odometry_drift(0.5, 0.5, 0.5)
    assert mock.read_analog(2) == 1023
    configure(start=sim.Pose2D(50.0, 50.0, 0.0), world_map=line_map())
    assert 511 <= mock.read_analog(2) <= 512
    drive_straight()
    assert probe.odometry_relative_pose()[0] * 0.01 == pytest.approx(mock.read_odometry()[0], rel=1e-4)


def test_drift_set_before_configure_is_lost():
    mock.set_odometry_drift(0.5)
    configure()
    drive_straight()
    assert probe.odometry_relative_pose()[0] * 0.01 == pytest.approx(mock.read_odometry()[0], rel=1e-4)


# ------------------------------------------------------------------ auto-tick


def test_auto_tick_after_a_long_pause_advances_one_capped_step_on_the_real_clock():
    configure()
    mock.set_motor_command(0, 100)
    mock.enable_auto_tick(True)
    time.sleep(0.2)
    mock.read_analog(0)
    assert probe.trace_length() == 2
    assert probe.left_wheel_speed() == pytest.approx(30.0 * (1.0 - math.exp(-0.5)), rel=1e-5)


@pytest.mark.parametrize(
    "max_step, advance, expected_step",
    [(None, 1.0, 0.05), (0.0, 1.0, 0.05), (-0.5, 1.0, 0.05), (0.2, 1.0, 0.2), (None, 0.02, 0.02)],
)
def test_auto_tick_advances_once_by_the_capped_clock_delta(max_step, advance, expected_step):
    if max_step is not None:
        mock.set_auto_tick_max_step(max_step)
    configure()
    mock.set_motor_command(0, 100)
    probe.use_manual_clock(10.0)
    mock.enable_auto_tick(True)
    probe.advance_clock(advance)
    mock.read_odometry()
    mock.read_analog(0)  # no clock progress since: no second step
    assert probe.trace_length() == 2
    expected_speed = 30.0 * (1.0 - math.exp(-expected_step / 0.1))
    assert probe.left_wheel_speed() == pytest.approx(expected_speed, rel=1e-4)


def test_manual_tick_works_with_auto_tick_off_and_does_not_touch_the_clock_reading():
    configure()
    probe.use_manual_clock(0.0)
    mock.tick(0.1)
    mock.tick(0.0)
    mock.tick(-1.0)
    assert probe.trace_length() == 2
    probe.advance_clock(5.0)
    mock.read_analog(0)
    assert probe.trace_length() == 2


class Truthy:
    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


class BrokenTruth:
    def __bool__(self):
        raise ValueError("no truth here")


@pytest.mark.parametrize(
    "flag, enabled",
    [
        (True, True),
        (False, False),
        (np.bool_(True), True),
        (np.bool_(False), False),
        (None, False),
        (1, True),
        (0.0, False),
        ([], False),
        ([0], True),
        ("yes", True),
        (Truthy(True), True),
        (Truthy(False), False),
    ],
)
def test_enable_auto_tick_takes_any_truth_value(flag, enabled):
    configure()
    mock.set_motor_command(0, 100)
    probe.use_manual_clock(0.0)
    mock.enable_auto_tick(flag)
    probe.advance_clock(0.01)
    mock.read_analog(0)
    assert probe.trace_length() == (2 if enabled else 1)


def test_enable_auto_tick_refuses_an_object_without_a_truth_value():
    with pytest.raises(TypeError):
        mock.enable_auto_tick(BrokenTruth())


# ------------------------------------------------------------------ one platform, exported hook


def test_every_module_reaches_the_same_platform():
    probe.set_analog_value(1, 1000)
    assert 999 <= mock.read_analog(1) <= 1000
    probe.set_analog_value(1, 5000)
    assert 1022 <= mock.read_analog(1) <= 1023


def platform_library_path():
    return pathlib.Path(tarvio.__file__).resolve().parent.parent / "libtvo" / ".dylibs" / "libtvo_platform_mock.so"


def test_heartbeat_publish_hook_is_exported_by_its_exact_name():
    library = ctypes.CDLL(str(platform_library_path()), mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    publish = library.tarvio_platform_heartbeat_publish
    publish.argtypes = [ctypes.c_uint32]
    publish.restype = ctypes.c_bool
    for pid in (0, 1, os.getpid(), 2**32 - 1):
        assert publish(pid) is True


# ------------------------------------------------------------------ documentation


def test_submodule_documentation():
    assert mock.__doc__ == (
        "Helpers for driving the process-wide MockPlatform singleton. Only present when the library is built with "
        "DRIVER_BUNDLE=mock."
    )
    assert sim.mock is mock


DOCS = {
    "configure": "Attach a fresh SimWorld to the MockPlatform singleton with the given config and scene. After this, "
    "HAL Motor::setSpeed writes drive the sim and MockOdometry reports its pose.",
    "detach": "Detach the sim from MockPlatform. MockOdometry goes back to reporting zero.",
    "current_layer": "Index of the table plane the sim robot is on (0 = ground, -1 = no sim). Switches when the "
    "robot crosses a v2 ramp transition.",
    "tick": "Manually advance the sim by dt seconds. Use this from pytest for fully deterministic runs.",
    "enable_auto_tick": "When enabled, every call into the mock HAL that reads sim state (getAnalog, readOdometry, "
    "gyroZ) first advances the sim by the wall-clock delta since the last tick.",
    "set_auto_tick_max_step": "Cap on how far a single auto-tick advances the sim (default 50 ms).",
    "set_motor_command": "Write a motor command through the MockPlatform HAL path \u2014 the same one the real "
    "Motor::setSpeed uses. This drives the attached SimWorld.",
    "read_odometry": "Return the current odometry snapshot as (x_m, y_m, heading_rad, yaw_rate_rad_s), relative to "
    "the last reset / configure. Auto-ticks if enabled.",
    "reset_origin": "Capture the current ground-truth pose as the new odometry origin. After this, read_odometry() "
    "reports motion relative to the captured pose. Mirrors STM32 coprocessor reset behavior.",
    "read_analog": "Read an analog value through the mock HAL path. Auto-ticks if enabled and returns the sim sensor "
    "value when one is bound to `port`, otherwise the stock static analog value.",
    "set_odometry_drift": "Inject per-axis multiplicative drift into the dead-reckoned odometry ONLY (the "
    "ground-truth pose() is untouched). A bias < 1 makes a controller that closes its loop on odometry physically "
    "OVER-travel that axis; the divergence models accumulated odometry error that an absolute reference "
    "(localization landmark observe()) can correct. SIM-ONLY; defaults restore no drift. Must be called after the "
    "scene is configured (use_scene / configure).",
}

UNDOCUMENTED = ["has_sim", "pose", "yaw_rate", "attach_line_sensor", "attach_distance_sensor"]


@pytest.mark.parametrize("name", sorted(DOCS))
def test_function_documentation(name):
    signature, _, text = getattr(mock, name).__doc__.partition("\n\n")
    assert signature.startswith(name + "(")
    assert text.rstrip("\n") == DOCS[name]


@pytest.mark.parametrize("name", UNDOCUMENTED)
def test_functions_without_documentation_show_only_their_signature(name):
    doc = getattr(mock, name).__doc__
    assert doc.startswith(name + "(")
    assert "\n\n" not in doc.strip("\n")


def test_signatures_name_the_arguments_and_defaults():
    assert mock.attach_distance_sensor.__doc__.startswith(
        "attach_distance_sensor(analog_port: int, forward_cm: float, strafe_cm: float, mount_angle_rad: float = 0.0, "
        "max_range_cm: float = 100.0, name: str = '')"
    )
    assert mock.set_odometry_drift.__doc__.startswith(
        "set_odometry_drift(vx_bias: float = 1.0, vy_bias: float = 1.0, yaw_bias: float = 1.0) -> None"
    )
    assert mock.enable_auto_tick.__doc__.startswith("enable_auto_tick(enabled: bool) -> None")
    assert mock.read_odometry.__doc__.startswith("read_odometry() -> tuple")


def test_functions_are_registered_in_order():
    names = [name for name in vars(mock) if not name.startswith("__")]
    assert names == [
        "configure",
        "detach",
        "has_sim",
        "pose",
        "yaw_rate",
        "current_layer",
        "tick",
        "enable_auto_tick",
        "set_auto_tick_max_step",
        "attach_line_sensor",
        "attach_distance_sensor",
        "set_motor_command",
        "read_odometry",
        "reset_origin",
        "read_analog",
        "set_odometry_drift",
    ]


def test_the_platform_is_one_whichever_module_creates_it():
    """hal creates the platform here; the world that sim.mock attaches answers the hal sensor."""
    program = textwrap.dedent(
        """
        from tarvio import hal
        sensor = hal.AnalogSensor(2)
        before = sensor.read()
        from tarvio import map as tmap
        from tarvio import sim
        from tarvio.sim import mock
        line = tmap.MapSegment()
        line.start_x, line.start_y, line.end_x, line.end_y, line.width_cm = 55.0, 0.0, 55.0, 100.0, 2.0
        world_map = tmap.WorldMap()
        world_map.add_segment(line)
        mock.configure(sim.RobotConfig(), sim.SimMotorMap(), world_map, sim.Pose2D(50.0, 50.0, 0.0))
        mock.attach_line_sensor(2, 5.0, 0.0)
        print(before, sensor.read())
        """
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert 511 <= before <= 512
    assert after == 1023

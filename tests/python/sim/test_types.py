import math

import numpy as np
import pytest


def test_pose_construction(sim):
    assert (sim.Pose2D().x, sim.Pose2D().y, sim.Pose2D().theta) == (0.0, 0.0, 0.0)
    pose = sim.Pose2D(y=2, x=1)
    assert (pose.x, pose.y, pose.theta) == (1.0, 2.0, 0.0)
    assert sim.Pose2D(0.1, 0, 0).x == float(np.float32(0.1))
    with pytest.raises(TypeError):
        sim.Pose2D(1)
    assert "Construct a pose. x,y in centimeters, theta in radians." in sim.Pose2D.__init__.__doc__


def test_pose_from_degrees_is_single_precision(sim):
    pose = sim.Pose2D.from_degrees(0, 0, 90)
    assert pose.theta == 1.5707963705062866
    assert pose.theta_deg == 90.0
    assert "Convenience constructor taking theta in degrees." in sim.Pose2D.from_degrees.__doc__
    with pytest.raises(AttributeError):
        pose.theta_deg = 10


@pytest.mark.parametrize(
    "args, text",
    [
        ((1, 2), "Pose2D(x=1.000000, y=2.000000, theta=0.000000)"),
        ((10, -2.5, 0.785398), "Pose2D(x=10.000000, y=-2.500000, theta=0.785398)"),
        ((243.84, 0, -math.pi), "Pose2D(x=243.839996, y=0.000000, theta=-3.141593)"),
    ],
)
def test_pose_printed_form(sim, args, text):
    assert repr(sim.Pose2D(*args)) == text
    assert str(sim.Pose2D(*args)) == text


def test_vec2(sim):
    assert (sim.Vec2().x, sim.Vec2().y) == (0.0, 0.0)
    v = sim.Vec2(3, 4)
    v.y = 5
    assert (v.x, v.y) == (3.0, 5.0)


def test_sensor_mount_defaults_and_port_range(sim):
    mount = sim.SensorMount()
    assert (mount.name, mount.forward_cm, mount.strafe_cm, mount.analog_port, mount.clearance_cm) == ("", 0, 0, 0, 0)
    mount.analog_port = 255
    for bad in (256, -1):
        with pytest.raises(TypeError):
            mount.analog_port = bad
    assert mount.analog_port == 255


def test_robot_config_defaults(sim):
    robot = sim.RobotConfig()
    assert (robot.width_cm, robot.length_cm) == (18.0, 18.0)
    assert (robot.rotation_center_forward_cm, robot.rotation_center_strafe_cm) == (0.0, 0.0)
    assert robot.drive_type == "differential"
    assert robot.wheel_radius_m == pytest.approx(0.03)
    assert robot.track_width_m == pytest.approx(0.15)
    assert robot.wheelbase_m == pytest.approx(0.15)


@pytest.mark.parametrize("attribute", ["line_sensors", "distance_sensors"])
def test_robot_config_mount_lists_are_copies(sim, attribute):
    robot = sim.RobotConfig()
    mounts = getattr(robot, attribute)
    assert mounts == []
    mounts.append(sim.SensorMount())
    assert getattr(robot, attribute) == []

    mount = sim.SensorMount()
    mount.name = "front"
    setattr(robot, attribute, (mount,))
    mount.name = "changed"
    read = getattr(robot, attribute)
    assert [m.name for m in read] == ["front"]
    read[0].name = "edited"
    assert getattr(robot, attribute)[0].name == "front"
    assert getattr(robot, attribute) is not getattr(robot, attribute)

    for bad in ("ab", b"ab", [1], None):
        with pytest.raises(TypeError):
            setattr(robot, attribute, bad)


def test_drivetrain_kind(sim):
    kind = sim.DrivetrainKind
    assert int(kind.DIFFERENTIAL) == 0 and int(kind.MECANUM) == 1
    assert kind(1) == kind.MECANUM
    assert repr(kind.MECANUM) == "<DrivetrainKind.MECANUM: 1>"
    assert str(kind.MECANUM) == "DrivetrainKind.MECANUM"
    assert kind.MECANUM.name == "MECANUM"
    with pytest.raises(TypeError):
        kind.MECANUM < kind.DIFFERENTIAL


def test_motor_map_defaults(sim):
    motors = sim.SimMotorMap()
    assert motors.kind == sim.DrivetrainKind.DIFFERENTIAL
    assert (motors.left_port, motors.right_port) == (0, 1)
    assert (motors.fl_port, motors.fr_port, motors.bl_port, motors.br_port) == (0, 1, 2, 3)
    assert not any(
        getattr(motors, f"{wheel}_inverted") for wheel in ("left", "right", "fl", "fr", "bl", "br")
    )
    assert motors.max_wheel_velocity_rad_s == 30.0
    assert motors.motor_time_constant_sec == pytest.approx(0.1)
    assert motors.ticks_to_rad == float(np.float32(2 * math.pi / 1440))
    assert (motors.viscous_drag_coeff, motors.coulomb_friction_rad_s2, motors.bemf_noise_stddev) == (0, 0, 0)
    assert not hasattr(motors, "bemf_sample_rate_hz")


def test_motor_map_ports_are_bytes(sim):
    motors = sim.SimMotorMap()
    with pytest.raises(TypeError):
        motors.fl_port = 256
    with pytest.raises(TypeError):
        motors.kind = 1
    motors.kind = sim.DrivetrainKind.MECANUM
    assert motors.kind == sim.DrivetrainKind.MECANUM

"""The body-velocity loop on a simulated mecanum robot: 100 Hz updates, the
simulator advanced by explicit ticks only."""

import math

import pytest

from tarvio import drive
from tarvio import foundation as fd
from tarvio import sim

DT = 0.01


def closed_loop_config():
    """PI on vx and vy against the encoders and on wz against the gyro, on top of the
    unit feedforward: the integral works off the motors' velocity quantisation."""
    config = drive.ChassisVelocityControlConfig()
    for axis in (config.vx, config.vy, config.wz):
        axis.pid = fd.PidGains(0.5, 2.0, 0.0)
    return config


def run(d, seconds):
    for _ in range(round(seconds / DT)):
        d.update(DT)
        sim.mock.tick(DT)


def test_forward_speed_is_reached_and_held(robot):
    d = drive.Drive(robot.kinematics, closed_loop_config(), robot.imu)
    d.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    run(d, 1.5)  # settle
    start = sim.mock.pose()
    run(d, 1.0)
    end = sim.mock.pose()
    # Average true speed over the last second, in m/s, within 2 %.
    assert (end.x - start.x) / 100.0 == pytest.approx(0.2, rel=0.02)
    assert abs(end.y - start.y) < 0.5
    assert abs(end.theta) < 0.02
    # The drive's own encoder estimate agrees.
    assert d.estimate_state().vx == pytest.approx(0.2, abs=0.02)
    d.hard_stop()


def test_turn_command_turns_by_the_expected_angle(robot):
    d = drive.Drive(robot.kinematics, closed_loop_config(), robot.imu)
    d.set_velocity(fd.ChassisVelocity(0.0, 0.0, 1.0))
    run(d, 1.5)
    d.soft_stop()
    run(d, 1.0)  # the wheels run down; the tail makes up for the start-up lag
    # 1 rad/s for 1.5 s: 1.5 rad within 0.06 rad (4 %), on the spot.
    assert sim.mock.pose().theta == pytest.approx(1.5, abs=0.06)
    assert math.hypot(sim.mock.pose().x - 100.0, sim.mock.pose().y - 80.0) < 1.0
    assert sim.mock.yaw_rate() == pytest.approx(0.0, abs=0.05)


def test_strafe_moves_the_robot_to_its_left(robot):
    d = drive.Drive(robot.kinematics, closed_loop_config(), robot.imu)
    d.set_velocity(fd.ChassisVelocity(0.0, 0.1, 0.0))
    run(d, 1.5)
    start = sim.mock.pose()
    run(d, 1.0)
    end = sim.mock.pose()
    assert (end.y - start.y) / 100.0 == pytest.approx(0.1, rel=0.05)
    assert abs(end.x - start.x) < 0.5
    d.hard_stop()

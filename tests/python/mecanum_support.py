"""A mecanum robot on the simulated table, shared by the kinematics, quadroll and
drive tests. The simulator only advances on explicit mock.tick calls."""

import gc
from dataclasses import dataclass

import pytest

from tarvio import foundation as fd
from tarvio import hal
from tarvio import kinematics  # noqa: F401  (registers IKinematics for quadroll)
from tarvio import quadroll
from tarvio import sim

WHEELBASE_M = 0.15
TRACK_WIDTH_M = 0.15
WHEEL_RADIUS_M = 0.03
START = (100.0, 80.0, 0.0)  # cm, cm, rad


def attach_mecanum_table():
    """Attaches a fresh mecanum world on an empty (wall-less) table, auto-tick off."""
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    robot.wheel_radius_m = WHEEL_RADIUS_M
    robot.track_width_m = TRACK_WIDTH_M
    robot.wheelbase_m = WHEELBASE_M
    motors = sim.SimMotorMap()
    motors.kind = sim.DrivetrainKind.MECANUM
    sim.mock.enable_auto_tick(False)
    sim.mock.configure(robot, motors, sim.WorldMap(), sim.Pose2D(*START))


def make_motors():
    return [hal.Motor(port) for port in range(4)]


def make_kinematics(motors, **kwargs):
    return quadroll.MecanumKinematics(*motors, WHEELBASE_M, TRACK_WIDTH_M, WHEEL_RADIUS_M, **kwargs)


@dataclass
class MecanumRobot:
    motors: list
    kinematics: object
    imu: object


@pytest.fixture
def table():
    attach_mecanum_table()
    yield
    sim.mock.detach()


@pytest.fixture
def robot(table):
    motors = make_motors()
    built = MecanumRobot(motors, make_kinematics(motors), hal.IMU())
    yield built
    del built, motors
    gc.collect()  # frees the motor ports for the next test


@pytest.fixture
def speed_mode():
    fd.set_speed_mode_enabled(True)
    yield
    fd.set_speed_mode_enabled(False)

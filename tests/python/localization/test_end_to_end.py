"""A mecanum robot with drifting odometry drives across the lines of a simulated
table under Drive; the localization service follows its odometry and is pulled
back toward the true pose by line sightings."""

import gc
import math

import pytest

from tarvio import drive
from tarvio import foundation as fd
from tarvio import hal
from tarvio import localization as loc
from tarvio import map as tmap
from tarvio import sim

import _localization_testing as testing
from localization_support import pose_m
from mecanum_support import make_kinematics, make_motors

DT = 0.01  # s, the program's control loop
LINES_X_CM = (100.0, 160.0)
START = (30.0, 50.0, 0.0)  # cm, cm, rad
SENSOR = tmap.SensorOffset(10.0, 0.0)  # front line sensor, cm
SENSOR_PORT = 0
BLACK = 512
DRIFT = 0.9  # the odometry reports 90 % of the motion


def line_table():
    world = tmap.WorldMap()
    world.set_table(200.0, 100.0)
    for x in LINES_X_CM:
        line = tmap.MapSegment()
        line.kind = tmap.MapSegment.Kind.LINE
        line.start_x, line.start_y, line.end_x, line.end_y, line.width_cm = x, 0.0, x, 100.0, 2.0
        world.add_segment(line)
    return world


def position_error_cm(service):
    truth = sim.mock.pose()
    estimate = service.get_pose().position
    return math.hypot(estimate[0] * 100.0 - truth.x, estimate[1] * 100.0 - truth.y)


@pytest.fixture
def mecanum_on_lines():
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    motors = sim.SimMotorMap()
    motors.kind = sim.DrivetrainKind.MECANUM
    sim.mock.enable_auto_tick(False)
    sim.mock.configure(robot, motors, line_table(), sim.Pose2D(*START))
    sim.mock.attach_line_sensor(SENSOR_PORT, SENSOR.forward_cm, SENSOR.strafe_cm, "front")
    sim.mock.set_odometry_drift(DRIFT, DRIFT, DRIFT)
    hal_motors = make_motors()
    kinematics = make_kinematics(hal_motors)
    odometry = testing.CountingOdometry(hal.platform.Platform.create_odometry(kinematics))
    odometry.set_gated(True)  # one localization tick per simulation step, as at 100 Hz
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1), line_table())
    yield kinematics, odometry, service
    odometry.set_gated(False)
    service.stop()
    del service, odometry, kinematics, hal_motors
    gc.collect()  # frees the motor ports for the next test
    sim.mock.detach()


def test_line_sightings_pull_the_drifting_estimate_back(mecanum_on_lines):
    kinematics, odometry, service = mecanum_on_lines
    # Anchor the estimate on the table: the odometry starts at its own origin.
    service.observe(loc.Observation(pose_m(START[0] / 100.0, START[1] / 100.0, START[2]), (0.002, 0.002, 0.005)))
    config = drive.ChassisVelocityControlConfig()
    for axis in (config.vx, config.vy, config.wz):
        axis.pid = fd.PidGains(0.5, 2.0, 0.0)
    robot_drive = drive.Drive(kinematics, config, hal.IMU())
    robot_drive.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    line_sensor = hal.AnalogSensor(SENSOR_PORT)

    sighting = loc.Observation(pose_m(0.0, 0.0, 0.0), (math.inf, math.inf, math.inf))
    sighting.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, SENSOR, True, 1.0)]
    corrections = []
    on_line = False
    for _ in range(1000):
        robot_drive.update(DT)
        sim.mock.tick(DT)
        assert odometry.step()
        black = line_sensor.read() >= BLACK
        if black and not on_line:
            before = position_error_cm(service)
            service.observe(sighting)
            corrections.append((before, position_error_cm(service)))
            if len(corrections) == len(LINES_X_CM):
                break
        on_line = black
    robot_drive.hard_stop()

    print("position error before/after each line sighting (cm):", corrections)
    assert len(corrections) == len(LINES_X_CM)
    for before, after in corrections:
        assert before > 4.0  # about 10 % of the 60 cm driven since the previous fix
        assert after < 0.5 * before


def test_ticks_skip_reads_refused_in_speed_mode(mecanum_on_lines):
    _, odometry, service = mecanum_on_lines
    fd.set_speed_mode_enabled(True)
    try:
        for _ in range(3):
            assert odometry.step()  # each refused read only skips its tick
        assert service.get_pose().position[0] == 0.0  # nothing seeded yet
    finally:
        fd.set_speed_mode_enabled(False)
    sim.mock.set_odometry_drift()
    for _ in range(3):
        sim.mock.set_motor_command(0, 0)
        sim.mock.tick(DT)
        assert odometry.step()
    assert service.get_pose().position[0] == pytest.approx(0.0, abs=0.01)

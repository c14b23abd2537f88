"""hal devices against the simulator attached to the process-wide mock platform."""

import pytest

from tarvio import hal
from tarvio import map as tmap
from tarvio import sim
from tarvio.sim import mock

DT = 0.05
NOISE = 0.06  # six standard deviations of the platform's gyro noise


@pytest.fixture(autouse=True)
def world():
    mock.enable_auto_tick(False)
    mock.configure(sim.RobotConfig(), sim.SimMotorMap(), line_map(), sim.Pose2D(50.0, 50.0, 0.0))
    yield
    mock.detach()


def line_map():
    segment = tmap.MapSegment()
    segment.kind = tmap.MapSegment.Kind.LINE
    segment.start_x, segment.start_y, segment.end_x, segment.end_y, segment.width_cm = 80.0, 0.0, 80.0, 100.0, 2.0
    world_map = tmap.WorldMap()
    world_map.add_segment(segment)
    return world_map


def run(seconds):
    for _ in range(round(seconds / DT)):
        mock.tick(DT)


@pytest.mark.parametrize("inverted, direction", [(False, 1.0), (True, -1.0)])
def test_motor_commands_drive_the_simulated_wheels(inverted, direction):
    left, right = hal.Motor(0, inverted), hal.Motor(1, inverted)
    left.set_speed(60)
    right.set_speed(60)
    run(1.0)
    pose = mock.pose()
    assert direction * (pose.x - 50.0) > 5.0
    assert pose.y == pytest.approx(50.0, abs=0.5)
    assert direction * left.get_position() > 100
    assert direction * right.get_bemf() > 0


def test_one_wheel_turns_the_robot_clockwise():
    left = hal.Motor(0)
    left.set_speed(50)
    run(0.5)
    assert mock.pose().theta < -0.1


def test_velocity_command_settles_at_that_back_emf():
    motor = hal.Motor(0)
    motor.set_velocity(100)
    run(1.0)
    assert motor.get_bemf() == pytest.approx(100, abs=2)


def test_a_motor_goes_away_with_its_python_object_and_brakes():
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(100)
    right.set_speed(100)
    run(0.5)
    del left, right
    run(1.0)
    before = mock.pose()
    run(0.5)
    after = mock.pose()
    assert (after.x, after.y, after.theta) == pytest.approx((before.x, before.y, before.theta), abs=1e-3)
    hal.Motor(0)  # the ports are free again


def test_disable_all_stops_every_wheel():
    motors = [hal.Motor(port) for port in (0, 1)]
    for motor in motors:
        motor.set_speed(80)
    run(0.5)
    hal.Motor.disable_all()
    run(1.0)
    before = mock.pose().x
    run(0.5)
    assert mock.pose().x == pytest.approx(before, abs=1e-3)


@pytest.mark.parametrize("start_x, expected", [(70.0, 1023), (60.0, 0)])
def test_analog_sensor_reads_the_simulated_line_sensor(start_x, expected):
    mock.configure(sim.RobotConfig(), sim.SimMotorMap(), line_map(), sim.Pose2D(start_x, 50.0, 0.0))
    mock.attach_line_sensor(2, 10.0, 0.0)
    assert hal.AnalogSensor(2).read() == expected


def test_analog_sensor_follows_the_robot_onto_the_line():
    sensor = hal.AnalogSensor(2)
    mock.attach_line_sensor(2, 10.0, 0.0)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_speed(50)
    right.set_speed(50)
    readings = []
    for _ in range(60):
        mock.tick(DT)
        readings.append(sensor.read())
    assert readings[0] == 0
    assert 1023 in readings


@pytest.mark.parametrize("mode, sign", [("world_z", 1.0), ("z", 1.0), ("-body_z", -1.0)])
def test_imu_yaw_rate_follows_the_simulated_turn(mode, sign):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode(mode)
    right = hal.Motor(1)
    right.set_speed(50)
    run(0.5)
    yaw_rate = mock.yaw_rate()
    assert yaw_rate > 0.5
    assert imu.get_yaw_rate() == pytest.approx(sign * yaw_rate, abs=NOISE)
    assert imu.get_angular_velocity()[2] == pytest.approx(yaw_rate, abs=NOISE)

import gc
import weakref

import pytest
from mecanum_support import WHEEL_RADIUS_M, make_kinematics, make_motors

from tarvio import drive
from tarvio import foundation as fd
from tarvio import hal
from tarvio import sim


def run_loop(d, steps, dt=0.01):
    """The program's 100 Hz loop: one drive update, then one simulator step."""
    for _ in range(steps):
        d.update(dt)
        sim.mock.tick(dt)


def default_drive(robot):
    return drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), robot.imu)


def test_module_documents_its_library():
    assert drive.__doc__ == "Python bindings for libtvo-drive"


def test_axis_config_defaults_differ_from_pid_gains_defaults():
    axis = drive.AxisVelocityControlConfig()
    assert (axis.pid.kp, axis.pid.ki, axis.pid.kd) == (0.0, 0.0, 0.0)
    assert (axis.ff.kS, axis.ff.kV, axis.ff.kA) == (0.0, 1.0, 0.0)
    assert fd.PidGains().kp == 1.0


def test_axis_config_from_values():
    axis = drive.AxisVelocityControlConfig(fd.PidGains(1.0, 2.0, 3.0), fd.Feedforward(0.1, 0.2, 0.3))
    assert (axis.pid.kp, axis.pid.ki, axis.pid.kd) == (1.0, 2.0, 3.0)
    assert (axis.ff.kS, axis.ff.kV, axis.ff.kA) == (0.1, 0.2, 0.3)
    with pytest.raises(TypeError):
        drive.AxisVelocityControlConfig(fd.PidGains())


def test_config_fields_refer_into_the_config():
    config = drive.ChassisVelocityControlConfig()
    config.vx.pid.kp = 2.0
    assert config.vx.pid.kp == 2.0
    assert config.vy.pid.kp == 0.0
    config.wz = drive.AxisVelocityControlConfig(fd.PidGains(0.5, 0.0, 0.0), fd.Feedforward())
    assert config.wz.pid.kp == 0.5


def test_get_velocity_control_config_is_a_copy(robot):
    d = default_drive(robot)
    copy = d.get_velocity_control_config()
    copy.vx.pid.kp = 5.0
    assert d.get_velocity_control_config().vx.pid.kp == 0.0
    d.set_velocity_control_config(copy)
    assert d.get_velocity_control_config().vx.pid.kp == 5.0


def test_velocity_controller_clamps_and_flags():
    controller = drive.VelocityController(fd.PidGains(1.0, 0.0, 0.0), fd.Feedforward(0.0, 0.0, 0.0))
    assert controller.compute(1.0, 0.0, 0.0, 0.1, 0.5) == (0.5, True)
    assert controller.compute(0.2, 0.0, 0.0, 0.1, 0.5) == (pytest.approx(0.2), False)


def test_velocity_controller_gains_refer_into_the_controller():
    controller = drive.VelocityController(fd.PidGains(1.0, 0.0, 0.0), fd.Feedforward(0.0, 0.0, 0.0))
    gains = controller.gains()
    watched = weakref.ref(controller)
    del controller
    gc.collect()
    assert watched() is not None  # the view keeps the controller alive
    gains.kp = 3.0
    assert watched().compute(1.0, 0.0, 0.0, 0.1, 10.0) == (pytest.approx(3.0), False)
    del gains
    gc.collect()
    assert watched() is None
    controller = drive.VelocityController(fd.PidGains(1.0, 0.0, 0.0), fd.Feedforward(0.0, 0.0, 0.0))
    controller.gains().kp = 2.0
    controller.ff().kV = 1.0
    assert controller.compute(1.0, 0.0, 0.0, 0.1, 10.0) == (pytest.approx(3.0), False)
    controller.set_gains(fd.PidGains(0.0, 0.0, 0.0))
    controller.set_ff(fd.Feedforward(0.0, 0.0, 0.0))
    assert controller.compute(1.0, 0.0, 0.0, 0.1, 10.0) == (0.0, False)
    controller.reset()


def test_motor_adapter_without_motor_does_nothing():
    adapter = drive.MotorAdapter(None)
    assert adapter.get_velocity() == 0.0
    assert adapter.set_velocity(1.0, 0.01) is None
    adapter.update_encoder_velocity(0.01)
    adapter.brake()
    assert adapter.get_velocity() == 0.0


def test_motor_adapter_follows_a_wheel_speed(table):
    adapter = drive.MotorAdapter(hal.Motor(0))  # keeps its motor alive
    gc.collect()
    for _ in range(100):
        adapter.set_velocity(5.0, 0.01)
        sim.mock.tick(0.01)
    # 5 rad/s is commanded as round(5.73) = 6 ticks per 5 ms, that is 5.236 rad/s.
    assert adapter.get_velocity() == pytest.approx(5.236, abs=0.4)
    adapter.brake()


def test_drive_refuses_missing_kinematics(robot):
    with pytest.raises(ValueError, match="^Kinematics pointer cannot be null$"):
        drive.Drive(None, drive.ChassisVelocityControlConfig(), robot.imu)


def test_drive_refuses_missing_imu_or_config(robot):
    with pytest.raises(RuntimeError):
        drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), None)
    with pytest.raises(RuntimeError):
        drive.Drive(robot.kinematics, None, robot.imu)


def test_drive_forwards_queries_to_the_kinematics(robot):
    d = default_drive(robot)
    assert d.wheel_count() == 4
    assert d.get_wheel_radius() == pytest.approx(WHEEL_RADIUS_M)
    assert d.supports_lateral_motion() is True
    assert all(got is given for got, given in zip(d.get_motors(), robot.motors))


def test_update_returns_none_and_moves_the_robot(robot):
    d = default_drive(robot)
    d.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    assert d.update(0.02) is None
    sim.mock.tick(0.2)
    assert sim.mock.pose().x > 100.0
    d.hard_stop()


def test_estimate_state_reports_the_gyro_yaw_rate(robot):
    d = default_drive(robot)
    assert d.estimate_state().wz == 0.0  # before the first update
    d.set_velocity(fd.ChassisVelocity(0.0, 0.0, 1.0))
    run_loop(d, 50)
    assert d.estimate_state().wz == pytest.approx(sim.mock.yaw_rate(), abs=0.1)
    assert d.estimate_state().wz > 0.5
    d.hard_stop()


def test_power_command_through_the_drive(robot):
    d = default_drive(robot)
    with pytest.raises(TypeError):
        d.apply_power_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 30.0)
    d.apply_power_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 30)
    sim.mock.tick(1.0)
    assert [m.get_bemf() for m in robot.motors] == [10, 10, 10, 10]


def test_soft_stop_brings_the_robot_to_rest_through_the_loop(robot):
    d = default_drive(robot)
    d.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    run_loop(d, 50)
    d.soft_stop()
    run_loop(d, 100)
    assert [m.get_bemf() for m in robot.motors] == [0, 0, 0, 0]


def test_hard_stop_brakes_the_wheels(robot):
    d = default_drive(robot)
    d.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    run_loop(d, 50)
    d.hard_stop()
    sim.mock.tick(1.0)
    assert [m.get_bemf() for m in robot.motors] == [0, 0, 0, 0]
    # The desired velocity is gone too.
    d.update(0.01)
    sim.mock.tick(1.0)
    assert [m.get_bemf() for m in robot.motors] == [0, 0, 0, 0]


def test_drive_keeps_its_kinematics_imu_and_motors_alive(table):
    def build():
        motors = make_motors()
        kinematics, imu = make_kinematics(motors), hal.IMU()
        return (drive.Drive(kinematics, drive.ChassisVelocityControlConfig(), imu),
                [weakref.ref(kinematics), weakref.ref(imu)])

    d, watched = build()
    gc.collect()
    motors = d.get_motors()
    watched += [weakref.ref(m) for m in motors]
    del motors
    gc.collect()
    assert all(w() is not None for w in watched)
    d.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    run_loop(d, 20)
    assert sim.mock.pose().x > 100.0
    d.hard_stop()
    del d
    gc.collect()
    assert all(w() is None for w in watched)


def test_documentation_strings():
    Drive = drive.Drive
    assert "Get the current velocity control config (copy)" in Drive.get_velocity_control_config.__doc__
    assert "Get the wheel radius from kinematics in meters" in Drive.get_wheel_radius.__doc__
    assert "Command motors at raw open-loop power using kinematics for direction" in Drive.apply_power_command.__doc__
    assert "Query whether the drivetrain can strafe sideways (delegates to kinematics)" in (
        Drive.supports_lateral_motion.__doc__
    )
    assert "Get all drive motors managed by the kinematics" in Drive.get_motors.__doc__

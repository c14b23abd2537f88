import pytest

from tarvio import foundation as fd
from tarvio import kinematics
from tarvio import sim

IKinematics = kinematics.IKinematics


def test_module_documents_its_library():
    assert kinematics.__doc__ == "Python bindings for libtvo-kinematics"


def test_interface_cannot_be_instantiated():
    with pytest.raises(TypeError):
        IKinematics()


def test_mecanum_objects_are_kinematics(robot):
    assert isinstance(robot.kinematics, IKinematics)


def test_motors_are_the_very_motor_objects_in_wheel_order(robot):
    motors = IKinematics.motors.fget(robot.kinematics)
    assert len(motors) == 4
    assert all(got is given for got, given in zip(motors, robot.motors))
    assert [m.port for m in motors] == [0, 1, 2, 3]


def test_interface_calls_run_the_implementation(robot):
    k = robot.kinematics
    assert IKinematics.wheel_count(k) == 4
    assert IKinematics.supports_lateral_motion(k) is True
    state = IKinematics.estimate_state(k)
    assert isinstance(state, fd.ChassisVelocity)
    assert (state.vx, state.vy, state.wz) == (0.0, 0.0, 0.0)


def test_apply_command_returns_none_and_drives_all_four_wheels(robot):
    assert IKinematics.apply_command(robot.kinematics, fd.ChassisVelocity(0.2, 0.0, 0.0), 0.01) is None
    sim.mock.tick(0.2)
    assert all(m.get_position() > 0 for m in robot.motors)
    IKinematics.hard_stop(robot.kinematics)


def test_power_command_takes_an_int_percentage_only(robot):
    direction = fd.ChassisVelocity(1.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        IKinematics.apply_power_command(robot.kinematics, direction, 50.0)
    assert IKinematics.apply_power_command(robot.kinematics, direction, 50) is None


def test_none_as_velocity_is_a_reference_cast_error(robot):
    with pytest.raises(RuntimeError):
        IKinematics.apply_command(robot.kinematics, None, 0.01)


def test_documentation_strings():
    assert "Command motors at raw open-loop power using kinematics for direction" in IKinematics.apply_power_command.__doc__
    assert "Query whether the drivetrain can strafe sideways (vy motion)" in IKinematics.supports_lateral_motion.__doc__
    assert IKinematics.motors.__doc__ == "List of motors managed by this kinematics model"

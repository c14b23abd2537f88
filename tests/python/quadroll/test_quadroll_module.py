import gc
import weakref

import pytest
from mecanum_support import TRACK_WIDTH_M, WHEEL_RADIUS_M, WHEELBASE_M, make_kinematics, make_motors

from tarvio import foundation as fd
from tarvio import kinematics
from tarvio import quadroll
from tarvio import sim

MecanumKinematics = quadroll.MecanumKinematics


def settled_bemfs(motors):
    """Lets the wheels settle on their targets (ten motor time constants in one step)."""
    sim.mock.tick(1.0)
    return [m.get_bemf() for m in motors]


def test_module_documents_its_library():
    assert quadroll.__doc__ == "Python bindings for libtvo-quadroll"


def test_is_an_ikinematics():
    assert issubclass(MecanumKinematics, kinematics.IKinematics)


@pytest.mark.parametrize(
    "missing, message",
    [
        (0, "front_left_motor cannot be null"),
        (1, "front_right_motor cannot be null"),
        (2, "back_left_motor cannot be null"),
        (3, "back_right_motor cannot be null"),
    ],
)
def test_none_motor_is_refused(table, missing, message):
    motors = make_motors()
    motors[missing] = None
    with pytest.raises(ValueError, match=f"^{message}$"):
        make_kinematics(motors)


@pytest.mark.parametrize(
    "geometry, message",
    [
        ((0.0, 0.15, 0.03), "wheelbase must be positive"),
        ((0.15, -0.1, 0.03), "trackWidth must be positive"),
        ((0.15, 0.15, 0.0), "wheelRadius must be positive"),
    ],
)
def test_bad_geometry_is_refused(table, geometry, message):
    motors = make_motors()
    with pytest.raises(ValueError, match=f"^{message}$"):
        MecanumKinematics(*motors, *geometry)


def test_first_failed_check_wins(table):
    motors = make_motors()
    with pytest.raises(ValueError, match="^back_left_motor cannot be null$"):
        MecanumKinematics(motors[0], motors[1], None, motors[3], 0.0, 0.15, 0.03)


def test_only_hal_motors_are_accepted(table):
    motors = make_motors()
    with pytest.raises(TypeError):
        MecanumKinematics(motors[0], motors[1], motors[2], 3, WHEELBASE_M, TRACK_WIDTH_M, WHEEL_RADIUS_M)


def test_none_gain_is_a_reference_cast_error(table):
    with pytest.raises(RuntimeError):
        make_kinematics(make_motors(), velocity_command_gain=None)


def test_describes_the_drivetrain(robot):
    k = robot.kinematics
    assert k.wheel_count() == 4
    assert k.supports_lateral_motion() is True
    assert k.get_wheel_radius() == pytest.approx(WHEEL_RADIUS_M)
    assert all(got is given for got, given in zip(k.motors, robot.motors))


def test_velocity_command_gains(table):
    k = make_kinematics(make_motors())
    assert k.get_velocity_command_gains() == [1.0, 1.0, 1.0]
    k.set_velocity_command_gains(0.9, 1.1, 1.25)
    assert k.get_velocity_command_gains() == [0.9, 1.1, 1.25]
    given = make_kinematics(make_motors(), velocity_command_gain=fd.VelocityCommandGain(0.5, 2.0, 3.0))
    assert given.get_velocity_command_gains() == [0.5, 2.0, 3.0]


def test_max_wheel_speed_accepts_any_value(robot):
    k = robot.kinematics
    assert k.get_max_wheel_speed() == 0.0
    k.set_max_wheel_speed(-1.0)
    assert k.get_max_wheel_speed() == -1.0


def test_apply_command_returns_none(robot):
    assert robot.kinematics.apply_command(fd.ChassisVelocity(0.1, 0.0, 0.0), 0.01) is None


def test_wheel_speed_limit_slows_every_wheel_alike(robot):
    # r = 0.03: 1 m/s asks 33 rad/s per wheel; the limit brings every wheel to 10 rad/s,
    # which the motors get as round(10 / (200 * 2pi/1440)) = 11 ticks per 5 ms.
    robot.kinematics.set_max_wheel_speed(10.0)
    robot.kinematics.apply_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 0.01)
    assert settled_bemfs(robot.motors) == [11, 11, 11, 11]


def test_strafe_left_turns_the_wheel_pairs_against_each_other(robot):
    robot.kinematics.apply_command(fd.ChassisVelocity(0.0, 0.1, 0.0), 0.01)
    fl, fr, bl, br = settled_bemfs(robot.motors)
    assert fl > 0 and br > 0 and fr < 0 and bl < 0
    assert sim.mock.pose().y > 80.0  # moved to the robot's left


def test_speed_mode_commands_percent_with_the_fastest_wheel_at_full(robot, speed_mode):
    # Percent 100, 33, 33, 100 become 30 and 9.9 rad/s in the simulator (30 rad/s at 100 %).
    robot.kinematics.apply_command(fd.ChassisVelocity(0.1, 0.05, 0.0), 0.01)
    assert settled_bemfs(robot.motors) == [34, 11, 11, 34]


def test_power_command_turns_on_the_spot(robot):
    # -30, 30, -30, 30 percent: 9 rad/s per wheel, about 10 back-EMF units.
    robot.kinematics.apply_power_command(fd.ChassisVelocity(0.0, 0.0, 1.0), 30)
    assert settled_bemfs(robot.motors) == [-10, 10, -10, 10]


def test_power_command_without_direction_commands_nothing(robot):
    robot.kinematics.apply_power_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 20)
    robot.kinematics.apply_power_command(fd.ChassisVelocity(0.0, 0.0, 0.0), 80)
    assert settled_bemfs(robot.motors) == [7, 7, 7, 7]


def test_out_of_range_power_leaves_every_wheel_on_its_old_power(robot):
    robot.kinematics.apply_power_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 20)
    with pytest.raises(IndexError, match="^speed -100 - 100$"):
        robot.kinematics.apply_power_command(fd.ChassisVelocity(0.0, 0.0, 1.0), 150)
    assert settled_bemfs(robot.motors) == [7, 7, 7, 7]


def test_power_command_refuses_a_float_percentage(robot):
    with pytest.raises(TypeError):
        robot.kinematics.apply_power_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 50.0)


def test_hard_stop_brakes_every_wheel(robot):
    robot.kinematics.apply_power_command(fd.ChassisVelocity(1.0, 0.0, 0.0), 50)
    assert settled_bemfs(robot.motors) == [17, 17, 17, 17]
    robot.kinematics.hard_stop()
    assert settled_bemfs(robot.motors) == [0, 0, 0, 0]


def test_kinematics_keeps_its_motors_alive(table):
    def build():
        return make_kinematics(make_motors())

    k = build()
    gc.collect()
    watched = [weakref.ref(m) for m in k.motors]
    assert all(w() is not None for w in watched)
    # Still the motors it was built with, and they still drive the wheels.
    assert [m.port for m in k.motors] == [0, 1, 2, 3]
    k.apply_command(fd.ChassisVelocity(0.1, 0.0, 0.0), 0.01)
    assert all(b > 0 for b in settled_bemfs(k.motors))
    del k
    gc.collect()
    assert all(w() is None for w in watched)


def test_documentation_strings():
    docs = {
        "reset_encoders": "Reset encoder tracking to prevent stale deltas after odometry reset",
        "supports_lateral_motion": "Returns True since mecanum drives can strafe",
        "get_wheel_radius": "Get the wheel radius in meters",
        "set_max_wheel_speed": "Set max wheel speed (rad/s) for desaturation. 0 = disabled.",
        "get_max_wheel_speed": "Get the max wheel speed limit (rad/s). 0 = disabled.",
        "set_velocity_command_gains": "Set the per-axis velocity-command gain [vx, vy, wz] folded into the STM32 "
        "forward kinematics (drivetrain-efficiency compensation).",
        "get_velocity_command_gains": "Get the per-axis velocity-command gain [vx, vy, wz].",
        "apply_power_command": "Command motors at raw open-loop power using kinematics for direction",
    }
    for name, doc in docs.items():
        assert doc in getattr(MecanumKinematics, name).__doc__, name
    assert MecanumKinematics.motors.__doc__ == "List of motors managed by this kinematics model"

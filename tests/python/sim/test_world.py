import math

import pytest


def drive(world, *percents, ticks=1, dt=0.1):
    for port, percent in enumerate(percents):
        world.set_motor_command(port, percent)
    for _ in range(ticks):
        world.tick(dt)


def test_default_world(sim):
    world = sim.SimWorld()
    pose = world.pose
    assert (pose.x, pose.y, pose.theta) == (0.0, 0.0, 0.0)
    assert world.current_layer == 0
    assert world.yaw_rate_rad_s == 0.0
    assert (world.wheel_omega_left, world.wheel_omega_right) == (0.0, 0.0)
    assert world.trace == []
    assert world.read_analog(3) is None
    assert world.map.table_width_cm == 0.0


def test_pose_is_a_copy(sim):
    world = sim.SimWorld()
    world.set_pose(sim.Pose2D(10, 20, 0.5))
    pose = world.pose
    pose.x = 99
    assert world.pose.x == 10.0
    assert [(p.x, p.y, p.theta) for p in world.trace] == [(10.0, 20.0, 0.5)]


def test_set_map_copies_and_map_shows_the_world_own(sim, tmap, make_map):
    world = sim.SimWorld()
    first = make_map(table=(200, 100))
    world.set_map(first)
    first.set_table(5, 5)
    view = world.map
    assert view.table_width_cm == 200.0
    world.set_map(make_map(table=(300, 150)))
    assert view.table_width_cm == 300.0
    assert isinstance(view, tmap.WorldMap)


def test_map_view_keeps_the_world_alive(sim, make_map):
    world = sim.SimWorld()
    world.set_map(make_map(table=(120, 80)))
    view = world.map
    del world
    assert view.table_height_cm == 80.0


def test_configure_copies_its_arguments(sim):
    world = sim.SimWorld()
    motors = sim.SimMotorMap()
    world.configure(sim.RobotConfig(), motors)
    motors.max_wheel_velocity_rad_s = 1.0
    drive(world, 100, 100)
    assert world.wheel_omega_left == pytest.approx(18.964, abs=1e-3)


def test_step_response_and_straight_run(sim):
    world = sim.SimWorld()
    drive(world, 100, 100)
    assert world.wheel_omega_left == pytest.approx(30 * (1 - math.exp(-1)), abs=1e-5)
    assert world.wheel_omega_right == pytest.approx(18.964, abs=1e-3)
    assert world.pose.x == pytest.approx(5.69, abs=1e-2)
    assert world.pose.theta == 0.0
    assert len(world.trace) == 1


@pytest.mark.parametrize("dt", [0.0, -0.1, float("nan"), float("inf"), -float("inf")])
def test_tick_without_a_positive_finite_dt_does_nothing(sim, dt):
    world = sim.SimWorld()
    world.set_pose(sim.Pose2D(10, 10))
    drive(world, 100, 100, dt=dt)
    assert world.wheel_omega_left == 0.0
    assert world.pose.x == 10.0
    assert len(world.trace) == 1


def test_right_wheel_alone_turns_counter_clockwise(sim):
    world = sim.SimWorld()
    drive(world, 0, 60)
    assert world.yaw_rate_rad_s > 0
    assert world.pose.theta > 0


def test_commands_are_clamped_and_ports_checked(sim):
    world = sim.SimWorld()
    drive(world, 250, 100)
    assert world.wheel_omega_left == world.wheel_omega_right
    world.set_motor_command(4, 50)  # drives no wheel
    with pytest.raises(TypeError):
        world.set_motor_command(256, 50)
    with pytest.raises(TypeError):
        world.set_motor_command(-1, 50)


def test_mecanum_strafes_left(sim):
    world = sim.SimWorld()
    motors = sim.SimMotorMap()
    motors.kind = sim.DrivetrainKind.MECANUM
    world.configure(sim.RobotConfig(), motors)
    world.set_pose(sim.Pose2D(100, 100, 0))
    drive(world, 50, -50, -50, 50, ticks=5, dt=0.05)
    assert world.yaw_rate_rad_s == 0.0
    assert world.pose.x == pytest.approx(100.0)
    assert world.pose.y > 105.0
    assert world.pose.theta == 0.0


def test_configure_stops_the_wheels_and_keeps_the_pose(sim):
    world = sim.SimWorld()
    drive(world, 100, 100, ticks=2)
    x = world.pose.x
    world.configure(sim.RobotConfig(), sim.SimMotorMap())
    assert (world.wheel_omega_left, world.yaw_rate_rad_s) == (0.0, 0.0)
    world.tick(0.1)
    assert world.pose.x == x


def test_current_layer(sim):
    world = sim.SimWorld()
    world.set_current_layer(-1)
    assert world.current_layer == -1
    world.set_current_layer(3)
    assert world.current_layer == 3
    assert sim.SimWorld.current_layer.__doc__ == (
        "Index of the table plane the robot is currently on (0 = ground). "
        "Switches when the robot crosses a v2 map transition (ramp)."
    )


def test_trace_is_a_new_list_and_clears(sim):
    world = sim.SimWorld()
    drive(world, 50, 50, ticks=3)
    trace = world.trace
    assert len(trace) == 3
    trace.clear()
    trace = world.trace
    trace[0].x = 1000
    assert world.trace[0].x != 1000
    world.clear_trace()
    assert world.trace == []


def test_world_is_not_copyable(sim):
    import copy

    with pytest.raises(TypeError):
        copy.copy(sim.SimWorld())

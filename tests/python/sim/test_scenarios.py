"""Whole-run scenarios: the robot driven by motor commands and explicit ticks."""

import math

import pytest

RAMP_BOTTOM_Y = 121.92 - 55.88  # the ramp's edges in map coordinates (documents count y downwards)
RAMP_TOP_Y = 121.92 - 35.56
RAMP_X = 182.88


def command(world, *percents):
    for port, percent in enumerate(percents):
        world.set_motor_command(port, percent)


def run_until(world, condition, dt=0.02, limit=1000):
    for _ in range(limit):
        if condition(world.pose):
            return
        world.tick(dt)
    raise AssertionError(f"condition not reached; robot at {world.pose!r}")


@pytest.fixture
def walled_world(sim, make_map):
    world = sim.SimWorld()
    world.set_map(make_map(table=(200, 100)))
    return world


def test_robot_driving_into_a_wall_at_an_angle_slides_along_it(sim, walled_world):
    world = walled_world
    world.set_pose(sim.Pose2D(100, 50, 1.2))
    command(world, 60, 60)
    for _ in range(60):
        world.tick(0.02)
    pose = world.pose
    assert pose.theta == 0.0  # turned to the wall's direction
    assert 85.0 < pose.y < 91.0
    assert pose.x > 120.0
    assert all(p.y <= 91.0 + 1e-3 for p in world.trace)


def test_robot_reversing_into_a_wall_keeps_facing_forward(sim, walled_world):
    world = walled_world
    world.set_pose(sim.Pose2D(100, 14, 0.3))
    command(world, -60, -60)
    for _ in range(40):
        world.tick(0.02)
    xs = [p.x for p in world.trace[-10:]]
    assert abs(world.pose.theta) < 1e-6
    assert all(abs(p.theta) <= 0.3 + 1e-6 for p in world.trace)
    assert xs == sorted(xs, reverse=True) and xs[0] > xs[-1]  # still backing along the wall
    assert world.pose.y < 12.0


# Slides along the table border and the push-outs on the way, pinned bit for bit: a
# face contact with a long wall must come out exactly as it always has.
@pytest.mark.parametrize(
    "mecanum, start, percents, ticks, middle, end",
    [
        (
            False,
            (100, 50, 1.2),
            (60, 60),
            60,
            (109.97718811035156, 75.66285705566406, 1.2000000476837158),
            (133.4197235107422, 88.35043334960938, 0.0),
        ),
        (
            False,
            (100, 14, 0.3),
            (-60, -60),
            40,
            (83.6593246459961, 11.257710456848145, 0.0),
            (62.147029876708984, 11.257710456848145, 0.0),
        ),
        (
            True,
            (60, 20, 2.5),
            (50, 70, 70, 50),
            120,
            (17.970781326293945, 63.86269760131836, 2.5),
            (9.180001258850098, 91.0, 3.1415927410125732),
        ),
    ],
    ids=["forward into the top", "reversing along the bottom", "mecanum into the left side and the corner"],
)
def test_slide_along_the_border_is_pinned(sim, walled_world, mecanum, start, percents, ticks, middle, end):
    world = walled_world
    if mecanum:
        motors = sim.SimMotorMap()
        motors.kind = sim.DrivetrainKind.MECANUM
        world.configure(sim.RobotConfig(), motors)
    world.set_pose(sim.Pose2D(*start))
    command(world, *percents)
    for _ in range(ticks):
        world.tick(0.02)
    trace = world.trace
    pose = trace[len(trace) // 2]
    assert (pose.x, pose.y, pose.theta) == middle
    assert (world.pose.x, world.pose.y, world.pose.theta) == end


def test_mecanum_robot_strafes_left_on_the_competition_table(sim, tmap, table_path):
    table = tmap.WorldMap()
    table.load(str(table_path("competition_v1.ftmap")))
    motors = sim.SimMotorMap()
    motors.kind = sim.DrivetrainKind.MECANUM
    world = sim.SimWorld()
    world.configure(sim.RobotConfig(), motors)
    world.set_map(table)
    world.set_pose(sim.Pose2D(100, 40, math.pi / 2))  # facing +y: its left is -x
    command(world, 60, -60, -60, 60)
    for _ in range(25):
        world.tick(0.02)
    pose = world.pose
    assert pose.x < 90.0
    assert pose.y == pytest.approx(40.0, abs=1e-3)
    assert pose.theta == pytest.approx(math.pi / 2, abs=1e-6)


def configured_world(sim, mecanum):
    world = sim.SimWorld()
    if mecanum:
        motors = sim.SimMotorMap()
        motors.kind = sim.DrivetrainKind.MECANUM
        world.configure(sim.RobotConfig(), motors)
    return world


def moved(before, after):
    return math.hypot(after.x - before.x, after.y - before.y)


@pytest.mark.parametrize(
    "mecanum, heading, percents",
    [(False, 0.0, (60, 60)), (True, math.pi / 2, (-60, 60, 60, -60))],
    ids=["driving forward", "mecanum strafing right"],
)
def test_robot_meeting_a_wall_end_stops_touching_it(sim, make_map, mecanum, heading, percents):
    # The wall's line runs through the robot's upper part; only its end is in the way.
    world = configured_world(sim, mecanum)
    world.set_map(make_map(walls=[(70, 52.6, 150, 52.6)], table=(200, 100)))
    world.set_pose(sim.Pose2D(50, 50, heading))
    command(world, *percents)
    for _ in range(100):
        world.tick(0.02)
    pose = world.pose
    assert pose.x == pytest.approx(61.0, abs=1e-3)  # the box's leading side on the wall end
    assert pose.y == pytest.approx(50.0, abs=1e-6)
    assert pose.theta == pytest.approx(heading, abs=1e-6)


def test_wall_end_beside_a_turned_robot_leaves_it_alone(sim, make_map):
    # Turned by 45 degrees, the robot reaches past the wall's line but stays clear of its end.
    walled = sim.SimWorld()
    walled.set_map(make_map(walls=[(0, 50, 40, 50)]))
    free = sim.SimWorld()
    for world in (walled, free):
        world.set_pose(sim.Pose2D(50, 45, math.pi / 4))
        command(world, 20, 20)
    for _ in range(10):
        walled.tick(0.02)
        free.tick(0.02)
        got, expected = walled.pose, free.pose
        assert (got.x, got.y, got.theta) == pytest.approx((expected.x, expected.y, expected.theta), abs=1e-4)


@pytest.mark.parametrize(
    "percents, dt",
    [((60, 0, 0, 60), 0.1), ((60, 0, 0, 60), 0.02), ((60, 60, 60, 60), 0.02)],
    ids=["forward and left, long step", "forward and left", "forward"],
)
def test_wall_end_in_the_side_pushes_no_further_than_it_reaches(sim, make_map, percents, dt):
    # Facing +y, the mecanum robot's left side is at x = 41; the wall end pokes 0.5 cm into it.
    walled = configured_world(sim, mecanum=True)
    walled.set_map(make_map(walls=[(0, 52.6, 41.5, 52.6)]))
    free = configured_world(sim, mecanum=True)
    start = sim.Pose2D(50, 50, math.pi / 2)
    for world in (walled, free):
        world.set_pose(start)
        command(world, *percents)
        world.tick(dt)
    assert moved(start, walled.pose) <= moved(start, free.pose) + 0.5 + 1e-3
    assert walled.pose.theta == pytest.approx(math.pi / 2, abs=1e-6)


@pytest.fixture
def ramp_world(sim, table_document, map_from_document):
    def build(bidirectional=True):
        document = table_document("competition_v2.ftmap")
        document["transitions"][0]["bidirectional"] = bidirectional
        world = sim.SimWorld()
        world.set_map(map_from_document(document))
        world.set_pose(sim.Pose2D(RAMP_X, 40, math.pi / 2))
        world.attach_line_sensor(0, 8.0, 0.0, "front")
        return world

    return build


def test_robot_driving_up_the_ramp_reaches_the_platform(ramp_world):
    world = ramp_world()
    platform = world.map.layer_index("platform")
    assert world.current_layer == world.map.layer_index("ground") == 0
    command(world, 60, 60)
    run_until(world, lambda p: p.y > RAMP_BOTTOM_Y - 1)
    assert world.current_layer == 0
    run_until(world, lambda p: p.y > RAMP_BOTTOM_Y + 1)
    assert world.current_layer == platform
    run_until(world, lambda p: p.y > RAMP_TOP_Y + 10)
    assert world.current_layer == platform
    # On the platform the front sensor meets the platform's own line.
    run_until(world, lambda p: world.read_analog(0) == 1023, limit=200)
    assert world.pose.y < 121.92 - 9

    command(world, -60, -60)
    run_until(world, lambda p: p.y < RAMP_TOP_Y - 1)
    assert world.current_layer == 0
    run_until(world, lambda p: p.y < RAMP_BOTTOM_Y - 10)
    assert world.current_layer == 0


def test_one_way_ramp_is_not_taken_backwards(ramp_world):
    world = ramp_world(bidirectional=False)
    command(world, 60, 60)
    run_until(world, lambda p: p.y > RAMP_TOP_Y + 10)
    assert world.current_layer == 1
    command(world, -60, -60)
    run_until(world, lambda p: p.y < RAMP_BOTTOM_Y - 10)
    assert world.current_layer == 1

import math

import pytest


@pytest.fixture
def world(sim):
    return sim.SimWorld()


def mount(sim, forward, strafe):
    m = sim.SensorMount()
    m.forward_cm, m.strafe_cm = forward, strafe
    return m


def test_line_sensor_sees_the_line(sim, world, make_map):
    world.set_map(make_map(lines=[(55, 0, 55, 100, 2)]))
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_line_sensor(2, 5.0, 0.0)
    assert world.read_analog(2) == 1023
    assert world.is_sensor_on_black_line(mount(sim, 5, 0))
    world.set_pose(sim.Pose2D(40, 50, 0))
    assert world.read_analog(2) == 0
    assert not world.is_sensor_on_black_line(mount(sim, 5, 0))


def test_read_analog_of_an_empty_port(sim, world):
    assert world.read_analog(3) is None
    world.attach_line_sensor(3, 5.0, 0.0)
    assert world.read_analog(3) in (0, 1023)
    world.detach_sensor(3)
    assert world.read_analog(3) is None
    world.detach_sensor(3)
    with pytest.raises(TypeError):
        world.read_analog(256)


@pytest.mark.parametrize(
    "pose, rc_forward, forward, strafe, expected",
    [
        ((10, 20, 0), 0, 0, 5, (10, 25)),
        ((10, 20, 0), 5, 5, 0, (10, 20)),
        ((10, 20, math.pi / 2), 0, 5, 2, (8, 25)),
    ],
)
def test_sensor_world_position(sim, world, pose, rc_forward, forward, strafe, expected):
    robot = sim.RobotConfig()
    robot.rotation_center_forward_cm = rc_forward
    world.configure(robot, sim.SimMotorMap())
    world.set_pose(sim.Pose2D(*pose))
    position = world.sensor_world_position(mount(sim, forward, strafe))
    assert isinstance(position, sim.Vec2)
    assert (position.x, position.y) == pytest.approx(expected, abs=1e-5)


@pytest.mark.parametrize(
    "distance, reading",
    [(30, 279), (20, 421), (2, 485), (0, 0), (3, 727), (7, 727), (10, 727), (11, 610), (45, 188), (60, 188)],
)
def test_distance_sensor_curve(sim, world, make_map, distance, reading):
    world.set_map(make_map(walls=[(50 + distance, 0, 50 + distance, 100)]))
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_distance_sensor(4, 0.0, 0.0)
    assert world.read_analog(4) == reading


def test_distance_sensor_without_a_wall_in_range(sim, world, make_map):
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_distance_sensor(4, 0.0, 0.0)
    assert world.read_analog(4) == 275
    world.set_map(make_map(walls=[(80, 0, 80, 100)]))
    world.attach_distance_sensor(4, 0.0, 0.0, max_range_cm=20.0)
    assert world.read_analog(4) == 275


def test_distance_sensor_sees_thick_walls_and_the_table_border(sim, world, make_map):
    world.set_map(make_map(walls=[(84, 0, 84, 100, 8)], table=(200, 100)))
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_distance_sensor(4, 0.0, 0.0)  # the outline starts at x = 80
    assert world.read_analog(4) == 279
    world.attach_distance_sensor(5, 0.0, 0.0, mount_angle_rad=math.pi / 2)  # the top border, 50 cm left
    assert world.read_analog(5) == 188
    world.set_pose(sim.Pose2D(50, 80, 0))
    assert world.read_analog(5) == 421


def test_mount_angle_looks_to_the_left(sim, world, make_map):
    world.set_map(make_map(walls=[(0, 80, 100, 80)]))
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_distance_sensor(6, 0.0, 0.0, math.pi / 2)
    assert world.read_analog(6) == 279
    world.attach_distance_sensor(6, 0.0, 0.0, -math.pi / 2)
    assert world.read_analog(6) == 275


def test_attaching_replaces_the_ports_sensor(sim, world, make_map):
    world.set_map(make_map(walls=[(80, 0, 80, 100)], lines=[(55, 0, 55, 100, 2)]))
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_line_sensor(2, 5.0, 0.0, "front")
    assert world.read_analog(2) == 1023
    world.attach_distance_sensor(2, 0.0, 0.0, name="ahead")
    assert world.read_analog(2) == 279
    world.attach_line_sensor(2, 5.0, 0.0)
    assert world.read_analog(2) == 1023


def test_line_of_another_layer_reads_zero(sim, world, map_from_document):
    document = {
        "format": "flowchart-table-map",
        "version": 2,
        "table": {"widthCm": 200, "heightCm": 100},
        "layers": [
            {"id": "ground", "lines": []},
            {"id": "platform", "lines": [{"kind": "line", "startX": 55, "startY": 0, "endX": 55, "endY": 100,
                                          "widthCm": 2}]},
        ],
    }
    world.set_map(map_from_document(document))
    world.set_pose(sim.Pose2D(50, 50, 0))
    world.attach_line_sensor(2, 5.0, 0.0)
    assert world.current_layer == 0
    assert world.read_analog(2) == 0
    world.set_current_layer(1)
    assert world.read_analog(2) == 1023

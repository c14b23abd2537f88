import math

import pytest

import tarvio.map as tm

INF = float("inf")
Kind = tm.MapSegment.Kind


def segment(kind, x0, y0, x1, y1, width):
    s = tm.MapSegment()
    s.kind, s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm = kind, x0, y0, x1, y1, width
    return s


def as_tuple(s):
    return (s.kind, s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm)


def map_with(*segments, table=None):
    world = tm.WorldMap()
    if table:
        world.set_table(*table)
    for s in segments:
        world.add_segment(s)
    return world


def test_new_map_is_empty_everywhere():
    world = tm.WorldMap()
    assert repr(world) == "TableMap(0.000000x0.000000cm, 0 lines, 0 walls)"
    assert (world.layer_count, world.transition_count) == (0, 0)
    assert world.layer_segments(0) == [] and world.walls() == [] and world.segments() == []
    assert world.layer_index("ground") == -1
    for x, y in [(0, 0), (10, 10), (-5, 3)]:
        assert not world.is_on_line(x, y) and not world.is_on_wall(x, y)
        assert world.distance_to_nearest_line(x, y) == INF
        assert world.distance_to_nearest_wall(x, y) == INF


def test_table_alone_has_four_border_walls():
    world = map_with(table=(200, 100))
    assert [as_tuple(w) for w in world.walls()] == [
        (Kind.WALL, 0, 0, 200, 0, 0),
        (Kind.WALL, 200, 0, 200, 100, 0),
        (Kind.WALL, 200, 100, 0, 100, 0),
        (Kind.WALL, 0, 100, 0, 0, 0),
    ]
    assert world.segments() == [] and world.all_segments() == []
    assert repr(world) == "TableMap(200.000000x100.000000cm, 0 lines, 4 walls)"
    assert world.is_on_wall(100, 0.5)
    assert not world.is_on_wall(100, 0.6)
    assert world.is_on_wall(-0.4, 50)
    assert world.distance_to_nearest_wall(100, 50) == 50
    assert world.distance_to_nearest_line(100, 50) == INF
    assert world.width_cm == world.table_width_cm == 200
    assert world.height_cm == world.table_height_cm == 100
    with pytest.raises(AttributeError):
        world.table_width_cm = 5


def test_table_width_prints_as_stored():
    assert repr(map_with(table=(243.84, 121.92))) == "TableMap(243.839996x121.919998cm, 0 lines, 4 walls)"


@pytest.mark.parametrize("table", [(200, 0), (0, 100), (-200, 100)])
def test_degenerate_table_has_no_border(table):
    world = map_with(table=table)
    assert world.walls() == []
    assert not world.is_on_wall(0, 0)
    assert world.distance_to_nearest_wall(0, 0) == INF


@pytest.mark.parametrize(
    ("width", "point", "on"),
    [
        (1, (50, 50.75), True),  # tolerance 0.75, equality counts
        (1, (50, 50.8), False),
        (2, (50, 51.0), True),  # tolerance half the width
        (2, (50, 51.1), False),
        (1, (101, 50), False),  # 1 past the end point, not 0 from the extended line
        (1, (100.5, 50.5), True),
    ],
)
def test_line_tolerance(width, point, on):
    world = map_with(segment(Kind.LINE, 0, 50, 100, 50, width))
    assert world.is_on_line(*point) is on
    assert world.is_on_black_line(*point) is on


@pytest.mark.parametrize("width", [1, 10])
def test_line_distance_is_to_the_centre_line(width):
    world = map_with(segment(Kind.LINE, 0, 50, 100, 50, width))
    assert world.distance_to_nearest_line(50, 53) == 3
    assert world.distance_to_nearest_line(103, 54) == 5


def test_zero_length_segment_measures_to_its_point():
    world = map_with(segment(Kind.LINE, 10, 10, 10, 10, 0), segment(Kind.WALL, 10, 10, 10, 10, 0))
    assert world.distance_to_nearest_line(13, 14) == 5
    assert world.distance_to_nearest_wall(7, 6) == 5
    assert world.is_on_line(10.75, 10)


@pytest.mark.parametrize(("width", "reach"), [(0, 0.5), (1, 0.5), (4, 2.0)])
def test_wall_tolerance(width, reach):
    world = map_with(segment(Kind.WALL, 0, 50, 100, 50, width))
    assert world.is_on_wall(50, 50 + reach)
    assert not world.is_on_wall(50, 50 + reach + 0.05)


def test_lines_and_walls_keep_order_and_kind():
    authored = [
        segment(Kind.WALL, 1, 0, 1, 9, 1),
        segment(Kind.LINE, 2, 0, 2, 9, 1),
        segment(Kind.WALL, 3, 0, 3, 9, 1),
        segment(Kind.LINE, 4, 0, 4, 9, 1),
    ]
    world = map_with(*authored, table=(10, 10))
    assert [as_tuple(s) for s in world.segments()] == [as_tuple(s) for s in authored]
    assert [s.start_x for s in world.lines()] == [2, 4]
    walls = world.walls()
    assert [s.start_x for s in walls[:2]] == [1, 3]
    assert len(walls) == 6 and all(w.kind == Kind.WALL for w in walls)
    assert repr(world) == "TableMap(10.000000x10.000000cm, 2 lines, 6 walls)"


def test_line_and_black_line_agree_everywhere():
    world = map_with(segment(Kind.LINE, 0, 0, 30, 20, 1.5), segment(Kind.LINE, 5, 25, 25, 5, 3), table=(30, 30))
    for i in range(31):
        for j in range(31):
            x, y = i * 1.0, j * 1.0
            assert world.is_on_black_line(x, y) == world.is_on_line(x, y)


def test_returned_lists_are_copies():
    world = map_with(segment(Kind.LINE, 0, 0, 10, 0, 1))
    first = world.segments()
    first[0].start_x = 99
    first.append(tm.MapSegment())
    assert world.segments()[0].start_x == 0
    assert world.segments() is not world.segments()
    assert len(world.all_segments()) == 1


def test_add_segment_copies_its_argument():
    s = segment(Kind.LINE, 0, 0, 10, 0, 1)
    world = map_with(s)
    s.start_x = 5
    assert world.segments()[0].start_x == 0


def test_clear_empties_everything(tables):
    world = tm.WorldMap()
    world.load(str(tables / "competition_v2.ftmap"))
    world.clear()
    assert (world.table_width_cm, world.table_height_cm, world.layer_count, world.transition_count) == (0, 0, 0, 0)
    assert world.segments() == []


def test_sensor_projection():
    world = tm.WorldMap()
    point = world.sensor_field_position(10, 20, math.pi / 2, tm.SensorOffset(5, 2))
    assert (point.x_cm, point.y_cm) == pytest.approx((8, 25), abs=1e-5)
    point = world.sensor_field_position(10, 20, 0, tm.SensorOffset(5, 2))
    assert isinstance(point, tm.Point2D)
    assert list(point) == [15, 22]


class Mount:
    forward_cm = 5
    strafe_cm = 2


class RaisingMount:
    strafe_cm = 2

    @property
    def forward_cm(self):
        raise ValueError("not mounted")


class TextMount:
    forward_cm = "5"
    strafe_cm = 2


@pytest.mark.parametrize("sensor", [tm.SensorOffset(5, 2), tm.WheelOffset(5, 2), Mount()])
def test_sensor_argument_takes_any_offset_carrier(sensor):
    world = map_with(segment(Kind.LINE, 15, 0, 15, 40, 1), table=(40, 22.4))
    assert list(world.sensor_field_position(10, 20, 0, sensor)) == [15, 22]
    assert world.sensor_is_on_line(10, 20, 0, sensor)
    assert world.sensor_is_on_wall(10, 20, 0, sensor)
    assert not world.sensor_is_on_wall(10, 20, 0, tm.SensorOffset(5, -2))


@pytest.mark.parametrize("method", ["sensor_field_position", "sensor_is_on_line", "sensor_is_on_wall"])
@pytest.mark.parametrize("sensor", [None, object(), RaisingMount()])
def test_unusable_sensor_argument(method, sensor):
    with pytest.raises(TypeError, match=r"^sensor argument must be a SensorOffset or expose forward_cm/strafe_cm attributes$"):
        getattr(tm.WorldMap(), method)(0, 0, 0, sensor)


def test_sensor_attribute_that_does_not_convert():
    with pytest.raises(RuntimeError):
        tm.WorldMap().sensor_field_position(0, 0, 0, TextMount())


def test_sensor_queries_use_the_flat_list(tables):
    world = tm.WorldMap()
    world.load(str(tables / "competition_v2.ftmap"))
    platform = world.layer_index("platform")
    # A platform line that the ground does not have.
    x, y = 182.88, 121.92 - 10.0
    assert world.is_on_line_layer(x, y, platform)
    assert not world.is_on_line(x, y)
    assert not world.sensor_is_on_line(x - 5, y, 0, tm.SensorOffset(5, 0))


def test_layer_queries_fall_back_to_the_flat_list():
    world = tm.WorldMap()
    world.parse_ftmap(
        '{"format": "flowchart-table-map", "version": 2, "table": {"widthCm": 100, "heightCm": 100}, "layers": ['
        '{"id": "deck", "lines": [{"kind": "line", "startX": 10, "startY": 0, "endX": 10, "endY": 100, "widthCm": 1}]},'
        '{"id": "deck", "lines": []}]}'
    )
    world.add_segment(segment(Kind.LINE, 50, 0, 50, 100, 1))
    assert world.layer_index("deck") == 0
    assert [s.start_x for s in world.layer_segments(1)] == []
    for out_of_range in (2, 1000, 2**64 - 1):
        assert [s.start_x for s in world.layer_segments(out_of_range)] == [10, 50]
        assert world.is_on_line_layer(50, 50, out_of_range)
    assert [s.start_x for s in world.layer_segments(0)] == [10]  # add_segment reached the flat list only
    assert not world.is_on_line_layer(50, 50, 0)
    for bad in (-1, 1.0):
        with pytest.raises(TypeError):
            world.layer_segments(bad)
        with pytest.raises(TypeError):
            world.is_on_line_layer(0, 0, bad)


def test_keyword_names():
    world = tm.WorldMap()
    world.set_table(width_cm=20, height_cm=10)
    world.add_segment(segment=segment(Kind.LINE, 0, 5, 20, 5, 1))
    assert world.is_on_line(x_cm=3, y_cm=5)
    assert world.is_on_line_layer(x_cm=3, y_cm=5, layer_idx=9)
    assert world.layer_index(id=b"nothing") == -1
    assert world.distance_to_nearest_wall(x_cm=10, y_cm=5) == 5
    point = world.sensor_field_position(robot_x_cm=1, robot_y_cm=2, robot_heading_rad=0, sensor=tm.SensorOffset())
    assert list(point) == [1, 2]


@pytest.mark.parametrize(
    ("name", "doc"),
    [
        ("walls", "Wall segments plus the four synthesized table-border edges."),
        ("all_segments", "Authored segments (lines + explicit walls), excluding the synthesized table-border walls."),
        ("layer_index", "Index of the layer with this id, or -1 when absent."),
        ("layer_segments", "Authored segments of layer `layer_idx`."),
        ("is_on_line_layer", "is_on_line resolved against a specific layer's segments."),
        ("is_on_black_line", "Legacy alias for is_on_line, kept for libtvo-sim compatibility."),
        (
            "sensor_field_position",
            "Project a robot-local sensor mount into field coordinates. `sensor` may be a SensorOffset or any "
            "object with `forward_cm`/`strafe_cm` attributes (e.g. SensorPosition).",
        ),
        ("load", "Load an .ftmap file from disk (TableMapFileV1 schema)."),
        ("load_ftmap", "Legacy alias for load(), kept for libtvo-sim compatibility."),
        ("parse_ftmap", "Parse an in-memory ftmap document."),
        (
            "from_ftmap",
            "Build a WorldMap from a parsed ftmap dict (the same shape that tarvio.project.yml stores under "
            "robot.physical.table_map).",
        ),
    ],
)
def test_method_documentation(name, doc):
    assert getattr(tm.WorldMap, name).__doc__.endswith("\n\n" + doc + "\n")

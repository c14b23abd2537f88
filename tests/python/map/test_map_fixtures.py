"""The shipped competition tables, read both ways."""

import json

import pytest

import tarvio.map as tm


def as_tuple(s):
    return (s.kind, s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm)


def test_version_one_table_reads_the_same_from_file_and_dict(tables):
    path = tables / "competition_v1.ftmap"
    from_file = tm.WorldMap()
    from_file.load(str(path))
    with path.open() as stream:
        from_dict = tm.WorldMap.from_ftmap(json.load(stream))
    assert repr(from_file) == repr(from_dict)
    assert [as_tuple(s) for s in from_file.segments()] == [as_tuple(s) for s in from_dict.segments()]
    assert [as_tuple(s) for s in from_file.walls()] == [as_tuple(s) for s in from_dict.walls()]
    assert from_file.layer_count == from_dict.layer_count == 1
    assert [as_tuple(s) for s in from_file.layer_segments(0)] == [as_tuple(s) for s in from_dict.layer_segments(0)]


def test_version_one_table_shape(tables):
    world = tm.WorldMap()
    world.load(str(tables / "competition_v1.ftmap"))
    assert repr(world) == "TableMap(243.839996x121.919998cm, 40 lines, 12 walls)"
    # The centre line crosses the middle of the table; the centre divider stops short of it.
    assert world.is_on_line(121.92, 60.96)
    assert world.is_on_wall(121.92, 121.92 - 3.0)
    assert not world.is_on_wall(121.92, 60.96)
    assert world.distance_to_nearest_line(100.0, 62.0) == pytest.approx(1.04, abs=1e-4)
    # A robot in the left start box, facing right, sees the box's front line 5 cm ahead.
    assert not world.is_on_line(26.0, 60.96)
    assert world.sensor_is_on_line(26.0, 60.96, 0.0, tm.SensorOffset(5.0, 0.0))


def test_version_two_table_has_a_platform_and_a_ramp(tables):
    world = tm.WorldMap()
    world.load(str(tables / "competition_v2.ftmap"))
    assert world.layer_count == 2 and world.transition_count == 1
    ground, platform = world.layer_index("ground"), world.layer_index("platform")
    assert (ground, platform) == (0, 1)
    assert [as_tuple(s) for s in world.segments()] == [as_tuple(s) for s in world.layer_segments(ground)]
    # The platform's own centre line is not on the ground.
    assert world.is_on_line_layer(180.0, 121.92 - 17.78, platform)
    assert not world.is_on_line_layer(180.0, 121.92 - 17.78, ground)
    # The version-1 dictionary reader refuses it.
    with pytest.raises(tm.FtmapParseError, match=r"^ftmap version must be 1$"):
        tm.WorldMap.from_ftmap(json.loads((tables / "competition_v2.ftmap").read_text()))


def test_version_two_table_is_version_one_outside_the_platform(tables):
    v1, v2 = tm.WorldMap(), tm.WorldMap()
    v1.load(str(tables / "competition_v1.ftmap"))
    v2.load(str(tables / "competition_v2.ftmap"))
    for x, y in [(35.0, 60.96), (60.96, 60.96), (91.44, 48.26), (121.92, 20.32)]:
        assert v1.is_on_line(x, y) and v2.is_on_line(x, y)

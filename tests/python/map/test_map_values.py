import math

import pytest

import tarvio.map as tm


def test_module_registers_its_names_in_order():
    names = [name for name in vars(tm) if not name.startswith("_")]
    assert names == ["FtmapParseError", "SensorOffset", "WheelOffset", "Point2D", "MapSegment", "WorldMap"]
    assert tm.__doc__ == (
        "Canonical tarvio table-map module (libtvo::map). Provides WorldMap, MapSegment, and sensor-projection "
        "queries used by the localization stack and Python TableMap consumers."
    )


def test_parse_error_is_a_plain_exception_class():
    assert tm.FtmapParseError.__mro__[1:] == (Exception, BaseException, object)
    assert tm.FtmapParseError.__name__ == "FtmapParseError"


@pytest.mark.parametrize(
    ("cls", "doc"),
    [
        (
            tm.SensorOffset,
            "Sensor mount offset from the robot geometric center. forward_cm is along the robot heading, "
            "strafe_cm is 90\u00b0 CCW (positive = robot's left).",
        ),
        (tm.WheelOffset, "Wheel mount offset from the robot geometric center. Same axes as SensorOffset."),
        (tm.Point2D, "Point in field coordinates (cm, origin = bottom-left, +X right, +Y up)."),
        (tm.WorldMap, "Canonical Tessball table map. Bottom-left origin, +X right, +Y up, all dimensions in cm."),
    ],
)
def test_class_documentation(cls, doc):
    assert cls.__doc__ == doc


@pytest.mark.parametrize("cls", [tm.SensorOffset, tm.WheelOffset])
def test_offsets_construct_positionally_by_name_or_empty(cls):
    assert (cls().forward_cm, cls().strafe_cm) == (0.0, 0.0)
    assert (cls(1.5, -2).forward_cm, cls(1.5, -2).strafe_cm) == (1.5, -2.0)
    by_name = cls(strafe_cm=3, forward_cm=4)
    assert (by_name.forward_cm, by_name.strafe_cm) == (4.0, 3.0)
    with pytest.raises(TypeError):
        cls(1.0)


def test_offset_fields_are_single_precision_and_take_any_float_like():
    class Floaty:
        def __float__(self):
            return 2.5

    offset = tm.SensorOffset()
    offset.forward_cm = 0.1
    assert offset.forward_cm == 0.10000000149011612
    offset.strafe_cm = Floaty()
    assert offset.strafe_cm == 2.5
    with pytest.raises(TypeError):
        offset.strafe_cm = "1"


def test_sensor_offset_printed_form():
    assert repr(tm.SensorOffset()) == "SensorOffset(forward_cm=0.000000, strafe_cm=0.000000)"
    assert repr(tm.SensorOffset(1.5, -2)) == "SensorOffset(forward_cm=1.500000, strafe_cm=-2.000000)"
    assert repr(tm.SensorOffset(243.84, 0)) == "SensorOffset(forward_cm=243.839996, strafe_cm=0.000000)"


def test_wheel_offset_has_the_default_printed_form():
    assert repr(tm.WheelOffset(1, 2)).startswith("<tarvio.map.WheelOffset object at ")


def test_point_iterates_indexes_and_prints():
    point = tm.Point2D(3, 4)
    assert list(point) == [3.0, 4.0]
    x, y = point
    assert (x, y) == (3.0, 4.0)
    assert point[0] == 3.0 and point[1] == 4.0
    assert repr(point) == "Point2D(x_cm=3.000000, y_cm=4.000000)"
    assert repr(tm.Point2D()) == "Point2D(x_cm=0.000000, y_cm=0.000000)"
    assert tm.Point2D(y_cm=2, x_cm=1)[1] == 2.0


def test_point_index_errors():
    point = tm.Point2D(3, 4)
    with pytest.raises(IndexError, match=r"^Point2D index out of range$"):
        point[2]
    for index in (-1, 1.0):
        with pytest.raises(TypeError):
            point[index]
    with pytest.raises(TypeError):
        len(point)
    with pytest.raises(TypeError):
        point[0] = 1.0


def test_point_iterator_takes_the_pair_when_created():
    point = tm.Point2D(3, 4)
    iterator = iter(point)
    point.x_cm = 7
    assert next(iterator) == 3.0
    assert list(point) == [7.0, 4.0]


def test_segment_defaults_and_length():
    segment = tm.MapSegment()
    assert segment.kind == tm.MapSegment.Kind.LINE
    assert [segment.start_x, segment.start_y, segment.end_x, segment.end_y, segment.width_cm] == [0.0] * 5
    assert segment.length == 0.0
    segment.end_x, segment.end_y = 3, 4
    assert segment.length == 5.0
    with pytest.raises(AttributeError):
        segment.length = 1.0
    with pytest.raises(TypeError):
        tm.MapSegment(tm.MapSegment.Kind.WALL)
    assert tm.MapSegment.__doc__ is None


def test_segment_length_is_single_precision():
    segment = tm.MapSegment()
    segment.end_x, segment.end_y = 1, 1
    assert segment.length == pytest.approx(math.sqrt(2), rel=1e-7)
    assert segment.length != math.sqrt(2)


def test_segment_kind_refers_into_the_segment():
    segment = tm.MapSegment()
    kind = segment.kind
    segment.kind = tm.MapSegment.Kind.WALL
    assert kind == tm.MapSegment.Kind.WALL
    del segment
    assert kind == tm.MapSegment.Kind.WALL  # the view keeps its segment alive


def test_segment_kind_enumeration():
    Kind = tm.MapSegment.Kind
    assert Kind(1) == Kind.WALL
    assert (Kind.LINE.value, Kind.WALL.value) == (0, 1)
    assert (Kind.LINE.name, Kind.WALL.name) == ("LINE", "WALL")
    assert int(Kind.WALL) == 1
    assert Kind.WALL != 1
    assert hash(Kind.WALL) == hash(Kind(1))
    assert not hasattr(tm.MapSegment, "LINE")
    assert not hasattr(tm, "LINE")
    with pytest.raises(TypeError):
        Kind.LINE < Kind.WALL
    segment = tm.MapSegment()
    with pytest.raises(TypeError):
        segment.kind = 1

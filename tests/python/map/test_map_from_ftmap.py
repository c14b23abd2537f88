import collections

import pytest

import tarvio.map as tm


def document(**changes):
    data = {"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200, "heightCm": 100}}
    data.update(changes)
    return {key: value for key, value in data.items() if value is not ...}


def entry(**changes):
    data = {"startX": 0, "startY": 10, "endX": 100, "endY": 10, "widthCm": 2}
    data.update(changes)
    return {key: value for key, value in data.items() if value is not ...}


def as_tuple(s):
    return (s.kind, s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm)


def test_table_only():
    world = tm.WorldMap.from_ftmap(document())
    assert isinstance(world, tm.WorldMap)
    assert (world.table_width_cm, world.table_height_cm) == (200, 100)
    assert world.segments() == [] and world.layer_count == 1 and world.layer_index("ground") == 0


def test_lines_are_flipped_and_default_to_line():
    world = tm.WorldMap.from_ftmap(document(lines=[entry(), entry(kind="wall", startX=5, endY=60, widthCm=3.5)]))
    assert [as_tuple(s) for s in world.segments()] == [
        (tm.MapSegment.Kind.LINE, 0, 90, 100, 90, 2),
        (tm.MapSegment.Kind.WALL, 5, 90, 100, 40, 3.5),
    ]
    assert len(world.layer_segments(0)) == 2


@pytest.mark.parametrize(
    "lines",
    [
        (entry(),),
        (e for e in [entry()]),
        [list(entry().items())],
        [collections.OrderedDict(entry())],
    ],
    ids=["tuple", "generator", "pairs", "dict-subclass"],
)
def test_lines_accept_any_iterable_of_mappings(lines):
    assert len(tm.WorldMap.from_ftmap(document(lines=lines)).lines()) == 1


def test_dict_subclass_document():
    world = tm.WorldMap.from_ftmap(collections.OrderedDict(document()))
    assert world.table_width_cm == 200


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (document(version=2), "ftmap version must be 1"),
        (document(format="Flowchart-Table-Map"), "ftmap format must be 'flowchart-table-map'"),
        (document(format="flowchart-table-map ", version=...), "ftmap format must be 'flowchart-table-map'"),
        (document(format=...), "ftmap missing key: format"),
        (document(version=...), "ftmap missing key: version"),
        (document(table=...), "ftmap missing key: table"),
        (document(table=[]), "ftmap.table must be an object"),
        (document(table=None), "ftmap.table must be an object"),
        (document(lines=[entry(), entry(kind="Wall")]), "ftmap.lines.kind must be 'line' or 'wall'"),
    ],
)
def test_shape_errors(data, message):
    with pytest.raises(tm.FtmapParseError) as caught:
        tm.WorldMap.from_ftmap(data)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("data", "key"),
    [
        (document(table={"widthCm": 200}), "heightCm"),
        (document(table={"heightCm": 100}), "widthCm"),
        (document(lines=[entry(kind="Wall"), entry(endY=...)]), "endY"),  # read before any kind is checked
        (document(lines=[entry(startX=...)]), "startX"),
    ],
)
def test_missing_fields_raise_key_error(data, key):
    with pytest.raises(KeyError) as caught:
        tm.WorldMap.from_ftmap(data)
    assert caught.value.args == (key,)


@pytest.mark.parametrize(
    ("data", "error"),
    [
        (document(lines=None), TypeError),
        (document(lines=5), TypeError),
        (document(lines=[5]), TypeError),
        (document(lines=["ab", "cde"]), ValueError),
        (document(version=1.0), RuntimeError),
        (document(version="1"), RuntimeError),
        (document(format=7), RuntimeError),
        (document(table={"widthCm": "wide", "heightCm": 1}), RuntimeError),
        (document(lines=[entry(kind=3)]), RuntimeError),
    ],
)
def test_conversion_errors(data, error):
    with pytest.raises(error) as caught:
        tm.WorldMap.from_ftmap(data)
    assert not isinstance(caught.value, tm.FtmapParseError)


def test_other_keys_are_ignored():
    world = tm.WorldMap.from_ftmap(
        document(table={"widthCm": 200, "heightCm": 100, "lines": [entry()]}, layers=5, transitions="x")
    )
    assert world.segments() == [] and world.layer_count == 1 and world.transition_count == 0


@pytest.mark.parametrize("data", [None, [("format", "flowchart-table-map")], "{}"])
def test_only_dicts_are_accepted(data):
    with pytest.raises(TypeError):
        tm.WorldMap.from_ftmap(data)


def test_numbers_are_single_precision():
    world = tm.WorldMap.from_ftmap(document(table={"widthCm": 243.84, "heightCm": 121.92}))
    assert world.table_width_cm == pytest.approx(243.84, abs=1e-5)
    assert world.table_width_cm != 243.84


@pytest.mark.parametrize("hook", ["float", "keys"])
def test_entries_that_empty_the_lines_list_while_read_cannot_crash(run_alone, hook):
    # The first entry empties the caller's list while it is converted: through a
    # number's __float__, or as a mapping whose keys() runs first. The walk goes
    # on over what the list held when from_ftmap was called.
    result = run_alone(
        """
        import sys
        import tarvio.map as tm

        lines = []

        class Emptying:
            def __float__(self):
                lines.clear()
                return 1.0

        class EmptyingMapping:
            def __init__(self, entry):
                self.entry = entry

            def keys(self):
                lines.clear()
                return list(self.entry)

            def __getitem__(self, key):
                return self.entry[key]

        def entry(x):
            return {"kind": "line", "startX": x, "startY": 0, "endX": 1, "endY": 1, "widthCm": 1}

        first = entry(Emptying()) if sys.argv[1] == "float" else EmptyingMapping(entry(7))
        lines.extend([first] + [entry(i) for i in range(50)])
        world = tm.WorldMap.from_ftmap({"format": "flowchart-table-map", "version": 1,
                                        "table": {"widthCm": 200, "heightCm": 100}, "lines": lines})
        print(len(world.segments()), len(lines))
        """,
        hook,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "51 0\n"

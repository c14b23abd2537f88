import json
import os
import random

import pytest

import tarvio.map as tm

HEAD = '"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200, "heightCm": 100}'
LINE = '{"kind": "line", "startX": 10, "startY": 0, "endX": 10, "endY": 100, "widthCm": 2}'
WALL = '{"kind": "wall", "startX": 0, "startY": 10, "endX": 50, "endY": 10, "widthCm": 4}'


def v1(extra=""):
    return "{" + HEAD + extra + "}"


def v2(layers, extra=""):
    return ('{"format": "flowchart-table-map", "version": 2, "table": {"widthCm": 200, "heightCm": 100}, '
            '"layers": ' + layers + extra + "}")


def as_tuple(s):
    return (s.kind, s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm)


def snapshot(world):
    return (
        world.table_width_cm,
        world.table_height_cm,
        [as_tuple(s) for s in world.segments()],
        world.layer_count,
        world.transition_count,
        [[as_tuple(s) for s in world.layer_segments(i)] for i in range(world.layer_count)],
    )


@pytest.fixture
def loaded(tables):
    """A map holding the version-2 competition table, which every failure must leave intact."""
    world = tm.WorldMap()
    world.load(str(tables / "competition_v2.ftmap"))
    return world


def test_version_one_flips_y_and_adds_the_ground_layer():
    world = tm.WorldMap()
    world.parse_ftmap(v1(', "lines": [' + LINE + ", " + WALL + "]"))
    assert [as_tuple(s) for s in world.segments()] == [
        (tm.MapSegment.Kind.LINE, 10, 100, 10, 0, 2),
        (tm.MapSegment.Kind.WALL, 0, 90, 50, 90, 4),
    ]
    assert world.layer_count == 1 and world.layer_index("ground") == 0
    assert [as_tuple(s) for s in world.layer_segments(0)] == [as_tuple(s) for s in world.segments()]
    assert world.transition_count == 0


def test_version_one_without_lines_has_an_empty_ground_layer():
    world = tm.WorldMap()
    world.parse_ftmap(v1(', "layers": [], "transitions": [' + LINE + "]"))
    assert world.segments() == [] and world.layer_count == 1 and world.layer_segments(0) == []
    assert world.transition_count == 0


def test_yaml_block_style_is_read_too():
    world = tm.WorldMap()
    world.parse_ftmap(
        "format: flowchart-table-map\nversion: '2'\ntable: {widthCm: 200, heightCm: 100}\n"
        "layers:\n  - id: ground\n    lines:\n      - {kind: wall, startX: 0, startY: 10, endX: 50, endY: 10, widthCm: 4}\n"
    )
    assert world.layer_count == 1 and len(world.walls()) == 5


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("", "ftmap root must be an object"),
        ("[1, 2]", "ftmap root must be an object"),
        ("just text", "ftmap root must be an object"),
        ('{"version": 1}', "ftmap format must be 'flowchart-table-map'"),
        ('{"format": "Flowchart-Table-Map", "version": 1}', "ftmap format must be 'flowchart-table-map'"),
        ('{"format": "flowchart-table-map"}', "ftmap version must be 1 or 2"),
        ('{"format": "flowchart-table-map", "version": 3}', "ftmap version must be 1 or 2"),
        ('{"format": "flowchart-table-map", "version": 0}', "ftmap version must be 1 or 2"),
        ('{"format": "flowchart-table-map", "version": 1}', "ftmap.table missing"),
        ('{"format": "flowchart-table-map", "version": 1, "table": 5}', "ftmap.table missing"),
        (v1(', "lines": null'), "ftmap.lines must be an array"),
        (v1(', "lines": {"a": 1}'), "ftmap.lines must be an array"),
        (v1(', "lines": [' + LINE + ", 7]"), "ftmap.lines entry must be an object"),
        (v1(', "lines": [{"kind": "Line"}]'), "ftmap.lines.kind must be 'line' or 'wall'"),
        (v1(', "lines": [{"kind": "WALL", "startX": 1}]'), "ftmap.lines.kind must be 'line' or 'wall'"),
        (v2("null"), "ftmap v2 requires a 'layers' array"),
        ('{"format": "flowchart-table-map", "version": 2, "table": {"widthCm": 1, "heightCm": 1}}',
         "ftmap v2 requires a 'layers' array"),
        (v2('[{"id": "ground"}, "deck"]'), "ftmap.layers entry must be an object"),
        (v2('[{"id": "ground", "lines": [[]]}]'), "ftmap.lines entry must be an object"),
    ],
)
def test_shape_errors_keep_the_map(loaded, text, message):
    before = snapshot(loaded)
    with pytest.raises(tm.FtmapParseError) as caught:
        loaded.parse_ftmap(text)
    assert str(caught.value) == message
    assert snapshot(loaded) == before


@pytest.mark.parametrize(
    "text",
    [
        '{"format": "flowchart-table-map", "version": 2.0}',  # not an integer
        '{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200}}',
        '{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": "wide", "heightCm": 1}}',
        v1(', "lines": [' + LINE + ', {"kind": "wall", "startX": 1, "startY": 1, "endX": 1}]'),
        v2('[{"id": "ground", "lines": [' + LINE + "]}]", ', "transitions": ["ramp"]'),
        v2('[{"id": "ground"}]', ', "transitions": [{"fromLayer": "ground", "toLayer": "deck"}]'),
    ],
)
def test_library_errors_pass_as_runtime_errors_and_keep_the_map(loaded, text):
    before = snapshot(loaded)
    with pytest.raises(RuntimeError) as caught:
        loaded.parse_ftmap(text)
    assert not isinstance(caught.value, tm.FtmapParseError)
    assert snapshot(loaded) == before


def test_missing_height_names_the_key_and_keeps_the_map(loaded):
    before = snapshot(loaded)
    with pytest.raises(RuntimeError, match="heightCm"):
        loaded.parse_ftmap('{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200}}')
    assert snapshot(loaded) == before


def test_syntax_errors_are_wrapped(loaded):
    with pytest.raises(tm.FtmapParseError, match=r"^ftmap parse error: "):
        loaded.parse_ftmap('{"format": "flowchart-table-map", ')


def test_version_may_be_a_string():
    world = tm.WorldMap()
    world.parse_ftmap(v2('[{"id": "ground"}]').replace('"version": 2', '"version": "2"'))
    assert world.layer_count == 1


def test_version_two_base_layer_choice():
    line = lambda x: '{"kind": "line", "startX": %d, "startY": 0, "endX": %d, "endY": 100, "widthCm": 1}' % (x, x)
    world = tm.WorldMap()
    world.parse_ftmap(v2('[{"id": "deck", "lines": [%s]}, {"id": "ground", "lines": [%s]}, '
                         '{"id": "ground", "lines": [%s]}]' % (line(1), line(2), line(3))))
    assert [s.start_x for s in world.segments()] == [2]
    assert world.layer_index("ground") == 1 and world.layer_count == 3

    world.parse_ftmap(v2('[{"id": "deck", "lines": [%s]}, {"id": "top"}]' % line(4)))
    assert [s.start_x for s in world.segments()] == [4]
    assert world.layer_index("ground") == -1

    world.parse_ftmap(v2("[]"))
    assert world.layer_count == 0 and world.segments() == [] and world.layer_index("ground") == -1


def test_version_two_tolerates_odd_optional_parts():
    world = tm.WorldMap()
    world.parse_ftmap(v2('[{"lines": null}, {"id": "x", "lines": {"kind": "line"}}]', ', "transitions": {"a": 1}'))
    assert world.layer_count == 2 and world.transition_count == 0
    assert world.layer_index("") == 0
    assert world.layer_segments(0) == [] and world.layer_segments(1) == []


def test_load_and_parse_agree(tables):
    path = tables / "competition_v1.ftmap"
    loaded, legacy, parsed = tm.WorldMap(), tm.WorldMap(), tm.WorldMap()
    loaded.load(str(path))
    legacy.load_ftmap(path=str(path).encode())
    parsed.parse_ftmap(content=path.read_text())
    assert snapshot(loaded) == snapshot(legacy) == snapshot(parsed)


def test_load_takes_only_text_paths(tables):
    with pytest.raises(TypeError):
        tm.WorldMap().load(tables / "competition_v1.ftmap")


@pytest.mark.parametrize("name", ["no-such-file.ftmap", ""])
def test_load_of_a_missing_file(loaded, tmp_path, name):
    path = str(tmp_path / name) if name else ""
    before = snapshot(loaded)
    with pytest.raises(tm.FtmapParseError) as caught:
        loaded.load(path)
    assert str(caught.value) == "cannot open ftmap file: " + path
    assert snapshot(loaded) == before


class TestUntrustedInput:
    """Files come from users: every one of these ends in an exception, the map kept."""

    def test_empty_file(self, loaded, tmp_path):
        (tmp_path / "empty.ftmap").write_bytes(b"")
        with pytest.raises(tm.FtmapParseError, match=r"^ftmap root must be an object$"):
            loaded.load(str(tmp_path / "empty.ftmap"))

    def test_directory(self, loaded, tmp_path):
        before = snapshot(loaded)
        with pytest.raises(tm.FtmapParseError) as caught:
            loaded.load(str(tmp_path))
        assert str(caught.value) == "cannot open ftmap file: " + str(tmp_path)
        assert snapshot(loaded) == before

    @pytest.mark.parametrize("seed", range(8))
    def test_binary_garbage(self, loaded, tmp_path, seed):
        path = tmp_path / "garbage.ftmap"
        path.write_bytes(random.Random(seed).randbytes(64 * 1024))
        before = snapshot(loaded)
        with pytest.raises(tm.FtmapParseError):
            loaded.load(str(path))
        assert snapshot(loaded) == before

    @pytest.mark.parametrize("junk", [b"\x00\x00\x00", b"\xff\xfe{\x00", b'{"format": "\xc3\x28"}', b"\x1b[31m"])
    def test_control_and_invalid_utf8_bytes(self, loaded, tmp_path, junk):
        path = tmp_path / "junk.ftmap"
        path.write_bytes(junk)
        with pytest.raises(tm.FtmapParseError):
            loaded.load(str(path))

    @pytest.mark.parametrize(
        "text",
        [
            "[" * 100_000,
            '{"a": ' * 100_000,
            "[" * 5_000 + "]" * 5_000,
            "- " * 100_000 + "x",
            "".join(" " * i + "k:\n" for i in range(3_000)),
        ],
        ids=["flow-sequences", "flow-mappings", "balanced", "block-sequences", "block-mappings"],
    )
    def test_deep_nesting(self, loaded, text):
        before = snapshot(loaded)
        with pytest.raises(tm.FtmapParseError, match=r"^ftmap parse error: "):
            loaded.parse_ftmap(text)
        assert snapshot(loaded) == before

    # A bad entry at the end of the shared list is never reached: the layers and
    # the segments they name are weighed before any segment is read.
    @pytest.mark.parametrize("tail", ["", ", {kind: Line}"], ids=["valid-entries", "bad-last-entry"])
    def test_aliases_cannot_multiply_a_document(self, loaded, tail):
        segment = "{kind: line, startX: 0, startY: 0, endX: 1, endY: 1, widthCm: 1}"
        text = (
            "format: flowchart-table-map\nversion: 2\ntable: {widthCm: 1, heightCm: 1}\n"
            "many: &many [" + ", ".join([segment] * 5_000) + tail + "]\n"
            "layers: [" + ", ".join(["{lines: *many}"] * 50_000) + "]\n"
        )
        before = snapshot(loaded)
        with pytest.raises(tm.FtmapParseError, match=r"^ftmap parse error: .*aliases"):
            loaded.parse_ftmap(text)
        assert snapshot(loaded) == before

    @pytest.mark.parametrize(
        "document",
        [
            # Each segment's startX names one number a million characters long.
            "'format: flowchart-table-map\\nversion: 1\\ntable: {widthCm: 1, heightCm: 1}\\n'"
            " + 'n: &n ' + '0' * 1_000_000 + '1\\n'"
            " + 's: &s {kind: line, startX: *n, startY: 0, endX: 1, endY: 1, widthCm: 1}\\n'"
            " + 'lines: [' + ', '.join(['*s'] * 30_000) + ']\\n'",
            # Each layer's name is one text a million characters long.
            "'format: flowchart-table-map\\nversion: 2\\ntable: {widthCm: 1, heightCm: 1}\\n'"
            " + 'big: &big ' + 'x' * 1_000_000 + '\\n'"
            " + 'layers: [' + ', '.join(['{name: *big}'] * 30_000) + ']\\n'",
        ],
        ids=["long-number", "long-name"],
    )
    def test_long_texts_named_by_aliases_are_refused(self, run_alone, document):
        result = run_alone(
            """
            import tarvio.map as tm
            try:
                tm.WorldMap().parse_ftmap(%s)
            except tm.FtmapParseError as error:
                print(error)
            """ % document
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "ftmap parse error: document expands beyond its own size through aliases\n"

    def test_aliases_within_the_document_size_are_read(self):
        world = tm.WorldMap()
        world.parse_ftmap(
            "format: flowchart-table-map\nversion: 1\ntable: {widthCm: 10, heightCm: 10}\n"
            "lines: [&a {kind: line, startX: 0, startY: 5, endX: 10, endY: 5, widthCm: 1}, *a, *a]\n"
        )
        assert len(world.segments()) == 3

    @pytest.mark.parametrize("kind", ["fifo", "device"])
    def test_what_is_not_a_regular_file_is_refused_at_once(self, run_alone, tmp_path, kind):
        # A FIFO without a writer used to block in open(), /dev/zero to read without end.
        path = tmp_path / "table.ftmap"
        if kind == "fifo":
            os.mkfifo(path)
        else:
            path = "/dev/zero"
        result = run_alone(
            """
            import sys
            import tarvio.map as tm
            world = tm.WorldMap()
            world.set_table(30, 40)
            try:
                world.load(sys.argv[1])
            except tm.FtmapParseError as error:
                print(error)
            print(repr(world))
            """,
            path,
            timeout=30,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "cannot open ftmap file: %s" % path,
            "TableMap(30.000000x40.000000cm, 0 lines, 4 walls)",
        ]

    def test_links_to_regular_files_are_read(self, tables, tmp_path):
        link = tmp_path / "table.ftmap"
        link.symlink_to(tables / "competition_v1.ftmap")
        linked, direct = tm.WorldMap(), tm.WorldMap()
        linked.load(str(link))
        direct.load(str(tables / "competition_v1.ftmap"))
        assert snapshot(linked) == snapshot(direct)

    def test_path_with_a_nul_byte(self, loaded, tables):
        path = str(tables / "competition_v1.ftmap") + "\0.txt"
        with pytest.raises(tm.FtmapParseError, match=r"^cannot open ftmap file: "):
            loaded.load(path)

    def test_ten_megabyte_document_failing_at_its_last_entry(self, loaded, tmp_path):
        entry = {"kind": "line", "startX": 1.5, "startY": 2.5, "endX": 3.5, "endY": 4.5, "widthCm": 1.9}
        count = 10_000_000 // len(json.dumps(entry))
        lines = [entry] * count + [dict(entry, kind="Line")]
        path = tmp_path / "huge.ftmap"
        path.write_text(json.dumps({"format": "flowchart-table-map", "version": 1,
                                    "table": {"widthCm": 200, "heightCm": 100}, "lines": lines}))
        assert path.stat().st_size > 10_000_000
        before = snapshot(loaded)
        with pytest.raises(tm.FtmapParseError, match=r"^ftmap.lines.kind must be 'line' or 'wall'$"):
            loaded.load(str(path))
        assert snapshot(loaded) == before

    def test_ten_megabyte_unterminated_string(self, loaded):
        with pytest.raises(tm.FtmapParseError, match=r"^ftmap parse error: "):
            loaded.parse_ftmap('{"format": "' + "x" * 10_000_000)


def shared_lines_document(count, decks, aliased):
    """A table whose decks carry the ground's lines again: named through an anchor
    and aliases, or written out in full each time."""
    lines = "".join(
        "      - {kind: %s, startX: %d.5, startY: 5, endX: %d.5, endY: 115.25, widthCm: 1.9}\n"
        % ("wall" if i % 5 == 0 else "line", i % 240, i % 240)
        for i in range(count)
    )
    text = ("format: flowchart-table-map\nversion: 2\ntable: {widthCm: 243.84, heightCm: 121.92}\nlayers:\n"
            "  - id: ground\n    name: Ground\n    lines:" + (" &base\n" if aliased else "\n") + lines)
    for deck in range(decks):
        text += "  - id: deck%d\n    zCm: %d\n    lines:" % (deck, 5 * (deck + 1))
        text += " *base\n" if aliased else "\n" + lines
    return text


@pytest.mark.parametrize(("count", "decks"), [(20, 3), (500, 8)])
def test_documents_that_reuse_lines_through_aliases_read_as_written_out(count, decks):
    aliased, written = tm.WorldMap(), tm.WorldMap()
    aliased.parse_ftmap(shared_lines_document(count, decks, aliased=True))
    written.parse_ftmap(shared_lines_document(count, decks, aliased=False))
    assert aliased.layer_count == decks + 1 and len(aliased.segments()) == count
    assert snapshot(aliased) == snapshot(written)


def test_version_one_segments_may_repeat_one_anchored_entry():
    wall = "{kind: wall, startX: 20, startY: 30, endX: 80, endY: 30, widthCm: 2}"
    head = "format: flowchart-table-map\nversion: 1\ntable: {widthCm: 200, heightCm: 100}\nlines:\n"
    aliased, written = tm.WorldMap(), tm.WorldMap()
    aliased.parse_ftmap(head + "  - &s " + wall + "\n" + "  - *s\n" * 10)
    written.parse_ftmap(head + ("  - " + wall + "\n") * 11)
    assert len(aliased.walls()) == 11 + 4
    assert snapshot(aliased) == snapshot(written)


def test_messages_quoting_bytes_that_are_not_utf8_stay_readable(loaded, tmp_path):
    with pytest.raises(tm.FtmapParseError, match=r"^ftmap parse error: .*\\xc7"):
        loaded.parse_ftmap(b'{"a": "\\\xc7"}')
    path = bytes(tmp_path) + b"/\xff.ftmap"
    with pytest.raises(tm.FtmapParseError) as caught:
        loaded.load(path)
    assert str(caught.value) == "cannot open ftmap file: " + path.decode(errors="backslashreplace")

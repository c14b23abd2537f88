"""A native FtmapParseError leaving any module's call surfaces as tarvio.map.FtmapParseError."""

import pytest

import tarvio.map as tm

probe = pytest.importorskip("_tarvio_map_probe")


def test_error_thrown_by_another_module():
    with pytest.raises(tm.FtmapParseError) as caught:
        probe.throw_parse_error("from elsewhere")
    assert type(caught.value) is tm.FtmapParseError
    assert str(caught.value) == "from elsewhere"


def test_error_thrown_by_the_reader_under_another_module():
    with pytest.raises(tm.FtmapParseError, match=r"^ftmap root must be an object$"):
        probe.parse_ftmap("")
    assert probe.parse_ftmap('{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 1, "heightCm": 1}}') == 0


def test_library_errors_under_another_module_stay_runtime_errors():
    with pytest.raises(RuntimeError) as caught:
        probe.parse_ftmap('{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 1}}')
    assert not isinstance(caught.value, tm.FtmapParseError)

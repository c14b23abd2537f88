import json
import pathlib

import pytest

TABLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "tables"


@pytest.fixture
def sim():
    from tarvio import sim

    return sim


@pytest.fixture
def tmap():
    from tarvio import map as tmap

    return tmap


@pytest.fixture
def make_map(tmap):
    """make_map(walls=[(x0, y0, x1, y1, width)], lines=[...], table=(w, h)) -> WorldMap"""

    def build(walls=(), lines=(), table=None):
        world_map = tmap.WorldMap()
        if table:
            world_map.set_table(*table)
        for kind, segments in ((tmap.MapSegment.Kind.WALL, walls), (tmap.MapSegment.Kind.LINE, lines)):
            for x0, y0, x1, y1, *width in segments:
                segment = tmap.MapSegment()
                segment.kind = kind
                segment.start_x, segment.start_y, segment.end_x, segment.end_y = x0, y0, x1, y1
                segment.width_cm = width[0] if width else 0.0
                world_map.add_segment(segment)
        return world_map

    return build


@pytest.fixture
def table_path():
    return lambda name: TABLES / name


@pytest.fixture
def table_document():
    """The ftmap document of a fixture table as a dict, to load as is or changed."""

    def load(name):
        return json.loads((TABLES / name).read_text())

    return load


@pytest.fixture
def map_from_document(tmap):
    def parse(document):
        world_map = tmap.WorldMap()
        world_map.parse_ftmap(json.dumps(document))
        return world_map

    return parse

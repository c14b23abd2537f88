import pathlib

import pytest

_TABLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "tables"


@pytest.fixture
def tables():
    """The shipped competition table maps."""
    return _TABLES

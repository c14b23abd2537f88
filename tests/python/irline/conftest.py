import pytest

# hal registers AnalogSensor, the base class of IRSensor: it must come first.
from tarvio import hal  # noqa: F401
from tarvio import irline  # noqa: F401


@pytest.fixture(autouse=True)
def working_directory(tmp_path, monkeypatch):
    """Every test gets an empty working directory: the calibration file lives there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def calibration_path(working_directory):
    return working_directory / "tarvio.calibration.yml"


@pytest.fixture
def store_ir_sets(calibration_path):
    """Writes a calibration file holding the given {set: (white, black)} line-sensor
    sets and returns its text."""

    def store(sets):
        lines = ["root:", "  ir-calibration:"]
        for name, (white, black) in sets.items():
            lines += [f"    {name}:", f"      white_tresh: {white}", f"      black_tresh: {black}"]
        text = "\n".join(lines) + "\n"
        calibration_path.write_text(text)
        return text

    return store

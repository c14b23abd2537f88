"""What a binding raises for bytes where text belongs.

A text field takes str only, so whatever it holds reads back.
"""

import pytest

from tarvio import sim


@pytest.mark.parametrize(
    "make, attribute, value, error, match",
    [
        (sim.SensorMount, "name", b"\xff", TypeError, "incompatible function arguments"),
        (sim.RobotConfig, "drive_type", b"\xc3", TypeError, "incompatible function arguments"),
        (sim.RobotConfig, "drive_type", b"mecanum", TypeError, "incompatible function arguments"),
    ],
)
def test_refused_property_values(make, attribute, value, error, match):
    with pytest.raises(error, match=match):
        setattr(make(), attribute, value)


@pytest.mark.parametrize("make, attribute", [(sim.SensorMount, "name"), (sim.RobotConfig, "drive_type")])
@pytest.mark.parametrize("text", ["", "mecanum", "Sensör ⟂ 1", "a\0b"])
def test_text_fields_read_back_what_they_took(make, attribute, text):
    target = make()
    setattr(target, attribute, text)
    assert getattr(target, attribute) == text

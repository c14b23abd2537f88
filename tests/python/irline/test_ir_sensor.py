import math

import numpy
import pytest

from tarvio import hal
from tarvio.irline import IRSensor

NOT_CALIBRATED = "IRSensor port {} is not calibrated; cannot answer {}. Calibrate the sensor or store calibration first."


def test_is_an_analog_sensor_of_hal():
    sensor = IRSensor(1)
    assert isinstance(sensor, hal.AnalogSensor)
    assert sensor.port == 1
    assert 0 <= sensor.read() <= 1023


def test_port_out_of_range_raises_index_error():
    with pytest.raises(IndexError, match="^Port number out of range$"):
        IRSensor(6)


@pytest.mark.parametrize("query", ["isOnBlack", "isOnWhite", "probabilityOfBlack", "probabilityOfWhite"])
def test_uncalibrated_queries_raise(query):
    sensor = IRSensor(0)
    assert not sensor.isCalibrated()
    with pytest.raises(RuntimeError) as error:
        getattr(sensor, query)()
    assert str(error.value) == NOT_CALIBRATED.format(0, query)


def test_thresholds_are_read_only():
    sensor = IRSensor(0)
    sensor.setCalibration(900, 100)
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (900, 100)
    with pytest.raises(AttributeError):
        sensor.whiteThreshold = 5
    with pytest.raises(AttributeError):
        sensor.blackThreshold = 5


def test_probabilities_between_white_100_and_black_900():
    # Without a simulator the port reads its stock value, 511 or 512.
    sensor = IRSensor(4)
    sensor.setCalibration(900.0, 100.0)
    black = sensor.probabilityOfBlack()
    assert (511 - 100) / 800 <= black <= (512 - 100) / 800
    assert 1 - (512 - 100) / 800 <= sensor.probabilityOfWhite() <= 1 - (511 - 100) / 800
    assert not sensor.isOnWhite()
    assert not sensor.isOnBlack()


def test_black_threshold_below_white():
    sensor = IRSensor(4)
    sensor.setCalibration(200.0, 800.0)
    assert sensor.isOnWhite()
    assert sensor.isOnBlack()
    assert sensor.probabilityOfBlack() == 0.0
    assert sensor.probabilityOfWhite() == 1.0


@pytest.mark.parametrize(
    "values, message",
    [
        ([], "Calibration aborted: no values provided."),
        ([300.0] * 20, "Calibration aborted: insufficient sensor range (0.000000)."),
        (
            [100, 650],
            "Calibration aborted: centroids too close (white=100.000000, black=650.000000, "
            "separation=550.000000, range=550.000000).",
        ),
    ],
)
def test_calibration_aborts(values, message, capfd):
    sensor = IRSensor(2)
    assert sensor.calibrate(values) is False
    assert message in capfd.readouterr().err
    assert not sensor.isCalibrated()


@pytest.mark.parametrize(
    "values",
    [
        [math.nan, 0.0, 1000.0],
        [0.0, 1000.0, math.inf],
        [-math.inf, 0.0, 1000.0],
        numpy.array([0.0, numpy.nan, 1000.0] * 50),
        [0.0, 1000.0, 1e300],  # too large for the sensor's single precision: infinite
    ],
)
def test_calibration_refuses_non_finite_values(values, capfd):
    fresh = IRSensor(2)
    assert fresh.calibrate(values) is False
    assert not fresh.isCalibrated()
    calibrated = IRSensor(3)
    calibrated.setCalibration(800.0, 200.0)
    assert calibrated.calibrate(values) is False
    assert (calibrated.whiteThreshold, calibrated.blackThreshold) == (200.0, 800.0)
    err = capfd.readouterr().err
    assert err.count("Calibration aborted: non-finite sensor value.") == 2
    assert "Calibration successful" not in err


def test_calibration_takes_the_cluster_centres(capfd):
    sensor = IRSensor(2)
    assert sensor.calibrate((100,) * 200 + (900,) * 200) is True
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (100.0, 900.0)
    assert sensor.isCalibrated()
    assert (
        "Calibration successful (port 2): whiteThreshold=100.000000, blackThreshold=900.000000, "
        "separation=800.000000, range=800.000000\n" in capfd.readouterr().err
    )


def test_calibrate_refuses_non_numbers():
    with pytest.raises(TypeError):
        IRSensor(2).calibrate(["dark", "light"])


def test_new_sensor_takes_its_stored_default_set(store_ir_sets):
    store_ir_sets({"default_port3": (150, 850)})
    sensor = IRSensor(3)
    assert sensor.isCalibrated()
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (150.0, 850.0)
    assert not IRSensor(5).isCalibrated()


@pytest.mark.parametrize("text", ["root: [unclosed\n", "root:\n  ir-calibration: 7\n"])
def test_malformed_calibration_file_fails_construction_and_frees_the_port(text, capfd, calibration_path):
    calibration_path.write_text(text)
    with pytest.raises(RuntimeError):
        IRSensor(3)
    assert calibration_path.read_text() == text
    calibration_path.unlink()
    capfd.readouterr()
    IRSensor(3)
    assert "already in use" not in capfd.readouterr().err


@pytest.mark.parametrize("stored", ["'{}'", "'{'", "'{0:d} x'"])
def test_stored_text_with_braces_is_logged_as_it_stands(stored, capfd, calibration_path):
    calibration_path.write_text(
        f"root:\n  ir-calibration:\n    default_port3:\n      white_tresh: {stored}\n      black_tresh: 1\n"
    )
    # The text is no number, so the conversion fails; the log line must not.
    with pytest.raises(RuntimeError, match="bad conversion"):
        IRSensor(3)
    assert "CalibrationStore] " + stored.strip("'") + "\n" in capfd.readouterr().err


def test_shares_the_analog_port_registry_with_hal(capfd):
    first = hal.AnalogSensor(2)
    second = IRSensor(2)
    assert "Analog port 2 is already in use!" in capfd.readouterr().err
    del first, second
    third = IRSensor(2)
    assert "already in use" not in capfd.readouterr().err
    del third

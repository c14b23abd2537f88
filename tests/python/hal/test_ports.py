import math

import pytest

from tarvio import hal

OUT_OF_RANGE = "Port number out of range"


@pytest.mark.parametrize(
    "make, port",
    [
        (hal.AnalogSensor, 6),
        (hal.AnalogSensor, -1),
        (hal.DigitalSensor, 16),
        (hal.DigitalSensor, -1),
        (hal.Servo, 5),
        (hal.Servo, -1),
        (hal.Motor, 5),
        (hal.Motor, -1),
        (lambda port: hal.ButtonGroup([port]), 16),
    ],
)
def test_out_of_range_ports_raise_index_error(make, port):
    with pytest.raises(IndexError) as error:
        make(port)
    assert str(error.value) == OUT_OF_RANGE


@pytest.mark.parametrize(
    "make, port",
    [(hal.AnalogSensor, 5), (hal.DigitalSensor, 15), (hal.Servo, 4), (hal.Motor, 4)],
)
def test_highest_ports_are_accepted(make, port):
    assert make(port).port == port


@pytest.mark.parametrize(
    "make, message",
    [
        (hal.AnalogSensor, "Analog port 2 is already in use!"),
        (hal.DigitalSensor, "Digital port 2 is already in use!"),
        (hal.Servo, "Servo port 2 is already in use!"),
        (hal.Motor, "Motor port 2 is already in use!"),
    ],
)
def test_a_second_device_on_a_port_only_warns(capfd, make, message):
    first = make(2)
    capfd.readouterr()
    second = make(2)
    err = capfd.readouterr().err
    assert f"[warning] " in err and message in err
    assert first.port == second.port == 2


def test_destroying_a_device_releases_its_port(capfd):
    sensor = hal.AnalogSensor(1)
    del sensor
    capfd.readouterr()
    again = hal.AnalogSensor(1)
    assert "already in use" not in capfd.readouterr().err
    del again


def test_two_analog_sensors_on_one_port_read_alike():
    first, second = hal.AnalogSensor(4), hal.AnalogSensor(4)
    assert 0 <= first.read() <= 1023
    assert abs(first.read() - second.read()) <= 40


def test_button_group_ports_and_base():
    group = hal.ButtonGroup((3, 1))
    assert group.ports() == [3, 1]
    assert group.port == 3
    assert isinstance(group, hal.DigitalSensor)
    returned = group.ports()
    returned.append(9)
    assert group.ports() == [3, 1]


def test_button_group_reads_like_its_sensor():
    assert hal.ButtonGroup([3]).read() == hal.DigitalSensor(3).read() is False


def test_empty_button_group_raises_value_error():
    with pytest.raises(ValueError, match="^ButtonGroup requires at least one port$"):
        hal.ButtonGroup([])


@pytest.mark.parametrize("ports", ["13", b"\x01"])
def test_button_group_refuses_text(ports):
    with pytest.raises(TypeError):
        hal.ButtonGroup(ports)


def test_failed_button_group_releases_the_ports_it_claimed(capfd):
    with pytest.raises(IndexError, match=OUT_OF_RANGE):
        hal.ButtonGroup([1, 20])
    capfd.readouterr()
    sensor = hal.DigitalSensor(1)
    assert "already in use" not in capfd.readouterr().err
    del sensor


def test_servo_positions():
    servo = hal.Servo(0)
    assert servo.get_position() == 0.0
    servo.set_position(90.7)
    assert servo.get_position() == pytest.approx(90.7, abs=1e-5)
    servo.set_smooth_position(45.0, 30.0)
    assert servo.get_position() == 45.0
    servo.disable()
    servo.enable()
    hal.Servo.fully_disable_all()


@pytest.mark.parametrize("position", [float("nan"), float("inf"), -float("inf"), 1e12, -70000.5])
def test_servo_accepts_any_float(position):
    servo = hal.Servo(1)
    servo.set_position(position)
    servo.disable()
    # The servo keeps the position as given (single precision); only the value
    # sent to the platform is converted.
    kept = servo.get_position()
    assert kept == pytest.approx(position, rel=1e-7) or (math.isnan(kept) and math.isnan(position))

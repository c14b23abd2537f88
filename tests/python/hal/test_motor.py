import math

import numpy as np
import pytest

from tarvio import foundation as fd
from tarvio import hal

INF = float("inf")
NAN = float("nan")


def calibration(**fields):
    result = fd.MotorCalibration()
    for name, value in fields.items():
        setattr(result, name, value)
    return result


@pytest.mark.parametrize(
    "fields, message",
    [
        (dict(ticks_to_rad=0.0, vel_lpf_alpha=2.0), "MotorCalibration: ticks_to_rad must be > 0"),
        (dict(ticks_to_rad=NAN), "MotorCalibration: ticks_to_rad must be > 0"),
        (dict(vel_lpf_alpha=2.0), "MotorCalibration: vel_lpf_alpha must be in [0, 1]"),
        (dict(vel_lpf_alpha=NAN), "MotorCalibration: vel_lpf_alpha must be in [0, 1]"),
        (dict(bemf_offset=INF), "MotorCalibration: bemf_offset must be finite"),
        (dict(static_friction_pct=-1e-300), "MotorCalibration: static_friction_pct must be finite and >= 0"),
        (dict(static_friction_pct=NAN), "MotorCalibration: static_friction_pct must be finite and >= 0"),
        (dict(pid=fd.PidGains(1.0, 0.0, INF)), "MotorCalibration: pid gains must be finite"),
    ],
)
def test_invalid_calibration_raises_value_error_and_claims_no_port(capfd, fields, message):
    with pytest.raises(ValueError) as error:
        hal.Motor(3, False, calibration(**fields))
    assert str(error.value) == message
    capfd.readouterr()
    motor = hal.Motor(3)
    assert "already in use" not in capfd.readouterr().err
    with pytest.raises(ValueError) as error:
        motor.set_calibration(calibration(**fields))
    assert str(error.value) == message
    assert motor.get_calibration().ticks_to_rad == pytest.approx(2 * math.pi / 1440)


@pytest.mark.parametrize(
    "fields",
    [dict(static_friction_pct=-0.0), dict(vel_lpf_alpha=0.0), dict(vel_lpf_alpha=1.0), dict(pid=None)],
)
def test_boundary_calibrations_are_accepted(fields):
    hal.Motor(3, False, calibration(**fields))


def test_bad_calibration_wins_over_bad_port():
    with pytest.raises(ValueError):
        hal.Motor(9, False, calibration(ticks_to_rad=-1.0))


def test_get_calibration_returns_a_copy():
    motor = hal.Motor(0)
    returned = motor.get_calibration()
    assert returned.ticks_to_rad == pytest.approx(2 * math.pi / 1440)
    returned.ticks_to_rad = 0.5
    assert motor.get_calibration().ticks_to_rad == pytest.approx(2 * math.pi / 1440)
    motor.set_calibration(returned)
    assert motor.get_calibration().ticks_to_rad == 0.5


@pytest.mark.parametrize("percent", [101, -101])
def test_set_speed_out_of_range_raises_index_error(percent):
    with pytest.raises(IndexError) as error:
        hal.Motor(0).set_speed(percent)
    assert str(error.value) == "speed -100 - 100"


@pytest.mark.parametrize(
    "inverted, percent, direction, duty",
    [(False, 100, 2, 400), (True, 100, 1, 400), (True, -100, 2, 400), (False, -25, 1, 100), (True, 0, 0, 0)],
)
def test_set_speed_log_line(capfd, debug_logs, inverted, percent, direction, duty):
    motor = hal.Motor(0, inverted)
    capfd.readouterr()
    motor.set_speed(percent)
    err = capfd.readouterr().err
    flag = "true" if inverted else "false"
    assert (f"[debug] [modules/libtvo-platforms/mock/motor/src/Motor] Mock Motor port=0 setSpeed "
            f"percent={percent} dir={direction} duty={duty} inverted={flag}") in err


def test_motor_log_lines(capfd, debug_logs):
    motor = hal.Motor(1, True)
    assert "[info] [modules/libtvo-platforms/mock/motor/src/Motor] Mock Motor ctor port=1 inverted=true" in \
        capfd.readouterr().err
    calls = [
        (lambda: motor.set_velocity(50), "[debug]", "Mock Motor port=1 setVelocity=50 inverted=true"),
        (lambda: motor.move_to_position(10, 20), "[debug]", "Mock Motor port=1 moveToPosition vel=10 goal=20"),
        (lambda: motor.move_relative(5, -7), "[debug]", "Mock Motor port=1 moveRelative vel=5 delta=-7"),
        (motor.reset_position_counter, "[debug]", "Mock Motor port=1 resetPositionCounter"),
        (motor.brake, "[info]", "Mock Motor port=1 brake"),
        (motor.off, "[info]", "Mock Motor port=1 off"),
        (hal.Motor.disable_all, "[info]", "Mock Motor disableAll executed"),
        (hal.Motor.enable_all, "[info]", "Mock Motor enableAll executed (no-op on mock)"),
        (lambda: motor.set_calibration(calibration(ticks_to_rad=0.25)), "[info]",
         "Mock Motor port=1 setCalibration ticks_to_rad=0.25"),
    ]
    for call, level, text in calls:
        call()
        assert f"{level} [modules/libtvo-platforms/mock/motor/src/Motor] {text}" in capfd.readouterr().err


def test_firmware_gains_are_logged_from_calibration(capfd):
    hal.Motor(2, False, calibration(pid=fd.PidGains(2.0, 0.5, 0.25)))
    err = capfd.readouterr().err
    assert "Mock Motor port=2 setFirmwarePidGains kp=2 ki=0.5 kd=0.25" in err
    assert err.index("Mock Motor ctor port=2") < err.index("setFirmwarePidGains")


def test_destroying_a_motor_brakes_and_releases_its_port(capfd, debug_logs):
    motor = hal.Motor(2)
    motor.set_speed(60)
    capfd.readouterr()
    del motor
    lines = [line.split("] ", 3)[-1] for line in capfd.readouterr().err.splitlines()]
    assert lines == ["Destroying motor on port 2", "Mock Motor port=2 brake", "Unregistering motor port 2"]


def test_motor_on_port_4_reads_zero():
    motor = hal.Motor(4)
    motor.set_speed(100)
    assert motor.get_position() == 0
    assert motor.get_bemf() == 0
    assert motor.is_done() is True


def test_speed_mode_blocks_position_reads():
    motor = hal.Motor(0)
    fd.set_speed_mode_enabled(True)
    try:
        with pytest.raises(RuntimeError, match="Motor::getPosition"):
            motor.get_position()
    finally:
        fd.set_speed_mode_enabled(False)
    motor.get_position()


@pytest.mark.parametrize("inverted, expected", [(np.bool_(True), True), (None, False), (False, False)])
def test_inverted_argument_conversion(inverted, expected):
    assert hal.Motor(0, inverted).inverted is expected


def test_motor_properties_and_types():
    motor = hal.Motor(port=3, inverted=True)
    assert (motor.port, motor.inverted) == (3, True)
    assert isinstance(motor, hal.IMotor)
    with pytest.raises(TypeError):
        motor.set_speed(1.5)
    with pytest.raises(TypeError):
        hal.IMotor()


def test_inverted_velocity_of_the_most_negative_int_is_accepted():
    hal.Motor(0, True).set_velocity(-(2**31))


DOCS = {
    "set_velocity": "Set velocity target in BEMF units - firmware handles PID",
    "move_to_position": "Move to absolute position at given velocity",
    "move_relative": "Move relative position at given velocity",
    "get_bemf": "Read current BEMF velocity value from firmware",
    "is_done": "Check if position move is complete",
    "off": "Disable motor completely (no power, no brake — free-spinning)",
    "reset_position_counter": "Reset the position counter to zero",
}
MOTOR_DOCS = {
    "off": DOCS["off"],
    "reset_position_counter": DOCS["reset_position_counter"],
    "set_calibration": "Update motor calibration (including ticks_to_rad)",
}
MEMBERS = ["set_speed", "set_velocity", "move_to_position", "move_relative", "get_position", "get_bemf", "is_done",
           "brake", "off", "reset_position_counter", "get_calibration", "set_calibration"]


def _user_doc(function):
    """The documentation string after pybind11's signature line, or None."""
    parts = function.__doc__.split("\n\n", 1)
    return parts[1].strip() if len(parts) == 2 else None


@pytest.mark.parametrize("cls, docs", [(hal.IMotor, DOCS), (hal.Motor, MOTOR_DOCS)])
def test_motor_docstrings(cls, docs):
    for name in MEMBERS:
        assert _user_doc(getattr(cls, name)) == docs.get(name), name
    assert cls.__dict__["port"].__doc__ in (None, "")
    assert "inverted" in cls.__dict__


def test_static_methods():
    assert _user_doc(hal.Motor.send_heartbeat) == \
        "Send a heartbeat to mcu-link-daemon to keep the hardware watchdog alive."
    hal.Motor.enable_all()
    hal.Motor.disable_all()


def test_send_heartbeat_warns_once_per_process(run_python):
    result = run_python("from tarvio import hal\nfor _ in range(3): hal.Motor.send_heartbeat()\n")
    warning = ("[warning] [modules/libtvo-hal/bindings/motor] Motor.send_heartbeat() is ignored; "
               "heartbeat ownership is handled by the shared daemon")
    assert result.returncode == 0, result.stderr
    assert result.stderr.count(warning) == 1


def test_filtered_send_heartbeat_still_claims_the_flag(run_python):
    result = run_python(
        "from tarvio import foundation as fd, hal\n"
        "fd.set_global_level(fd.Level.error)\n"
        "hal.Motor.send_heartbeat()\n"
        "fd.clear_filters()\n"
        "hal.Motor.send_heartbeat()\n"
    )
    assert result.returncode == 0, result.stderr
    assert "send_heartbeat" not in result.stderr

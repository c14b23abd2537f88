import math

import numpy as np
import pytest

from tarvio import foundation as fd


@pytest.mark.parametrize(
    "velocity, acceleration, expected",
    [(1.0, 0.0, 2.5), (-1.0, 0.0, -2.5), (0.0, 0.0, 0.0), (0.0, 3.0, 0.30000000000000004), (-0.0, 0.0, 0.0)],
)
def test_feedforward_static_term_follows_the_sign(velocity, acceleration, expected):
    ff = fd.FeedforwardController(fd.Feedforward(kS=0.5, kV=2.0, kA=0.1))
    assert ff.calculate(velocity, acceleration) == expected


def test_feedforward_nan_velocity_propagates():
    assert math.isnan(fd.FeedforwardController(fd.Feedforward(0.5, 0.0, 0.0)).calculate(float("nan")))
    with pytest.raises(TypeError):
        fd.Feedforward(kS=0.5)  # all three or none


def test_feedforward_config_is_a_view_of_the_controller():
    ff = fd.FeedforwardController()
    ff.config.kV = 2.0
    assert ff.calculate(1.5) == 3.0
    ff.config = fd.Feedforward(1, 0, 0)
    assert ff.calculate(-2.0, acceleration=5) == -1.0


def test_pid_controller_copies_its_config_and_tracks_state():
    config = fd.PidConfig(kp=0.0, ki=1.0)
    pid = fd.PidController(config)
    config.ki = 100.0
    assert pid.update(2.0, 0.5) == 1.0
    assert pid.integral == 1.0
    pid.reset()
    assert pid.integral == 0.0 and pid.derivative == 0.0
    pid.set_gains(kp=2.0, ki=0.0, kd=0.0)
    assert pid.update(error=1.0, dt=0.1) == 2.0
    assert fd.PidController().update(100.0, 0.1) == 10.0  # default output clamp


def test_speed_mode_flag_converts_truth_values():
    try:
        for value, expected in [(True, True), (False, False), (np.bool_(True), True), (None, False), (2, True), (0.0, False)]:
            fd.set_speed_mode_enabled(value)
            assert fd.is_speed_mode_enabled() is expected
        for bad in ["yes", [1]]:
            with pytest.raises(TypeError):
                fd.set_speed_mode_enabled(bad)
    finally:
        fd.set_speed_mode_enabled(False)
    assert "Return True if SpeedMode is currently active (BEMF disabled)." in fd.is_speed_mode_enabled.__doc__
    assert "calling it directly bypasses the firmware handshake" in fd.set_speed_mode_enabled.__doc__


def test_transport_stub():
    with pytest.raises(RuntimeError, match=r"^tarvio transport is not available in this build \(mock driver bundle\)$"):
        fd.get_transport()
    assert fd.shutdown_transport() is None
    assert fd.shutdown_transport() is None
    with pytest.raises(TypeError):
        fd.Subscription()

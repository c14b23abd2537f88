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


# Each sequence has a step whose derivative sample is finite but whose low-pass
# step overflows; the controller must come out of it with a finite derivative
# and go on giving finite outputs (with kd = 0, exactly kp * error).
@pytest.mark.parametrize(
    "config, steps",
    [
        (fd.PidConfig(), [(0.0, 1e-310), (-0.017, 1e-310), (0.0, 1e-310)]),
        (fd.PidConfig(kd=1.0), [(0.0, 1e-310), (-0.017, 1e-310), (0.0, 1e-310)]),
        (fd.PidConfig(kp=0.0, kd=2.0), [(0.0, 1.0), (1.7e308, 1.0), (0.0, 1.0), (1.7e308, 1.0)]),
        (fd.PidConfig(kd=0.5, derivative_lpf_alpha=1.0), [(0.0, 1e-310), (0.017, 1e-310), (0.0, 1e-310)]),
        (fd.PidConfig(ki=1.0, kd=1e300), [(0.0, 0.01), (0.017, 1e-310), (0.0, 1e-310), (0.017, 1e-310)]),
    ],
    ids=["tiny-period-kd0", "tiny-period-kd1", "huge-errors", "alpha-one", "huge-kd"],
)
def test_pid_overflowing_derivative_step_leaves_a_finite_state(config, steps):
    pid = fd.PidController(config)
    for error, dt in steps:
        assert math.isfinite(pid.update(error, dt))
        assert math.isfinite(pid.derivative)
    for error in (1.0, 0.5, -0.25):
        output = pid.update(error, 0.01)
        assert math.isfinite(output) and math.isfinite(pid.derivative)
        if config.kd == 0.0 and config.ki == 0.0:
            assert output == config.kp * error


def test_pid_overflowing_filter_step_keeps_the_previous_derivative():
    pid = fd.PidController()
    assert [pid.update(e, 1e-310) for e in (0.0, -0.017, 0.0)] == [0.0, -0.017, 0.0]
    assert pid.derivative == 0.1 * (-0.017 / 1e-310)
    assert pid.update(1.0, 0.01) == 1.0


# A finite sequence (including a skipped period and a huge but finite sample)
# gives these outputs and derivatives bit for bit.
def test_pid_finite_sequence_is_pinned():
    config = fd.PidConfig(kp=1.5, ki=0.8, kd=0.25, integral_max=2.0, integral_deadband=0.01,
                          derivative_lpf_alpha=0.3, output_min=-1e4, output_max=1e4)
    pid = fd.PidController(config)
    expected = [
        (0.4, 0.01, 0.6032000000000001, 0.0),
        (0.35, 0.01, 0.15599999999999958, -1.5000000000000013),
        (-0.2, 0.02, -2.6222000000000003, -9.3),
        (0.001, 0.005, 1.3917999999999997, 5.549999999999999),
        (5.0, 0.01, 46.00655, 153.855),
        (-7.5, 0.1, 5.7424249999999954, 70.19849999999998),
        (0.0, 0.0, 16.992424999999994, 70.19849999999998),
        (3.2, 0.0001, 8041.527793499999, 32149.138949999993),
        (-0.005, 0.01, 5601.49737225, 22408.247264999998),
        (0.9, 0.03, 3924.520427375, 15694.8230855),
        (0.91, 1e-300, 10000.0, 3.0000000000000027e+297),
        (0.5, 0.01, 10000.0, 2.100000000000002e+297),
    ]
    assert [(e, dt, pid.update(e, dt), pid.derivative) for e, dt, _, _ in expected] == expected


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

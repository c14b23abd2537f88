import gc
import math
import weakref

import numpy as np
import pytest

from tarvio import foundation as fd


@pytest.mark.parametrize(
    "value, text",
    [
        (fd.PidGains(), "PidGains(kp=1, ki=0, kd=0)"),
        (fd.PidGains(kp=1234567.0, ki=1e-7, kd=float("inf")), "PidGains(kp=1.23457e+06, ki=1e-07, kd=inf)"),
        (fd.Feedforward(0.5, 2, -0.1), "Feedforward(kS=0.5, kV=2, kA=-0.1)"),
        (
            fd.MotorCalibration(),
            "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, bemf_offset=0, static_friction_pct=0, pid=None)",
        ),
        (
            fd.PidConfig(),
            "PidConfig(kp=1, ki=0, kd=0, integral_max=10, integral_deadband=0.01, derivative_lpf_alpha=0.1,"
            " output_min=-10, output_max=10)",
        ),
        (fd.ChassisVelocity(0.25, -1, 3), "ChassisVelocity(vx=0.25, vy=-1, wz=3)"),
        (fd.VelocityCommandGain(), "VelocityCommandGain(vx=1, vy=1, wz=1)"),
        (fd.Pose(), "Pose(position=[0, 0, 0], heading=0)"),
    ],
)
def test_printed_forms(value, text):
    assert repr(value) == text
    assert str(value) == text


def test_motor_calibration_overloads_set_only_the_named_fields():
    c = fd.MotorCalibration(0.01, 0.5)
    assert (c.ticks_to_rad, c.vel_lpf_alpha, c.pid, c.bemf_offset, c.static_friction_pct) == (0.01, 0.5, None, 0.0, 0.0)
    c = fd.MotorCalibration(ticks_to_rad=-1, vel_lpf_alpha=7, static_friction_pct=2, pid=fd.PidGains(2, 1, 0))
    assert (c.ticks_to_rad, c.vel_lpf_alpha, c.static_friction_pct, c.pid.kp, c.pid.ki) == (-1, 7, 2, 2, 1)
    assert repr(c).endswith("static_friction_pct=2, pid=PidGains(kp=2, ki=1, kd=0))")
    with pytest.raises(TypeError):
        fd.MotorCalibration(0.01)
    with pytest.raises(TypeError):
        fd.MotorCalibration(0.01, 0.5, pid="gains")


def test_motor_calibration_pid_reads_as_a_view_and_assigns_as_a_copy():
    c = fd.MotorCalibration()
    gains = fd.PidGains(2, 0, 0)
    c.pid = gains
    gains.kp = 9  # the calibration holds a copy
    view = c.pid
    view.kp = 3.0
    assert repr(c).endswith("pid=PidGains(kp=3, ki=0, kd=0))")
    calibration_ref = weakref.ref(c)
    del c
    gc.collect()
    assert calibration_ref() is not None  # kept alive by the view
    assert view.kp == 3.0
    cal = calibration_ref()
    cal.pid = None
    assert cal.pid is None
    with pytest.raises(TypeError):
        cal.pid = 5
    assert cal.pid is None


def test_motor_calibration_pid_view_keeps_the_last_gains_after_emptying():
    c = fd.MotorCalibration()
    c.pid = fd.PidGains(5, 1, 2)
    view = c.pid
    c.pid = None
    assert (view.kp, view.ki, view.kd) == (5.0, 1.0, 2.0)
    c.pid = fd.PidGains(7, 0, 0)
    assert (view.kp, c.pid.kp) == (7.0, 7.0)


def test_pose_position_is_a_read_only_float32_view():
    pose = fd.Pose()
    before = pose.position
    assert before.dtype == np.float32 and before.shape == (3,)
    assert "numpy.ndarray[numpy.float32[3, 1]]" in fd.Pose.position.fget.__doc__
    pose.position = [1, 2, 3]
    assert before.tolist() == [1.0, 2.0, 3.0]
    pose.position = np.array([0.1, 0.2, 0.3])
    assert before[0] == np.float32(0.1)
    with pytest.raises(ValueError):
        before[0] = 5.0
    with pytest.raises(TypeError):
        pose.position = [1, 2]
    with pytest.raises(TypeError):
        pose.position = "abc"
    assert before.tolist() == pytest.approx([0.1, 0.2, 0.3])
    pose_ref = weakref.ref(pose)
    del pose
    gc.collect()
    assert pose_ref() is not None
    pose_ref().heading = 1.25
    assert pose_ref().heading == 1.25
    assert "heading=1.25" in repr(pose_ref())


@pytest.mark.parametrize("cls, field", [(fd.PidGains, "kp"), (fd.Feedforward, "kS"), (fd.ChassisVelocity, "vx")])
def test_three_number_records_need_all_or_none(cls, field):
    assert getattr(cls(1, 2, 3), field) == 1.0
    with pytest.raises(TypeError):
        cls(1, 2)
    obj = cls()
    with pytest.raises(TypeError):
        setattr(obj, field, "x")


def test_velocity_command_gain_accepts_keywords():
    g = fd.VelocityCommandGain(wz=0.5)
    assert (g.vx, g.vy, g.wz) == (1.0, 1.0, 0.5)


def test_pid_config_keywords_and_defaults():
    c = fd.PidConfig(output_min=-1, kd=0.5)
    assert (c.kp, c.kd, c.output_min, c.output_max, c.integral_deadband) == (1.0, 0.5, -1.0, 10.0, 0.01)
    assert math.isclose(fd.MotorCalibration().ticks_to_rad, 2 * math.pi / 1440)

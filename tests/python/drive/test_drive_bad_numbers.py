"""One bad number in a running 100 Hz drive loop on the simulated table: no wheel is
commanded beyond what the finite loop commands, and the loop carries on as before.

The wheel commands are read from the mock motors' debug log lines."""

import gc
import math
import re

import pytest
from mecanum_support import attach_mecanum_table, make_kinematics, make_motors

from tarvio import drive
from tarvio import foundation as fd
from tarvio import hal
from tarvio import sim

DT = 0.01
STEPS = 50
BAD_STEP = 25
NAN = float("nan")
INF = float("inf")
FORWARD = fd.ChassisVelocity(0.1, 0.0, 0.0)
MOCK_MOTOR_LOG = "modules/libtvo-platforms/mock/motor/src/Motor"
VELOCITY_COMMAND = re.compile(r"Mock Motor port=\d+ setVelocity=(-?\d+) ")


def open_loop():
    return drive.ChassisVelocityControlConfig()


def encoder_pid():
    """PID on vx and vy against the encoders; the turn axis stays open so that the gyro's
    random noise does not reach the commands."""
    config = drive.ChassisVelocityControlConfig()
    for axis in (config.vx, config.vy):
        axis.pid = fd.PidGains(0.5, 2.0, 0.001)
    return config


def with_vx_gains(pid=None, ff=None):
    def build():
        config = drive.ChassisVelocityControlConfig()
        if pid is not None:
            config.vx.pid = fd.PidGains(*pid)
        if ff is not None:
            config.vx.ff = fd.Feedforward(*ff)
        return config

    return build


def step(d):
    d.update(DT)


def update_with(dt):
    return lambda d: d.update(dt)


def setpoint_step(vx=0.1, vy=0.0, wz=0.0):
    def bad(d):
        d.set_velocity(fd.ChassisVelocity(vx, vy, wz))
        d.update(DT)
        d.set_velocity(FORWARD)

    return bad


def run_loop(config, bad_step, capfd):
    """Drives forward at 0.1 m/s on a fresh table, with bad_step in place of one normal
    step; returns the wheel commands, the final pose and the final encoder estimate."""
    attach_mecanum_table()
    motors = make_motors()
    d = drive.Drive(make_kinematics(motors), config, hal.IMU())
    d.set_velocity(FORWARD)
    capfd.readouterr()
    fd.set_file_level(MOCK_MOTOR_LOG, fd.Level.debug)
    try:
        for index in range(STEPS):
            (bad_step if index == BAD_STEP else step)(d)
            sim.mock.tick(DT)
    finally:
        fd.clear_filters()
    commands = [int(match) for match in VELOCITY_COMMAND.findall(capfd.readouterr().err)]
    pose, estimate = sim.mock.pose(), d.estimate_state()
    del d, motors
    gc.collect()  # frees the motor ports for the next run
    sim.mock.detach()
    return commands, pose, estimate


@pytest.mark.parametrize("config", [open_loop, encoder_pid], ids=["open_loop", "encoder_pid"])
@pytest.mark.parametrize(
    "bad_step",
    [
        update_with(NAN),
        update_with(INF),
        update_with(1e-310),
        setpoint_step(vx=NAN),
        setpoint_step(vx=INF),
        setpoint_step(vy=-INF),
        setpoint_step(wz=NAN),
    ],
    ids=["nan_period", "infinite_period", "subnormal_period", "nan_vx", "infinite_vx", "infinite_vy", "nan_wz"],
)
def test_one_bad_number_stays_within_the_finite_loop(capfd, config, bad_step):
    finite_commands, finite_pose, _ = run_loop(config(), step, capfd)
    commands, pose, estimate = run_loop(config(), bad_step, capfd)
    assert len(commands) == len(finite_commands) == 4 * STEPS
    assert max(map(abs, commands)) <= max(map(abs, finite_commands))
    # One step's worth of travel at the most (0.1 cm) is lost; the loop runs on as before.
    assert math.dist((pose.x, pose.y), (finite_pose.x, finite_pose.y)) < 0.2
    assert abs(pose.theta) < 0.01
    assert estimate.vx == pytest.approx(0.1, abs=0.01)
    assert commands[-4:] == finite_commands[-4:]


@pytest.mark.parametrize(
    "config",
    [
        with_vx_gains(pid=(NAN, 0.0, 0.0)),
        with_vx_gains(pid=(INF, 0.0, 0.0)),
        with_vx_gains(pid=(0.5, INF, 0.0)),
        with_vx_gains(pid=(0.5, 2.0, NAN)),
        with_vx_gains(ff=(0.0, INF, 0.0)),
        with_vx_gains(ff=(NAN, 1.0, 0.0)),
    ],
    ids=["nan_kp", "infinite_kp", "infinite_ki", "nan_kd", "infinite_kv", "nan_ks"],
)
def test_non_finite_gain_commands_nothing(capfd, config):
    commands, pose, _ = run_loop(config(), step, capfd)
    assert commands == [0] * (4 * STEPS)
    assert (pose.x, pose.y) == (100.0, 80.0)

import pytest

from tarvio import hal

IMU_DOCS = {
    "__init__": "Create an IMU instance",
    "read": "Read acceleration, gyroscope, and magnetometer data",
    "get_angular_velocity": "Get angular velocity (gyroscope) as (x, y, z) in rad/s",
    "get_yaw_rate": "Get angular rate along the configured turn axis in rad/s (default mode: world_z)",
    "set_yaw_rate_axis_mode": "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', "
                              "'body_y', or 'body_z'",
    "get_yaw_rate_axis_mode": "Get current turn-rate axis mode string",
    "get_linear_acceleration": "Get gravity-compensated linear acceleration as (x, y, z) in m/s²",
    "get_integrated_velocity": "Get firmware-integrated velocity as (x, y, z) in m/s",
    "reset_integrated_velocity": "Reset the firmware-integrated velocity accumulator",
    "calibrate": "Calibrate the IMU sensor",
    "get_heading": "Get firmware-computed heading in radians",
}


@pytest.fixture
def imu():
    return hal.IMU()


@pytest.mark.parametrize("name, doc", IMU_DOCS.items())
def test_docstrings(name, doc):
    assert getattr(hal.IMU, name).__doc__.split("\n\n", 1)[1].strip() == doc


def _is_triple(value):
    return isinstance(value, tuple) and len(value) == 3 and all(isinstance(v, float) for v in value)


def test_read_returns_accel_gyro_mag_triples(imu):
    accel, gyro, mag = imu.read()
    assert all(_is_triple(t) for t in (accel, gyro, mag))
    assert accel[2] == pytest.approx(9.81, abs=0.1)
    assert mag[2] == pytest.approx(1.0, abs=0.1)
    assert all(abs(v) < 0.1 for v in gyro)


def test_angular_velocity_and_zero_reads(imu):
    assert _is_triple(imu.get_angular_velocity())
    assert imu.get_linear_acceleration() == (0.0, 0.0, 0.0)
    assert imu.get_integrated_velocity() == (0.0, 0.0, 0.0)
    imu.reset_integrated_velocity()
    assert imu.get_heading() == 0.0
    assert abs(imu.get_yaw_rate()) < 0.1


def test_calibrate_logs(capfd, imu):
    imu.calibrate()
    assert ("[info] [modules/libtvo-platforms/mock/imu/src/MPU9250] [IMU Mock] Calibration complete (simulated)."
            in capfd.readouterr().err)


@pytest.mark.parametrize(
    "text, name",
    [
        ("-body_x", "body_x"),
        ("-Body X", "body_x"),
        ("HEADING", "world_z"),
        ("yaw", "world_z"),
        ("", "world_z"),
        ("-", "world_z"),
        ("y", "body_y"),
        ("body-y", "body_y"),
        ("z", "body_z"),
        ("World Z", "world_z"),
    ],
)
def test_turn_axis_modes(imu, text, name):
    imu.set_yaw_rate_axis_mode(text)
    assert imu.get_yaw_rate_axis_mode() == name


@pytest.mark.parametrize("text", ["--x", "w", "body_w", " x", "x "])
def test_invalid_turn_axis_mode_keeps_the_previous_one(imu, text):
    imu.set_yaw_rate_axis_mode("-y")
    with pytest.raises(ValueError) as error:
        imu.set_yaw_rate_axis_mode(text)
    assert str(error.value) == (f"Invalid turn axis mode '{text}'. "
                                "Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z")
    assert imu.get_yaw_rate_axis_mode() == "body_y"


def test_second_imu_only_warns(capfd):
    first = hal.IMU()
    capfd.readouterr()
    second = hal.IMU()
    assert "[warning] [modules/libtvo-platforms/mock/imu/src/MPU9250] IMU is already initialized!" in \
        capfd.readouterr().err
    del second
    third = hal.IMU()
    assert "already initialized" not in capfd.readouterr().err
    assert first.read() and third.read()


def test_imu_is_shared_between_holders():
    imus = [hal.IMU()]
    holder = imus[0]
    imus.clear()
    assert holder.get_yaw_rate_axis_mode() == "world_z"

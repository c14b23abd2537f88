import gc
import weakref

import pytest

from tarvio import hal

platform = hal.platform
Platform = platform.Platform

FAILED_IMU_SUMMARY = (
    "Platform probe: FAILED\n"
    "  - stm32_bridge: ok (mock: ok)\n"
    "  - imu: FAIL (mock: forced failure)\n"
    "  - motors: ok (mock: ok)\n"
)


@pytest.fixture(autouse=True)
def healthy_platform():
    Platform.clear_mock_probe_failures()
    yield
    Platform.clear_mock_probe_failures()


def test_submodule():
    assert platform.__doc__ == "Hardware health-check API"
    assert platform.IMU == platform.Component.IMU
    assert int(platform.IMU) == 1
    assert platform.IMU is not hal.IMU
    assert platform.STM32_BRIDGE.value == 0 and platform.MOTORS.value == 2
    assert issubclass(platform.ProbeFailedError, RuntimeError)


@pytest.mark.parametrize("cls", ["ComponentStatus", "ProbeResult", "Platform"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(platform, cls)()


def test_probe_options_defaults_and_assignment():
    options = platform.ProbeOptions()
    assert (options.stm32_timeout_ms, options.imu_timeout_ms, options.motor_timeout_ms) == (1500, 1500, 500)
    assert (options.require_stm32, options.require_imu, options.require_motors) == (True, True, False)
    options.imu_timeout_ms = 3000
    options.require_imu = False
    assert options.imu_timeout_ms == 3000
    assert options.require_imu is False

    Platform.set_mock_probe_failure(platform.IMU, True)
    result = Platform.probe(options)
    assert result
    assert [status.component for status in result.failed_components()] == [platform.IMU]


def test_healthy_probe():
    result = Platform.probe()
    assert result
    assert result.ok is True
    assert result.failed_components() == []
    assert [status.component for status in result.components] == [
        platform.STM32_BRIDGE, platform.IMU, platform.MOTORS]
    for status in result.components:
        assert repr(status).endswith(" detail='mock: ok'>")
    assert repr(result.components[0]) == "<ComponentStatus stm32_bridge ok=True detail='mock: ok'>"
    assert repr(result) == result.summary()
    assert Platform.require_healthy() is None


def test_forced_failure_of_a_required_component():
    Platform.set_mock_probe_failure(platform.IMU, True)
    result = Platform.probe()
    assert not result
    failed = result.failed_components()
    assert len(failed) == 1
    assert failed[0].component == platform.IMU
    assert failed[0].ok is False
    assert failed[0].detail == "mock: forced failure"
    assert result.summary() == FAILED_IMU_SUMMARY

    with pytest.raises(platform.ProbeFailedError) as raised:
        Platform.require_healthy()
    assert str(raised.value) == result.summary()
    with pytest.raises(RuntimeError):
        Platform.require_healthy()

    Platform.clear_mock_probe_failures()
    assert Platform.probe()
    Platform.require_healthy()


def test_forced_failure_of_an_optional_component_keeps_the_probe_ok():
    Platform.set_mock_probe_failure(platform.MOTORS, True)
    result = Platform.probe()
    assert result
    assert "  - motors: FAIL (mock: forced failure)\n" in result.summary()
    options = platform.ProbeOptions()
    options.require_motors = True
    assert not Platform.probe(options)


def test_status_without_detail_prints_without_it():
    helpers = pytest.importorskip("_hal_platform_testing")
    assert repr(helpers.component_status(platform.IMU, False, "")) == "<ComponentStatus imu ok=False>"
    assert repr(helpers.component_status(platform.MOTORS, True, "x y")) == "<ComponentStatus motors ok=True detail='x y'>"


def test_chassis_velocity_is_a_no_op_in_the_mock_bundle():
    assert Platform.command_chassis_velocity(0.1, 0.0, 0.5) is False
    assert "MOT_MODE_CHASSIS" in Platform.command_chassis_velocity.__doc__


@pytest.mark.parametrize("argument", ["not kinematics", 3, None, hal])
def test_create_odometry_wants_a_kinematics_object(argument):
    with pytest.raises(TypeError):
        Platform.create_odometry(argument)


def test_create_odometry_documentation():
    doc = Platform.create_odometry.__doc__
    assert "Construct the platform-canonical odometry implementation.\n\nEach platform bundle owns" in doc
    assert doc.rstrip().endswith("coprocessor where applicable.")


def test_create_odometry_keeps_the_kinematics_object():
    pytest.importorskip("tarvio.kinematics")
    quadroll = pytest.importorskip("tarvio.quadroll")
    motors = [hal.Motor(port) for port in range(4)]
    kinematics = quadroll.MecanumKinematics(*motors, 0.2, 0.2, 0.05)
    odometry = Platform.create_odometry(kinematics)
    assert type(odometry) is hal.IOdometry
    assert Platform.create_odometry(kinematics) is not odometry
    watched_kinematics = weakref.ref(kinematics)
    watched_motors = [weakref.ref(motor) for motor in motors]
    del kinematics, motors
    gc.collect()
    # The odometry shares only the native kinematics object (which it never uses);
    # the Python kinematics object, which alone keeps the motors, is gone with them.
    assert watched_kinematics() is None
    assert all(watched() is None for watched in watched_motors)
    assert odometry.get_heading() == 0.0


def test_registration_continues_after_servo():
    names = list(vars(hal))
    expected = ["Servo", "DistanceFromOrigin", "OdometrySource", "IOdometry", "platform", "_HeartbeatDiagTuple",
                "heartbeat_diagnostics"]
    assert [name for name in names if name in expected] == expected

import math

import pytest

from tarvio import foundation as fd
from tarvio import hal

helpers = pytest.importorskip("_hal_platform_testing")


@pytest.fixture
def odometry():
    yield helpers.mock_odometry()
    helpers.detach_sim()


@pytest.fixture
def placed(odometry):
    """An odometry over an attached simulator; place(x_cm, y_cm, theta) moves its robot."""
    helpers.attach_sim()

    def place(x_cm, y_cm, theta=0.0):
        assert helpers.place_robot(x_cm, y_cm, theta)

    return odometry, place


def test_types_cannot_be_constructed_from_python():
    with pytest.raises(TypeError):
        hal.IOdometry()
    with pytest.raises(TypeError):
        hal.DistanceFromOrigin()


def test_fresh_odometry_without_simulator_reads_zero(odometry):
    assert repr(odometry.get_distance_from_origin()) == (
        "DistanceFromOrigin(forward=0.000000, lateral=0.000000, straight_line=0.000000)")
    pose = odometry.get_pose()
    assert list(pose.position) == [0.0, 0.0, 0.0]
    assert pose.heading == 0.0
    assert odometry.get_heading() == 0.0
    odometry.update(0.01)
    assert odometry.get_path_length() == 0.0


def test_pose_and_distance_are_in_metres(placed):
    odometry, place = placed
    place(300.0, -400.0, 0.5)
    pose = odometry.get_pose()
    assert isinstance(pose, fd.Pose)
    assert list(pose.position) == pytest.approx([3.0, -4.0, 0.0])
    assert pose.heading == pytest.approx(0.5)
    distance = odometry.get_distance_from_origin()
    assert isinstance(distance, hal.DistanceFromOrigin)
    assert (distance.forward, distance.lateral, distance.straight_line) == pytest.approx((3.0, -4.0, 5.0))
    assert odometry.get_internal_distance_from_origin().straight_line == pytest.approx(5.0)
    assert odometry.get_heading() == pytest.approx(0.5)
    assert odometry.get_absolute_heading() == pytest.approx(0.5)
    assert odometry.get_internal_heading() == pytest.approx(0.5)


def test_negative_distance_prints_with_its_sign(placed):
    odometry, place = placed
    place(-25.0, 0.0)
    assert "forward=-0.250000" in repr(odometry.get_distance_from_origin())


def test_path_length_and_reset(placed):
    odometry, place = placed
    odometry.update(0.01)
    place(30.0, 40.0)
    odometry.update(0.01)
    assert odometry.get_path_length() == pytest.approx(0.5)
    odometry.reset()
    assert odometry.get_path_length() == pytest.approx(0.5)
    place(100.0, 40.0)
    odometry.update(0.01)
    assert odometry.get_path_length() == pytest.approx(0.5)


@pytest.mark.parametrize("heading, target, error", [
    (3.0, 0.0, -3.0),
    (-3.0, 3.0, 6.0 - 2.0 * math.pi),
    (0.0, math.pi, -math.pi),
])
def test_heading_error_is_wrapped(placed, heading, target, error):
    odometry, place = placed
    place(0.0, 0.0, heading)
    assert odometry.get_heading_error(target) == pytest.approx(error, abs=1e-6)


def test_sources(odometry):
    assert odometry.get_preferred_source() == hal.OdometrySource.INTERNAL
    assert odometry.get_active_source() == hal.OdometrySource.INTERNAL
    odometry.set_preferred_source(hal.OdometrySource.CALIBRATION_BOARD)
    assert odometry.get_preferred_source() == hal.OdometrySource.INTERNAL
    assert odometry.is_source_available(hal.OdometrySource.INTERNAL) is True
    assert odometry.is_source_available(hal.OdometrySource.CALIBRATION_BOARD) is False
    assert isinstance(odometry.get_pose_from_source(hal.OdometrySource.CALIBRATION_BOARD), fd.Pose)
    with pytest.raises(TypeError):
        odometry.set_preferred_source(0)


def test_source_members_live_on_the_enumeration_only():
    assert hal.OdometrySource.INTERNAL.value == 0
    assert hal.OdometrySource(1) == hal.OdometrySource.CALIBRATION_BOARD
    assert hal.OdometrySource.CALIBRATION_BOARD.name == "CALIBRATION_BOARD"
    assert not hasattr(hal, "INTERNAL")


def test_every_pose_read_is_a_new_object(odometry):
    assert odometry.get_pose() is not odometry.get_pose()
    assert odometry.get_internal_pose() is not odometry.get_internal_pose()


def test_speed_mode_refuses_pose_reads_but_not_heading(placed):
    odometry, _ = placed
    fd.set_speed_mode_enabled(True)
    try:
        with pytest.raises(RuntimeError):
            odometry.get_pose()
        with pytest.raises(RuntimeError):
            odometry.get_distance_from_origin()
        with pytest.raises(RuntimeError):
            odometry.get_path_length()
        assert odometry.get_heading() == 0.0
    finally:
        fd.set_speed_mode_enabled(False)

import collections.abc
import math
import types

import numpy as np
import pytest

from tarvio import foundation, map
from tarvio import localization as loc


def test_module_documentation():
    assert loc.__doc__ == (
        "Python bindings for libtvo-localization (Phase-2 pass-through upgraded with a Phase-6 particle-filter core)."
    )


def test_surface_kind_is_a_plain_enumeration_of_the_class_only():
    assert [loc.SurfaceKind.LINE.value, loc.SurfaceKind.WALL.value] == [0, 1]
    assert repr(loc.SurfaceKind.LINE) == "<SurfaceKind.LINE: 0>"
    assert str(loc.SurfaceKind.WALL) == "SurfaceKind.WALL"
    assert loc.SurfaceKind(1) == loc.SurfaceKind.WALL
    assert loc.SurfaceKind.LINE != loc.SurfaceKind.WALL
    assert not hasattr(loc, "LINE")


def test_surface_measurement_defaults():
    measurement = loc.SurfaceMeasurement()
    assert measurement.kind == loc.SurfaceKind.LINE
    assert measurement.sensor == (0.0, 0.0)
    assert measurement.detected is True
    assert measurement.sigma_cm == 1.0
    assert loc.SurfaceMeasurement.__doc__ == (
        "Map-projected boolean sensor observation used as a soft particle likelihood."
    )


def test_surface_measurement_from_a_map_sensor_offset():
    measurement = loc.SurfaceMeasurement(loc.SurfaceKind.WALL, map.SensorOffset(5, 2))
    assert measurement.sensor == (5.0, 2.0)
    assert (measurement.forward_cm, measurement.strafe_cm) == (5.0, 2.0)
    assert measurement.detected is True
    assert measurement.sigma_cm == 1.0


def test_surface_measurement_from_any_object_with_the_two_attributes():
    measurement = loc.SurfaceMeasurement(loc.SurfaceKind.LINE, types.SimpleNamespace(forward_cm=3, strafe_cm=-1))
    assert measurement.sensor == (3.0, -1.0)
    measurement.sensor = types.SimpleNamespace(forward_cm=1.5, strafe_cm=2)
    assert measurement.sensor == (1.5, 2.0)
    with pytest.raises(AttributeError):
        measurement.forward_cm = 1.0


@pytest.mark.parametrize(
    "sensor",
    [object(), (1.0, 2.0), types.SimpleNamespace(forward_cm="a", strafe_cm=1)],
    ids=["unrelated", "tuple", "non-number"],
)
def test_surface_measurement_refuses_other_sensors(sensor):
    with pytest.raises(RuntimeError):
        loc.SurfaceMeasurement(loc.SurfaceKind.LINE, sensor)


def test_observation_defaults_and_docs():
    observation = loc.Observation()
    assert observation.sigma == (0.001, 0.001, 0.001)
    assert observation.surface_measurements == []
    assert list(observation.pose.position) == [0.0, 0.0, 0.0]
    assert loc.Observation.__doc__.startswith("Soft-snap observation pushed by Resync-Steps.\n\nsigma is")
    assert (
        "Construct an Observation. ``sigma`` accepts any 3-element sequence (list, tuple, numpy array)."
        in loc.Observation.__init__.__doc__
    )


@pytest.mark.parametrize(
    "sigma",
    [(0.01, 0.01, math.inf), [0.01, 0.01, math.inf], np.array([0.01, 0.01, math.inf]),
     np.array([[0.01], [0.01], [math.inf]])],
    ids=["tuple", "list", "array", "column"],
)
def test_observation_sigma_accepts_three_numbers(sigma):
    assert loc.Observation(foundation.Pose(), sigma).sigma == (0.01, 0.01, math.inf)


class CountedSequence(collections.abc.Sequence):
    """A sequence of 0.1s that counts the items read from it."""

    def __init__(self, length):
        self.length = length
        self.reads = 0

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if not 0 <= index < self.length:
            raise IndexError(index)
        self.reads += 1
        return 0.1


@pytest.mark.parametrize("length", [2, 4])
def test_a_sigma_of_another_length_is_refused_before_any_item_is_read(length):
    sigma = CountedSequence(length)
    with pytest.raises(ValueError, match=r"^sigma must have exactly 3 elements \(x, y, theta\)$"):
        loc.Observation(foundation.Pose(), sigma)
    assert sigma.reads == 0
    assert loc.Observation(foundation.Pose(), CountedSequence(3)).sigma == (0.1, 0.1, 0.1)


def test_observation_sigma_refusals():
    with pytest.raises(ValueError, match=r"^sigma must have exactly 3 elements \(x, y, theta\)$"):
        loc.Observation(foundation.Pose(), [1, 2])
    with pytest.raises(TypeError):
        loc.Observation(foundation.Pose(), 5.0)
    observation = loc.Observation()
    with pytest.raises(ValueError):
        observation.sigma = (1, 2, 3, 4)
    assert observation.sigma == (0.001, 0.001, 0.001)


def test_observation_pose_refers_into_the_observation():
    pose = foundation.Pose()
    pose.heading = 0.5
    observation = loc.Observation(pose)
    pose.heading = 1.0  # the observation holds a copy
    view = observation.pose
    assert view.heading == 0.5
    view.heading = 0.25
    assert observation.pose.heading == 0.25
    del observation
    assert view.heading == 0.25  # the view keeps the observation alive


def test_observation_surface_measurements_list_semantics():
    observation = loc.Observation()
    observation.surface_measurements = [loc.SurfaceMeasurement()]
    listed = observation.surface_measurements
    listed.append(loc.SurfaceMeasurement())
    assert len(observation.surface_measurements) == 1
    listed[0].sigma_cm = 4.0
    assert observation.surface_measurements[0].sigma_cm == 4.0
    with pytest.raises(TypeError):
        observation.surface_measurements = "ab"


def test_a_sighting_read_back_stays_valid_when_it_leaves_the_observation(run_python):
    child = run_python("""
        import types
        from tarvio import localization as loc

        observation = loc.Observation()
        wall = loc.SurfaceMeasurement(loc.SurfaceKind.WALL, types.SimpleNamespace(forward_cm=3, strafe_cm=1), False, 2.0)
        observation.surface_measurements = [wall]
        sighting = observation.surface_measurements[0]
        observation.surface_measurements = []
        observation.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, wall, True, 7.0)]
        for step in range(10000):
            assert (sighting.kind, sighting.sensor, sighting.detected) == (loc.SurfaceKind.WALL, (3.0, 1.0), False)
            assert sighting.sigma_cm == (2.0 if step == 0 else step - 1.0)
            sighting.sigma_cm = float(step)
        assert [m.sigma_cm for m in observation.surface_measurements] == [7.0]  # it no longer reaches the observation

        again = observation.surface_measurements[0]
        observation.surface_measurements = observation.surface_measurements
        again.sigma_cm = 8.0
        assert again.sigma_cm == 8.0
        del observation
        assert (again.kind, sighting.kind) == (loc.SurfaceKind.LINE, loc.SurfaceKind.WALL)
        print("valid")
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "valid\n"


def test_every_element_of_one_read_keeps_its_storage_alive(run_python):
    child = run_python("""
        import types
        from tarvio import localization as loc

        observation = loc.Observation()
        observation.surface_measurements = [loc.SurfaceMeasurement(), loc.SurfaceMeasurement()]
        first, second = observation.surface_measurements
        second.sigma_cm = 5.0
        del first
        observation.surface_measurements = []
        sensor = types.SimpleNamespace(forward_cm=9.0, strafe_cm=9.0)
        others = [loc.Observation() for _ in range(2000)]  # lists of the freed list's size
        for other in others:
            other.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.WALL, sensor, False, 9.0)] * 2
        assert second.sigma_cm == 5.0
        print("valid")
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "valid\n"


def test_reading_the_sightings_often_keeps_memory_flat_while_elements_are_held(run_python):
    child = run_python("""
        import resource
        from tarvio import localization as loc

        def peak_mb():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

        observation = loc.Observation()
        observation.surface_measurements = [loc.SurfaceMeasurement(), loc.SurfaceMeasurement()]
        held = observation.surface_measurements[0]
        for _ in range(50_000):
            observation.surface_measurements
        before = peak_mb()
        for _ in range(500_000):
            observation.surface_measurements
        grown = peak_mb() - before

        held.sigma_cm = 5.0  # still refers into the observation's list
        assert [m.sigma_cm for m in observation.surface_measurements] == [5.0, 1.0]
        assert observation.surface_measurements[0] is held
        observation.surface_measurements = []
        held.sigma_cm = 6.0
        assert held.sigma_cm == 6.0
        print(f"{grown:.1f}")
    """)
    assert child.returncode == 0, child.stderr
    assert float(child.stdout) < 5.0


def test_config_defaults():
    config = loc.LocalizationConfig()
    assert (config.tick_period_ms, config.particle_count, config.rng_seed) == (10, 128, 1592594996)
    assert (config.process_translation_noise_m, config.process_translation_noise_per_m) == (0.002, 0.02)
    assert (config.process_heading_noise_rad, config.process_heading_noise_per_rad) == (0.01, 0.05)
    assert (config.observation_injection_ratio, config.resample_effective_sample_ratio) == (0.35, 0.5)
    assert loc.LocalizationConfig.tick_period_ms.__doc__ == (
        "Background tick period in milliseconds (default 10 = 100 Hz)."
    )
    assert loc.LocalizationConfig(particle_count=7, rng_seed=3).particle_count == 7


@pytest.mark.parametrize(
    "arguments",
    [{"rng_seed": -1}, {"rng_seed": 2**32}, {"particle_count": 2**31}, {"tick_period_ms": -(2**31) - 1}],
    ids=["negative-seed", "seed-too-large", "count-too-large", "period-too-small"],
)
def test_config_refuses_out_of_range_integers(arguments):
    with pytest.raises(TypeError):
        loc.LocalizationConfig(**arguments)


def test_service_documentation():
    assert loc.Localization.__doc__.startswith("Thread-safe particle-filter localization service.\n\nOwns")
    assert "Snapshot of the current world pose. Thread-safe." in loc.Localization.get_pose.__doc__
    assert "Idempotent. Joins the worker thread." in loc.Localization.stop.__doc__
    assert "never raises." in loc.Localization.enable_recording.__doc__
    assert "LIBTVO_RECORD_LOCALIZATION is truthy" in loc._auto_enable_recording.__doc__

import pytest

from tarvio import foundation, hal, map  # noqa: F401  (localization takes their types)
from tarvio import localization as loc

import _localization_testing as scripted


@pytest.fixture
def odometry():
    return scripted.ScriptedOdometry()


@pytest.fixture
def make_service():
    """Builds services with fast ticks and stops them all at the end of the test."""
    services = []

    def make(odometry, **config):
        config.setdefault("tick_period_ms", 1)
        service = loc.Localization(odometry, loc.LocalizationConfig(**config))
        services.append(service)
        return service

    yield make
    for service in services:
        service.stop()

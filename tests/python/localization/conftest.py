import os
import subprocess
import sys
import textwrap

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


@pytest.fixture
def run_python():
    """Runs a script in a child interpreter that finds the same modules as this
    test run (for bodies that might crash or hang the interpreter); returns the
    completed process, with its output as text."""

    def run(script, timeout=60):
        prelude = f"import sys\nsys.path[:0] = {sys.path!r}\n"
        return subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(script)],
            capture_output=True, text=True, timeout=timeout,
            env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
        )

    return run

import gc
import os
import subprocess
import sys

import pytest

from tarvio import foundation as fd


@pytest.fixture(autouse=True)
def release_devices():
    """Devices caught in reference cycles (a frame kept by a traceback) would keep
    their ports claimed into the next test."""
    yield
    gc.collect()


@pytest.fixture
def debug_logs():
    """Console logging at debug level for one test."""
    fd.set_global_level(fd.Level.debug)
    yield
    fd.clear_filters()


@pytest.fixture
def run_python():
    """Runs a short program in a fresh interpreter (bounded in time)."""

    def run(code, timeout=60):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ))

    return run

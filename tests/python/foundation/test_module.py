import os
import subprocess
import sys

import pytest

from tarvio import foundation as fd

TEST_MODULES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "cmake", "test_modules")


def test_module_docstring_and_registration_order():
    assert fd.__doc__ == "Python bindings for libtvo-foundation"
    names = [n for n in vars(fd) if not n.startswith("__")]
    expected = ["PidConfig", "PidController", "Level", "initialize_logging", "_log_filtered", "PidGains",
                "Feedforward", "MotorCalibration", "FeedforwardController", "ChassisVelocity",
                "VelocityCommandGain", "Pose", "is_speed_mode_enabled", "set_speed_mode_enabled", "Subscription",
                "get_transport", "shutdown_transport"]
    positions = [names.index(n) for n in expected]
    assert positions == sorted(positions)


def _import_failing_module(mode):
    code = (
        "import importlib\n"
        "try:\n"
        "    importlib.import_module('_tarvio_failing_init')\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, '|', e, '|', type(e.__cause__).__name__)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.abspath(TEST_MODULES), TARVIO_FAILING_INIT_MODE=mode)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("python", "ImportError | initialization failed | ModuleNotFoundError"),
        ("native", "ImportError | native registration failure | NoneType"),
    ],
)
def test_failed_registration_becomes_an_import_error(mode, expected):
    assert os.path.isdir(TEST_MODULES), "test-only modules were not built (build/cmake/test_modules)"
    result = _import_failing_module(mode)
    assert result.stdout.strip() == expected, result.stderr

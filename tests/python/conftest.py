import atexit
import os
import pathlib
import shutil
import sys
import tempfile

# Test-only extension modules (never installed) are built into build/cmake/test_modules.
_TEST_MODULES = pathlib.Path(__file__).resolve().parents[2] / "build" / "cmake" / "test_modules"
if _TEST_MODULES.is_dir():
    sys.path.insert(0, str(_TEST_MODULES))

# Helpers shared by several test folders live beside this file.
_SHARED_HELPERS = pathlib.Path(__file__).resolve().parent
if str(_SHARED_HELPERS) not in sys.path:
    sys.path.insert(0, str(_SHARED_HELPERS))

# Loading hal starts its heartbeat daemon, which elects the machine's heartbeat
# owner on a lock file. Before any test imports hal, this run (and every child
# interpreter it starts with its environment) gets a private lock file, so a test
# run never competes with a robot program on the same machine.
if "TARVIO_HEARTBEAT_LOCK_PATH" not in os.environ:
    _HEARTBEAT_DIRECTORY = tempfile.mkdtemp(prefix="tarvio-test-heartbeat-")
    os.environ["TARVIO_HEARTBEAT_LOCK_PATH"] = os.path.join(_HEARTBEAT_DIRECTORY, "owner.lock")
    atexit.register(shutil.rmtree, _HEARTBEAT_DIRECTORY, ignore_errors=True)

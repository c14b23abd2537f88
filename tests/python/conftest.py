import pathlib
import sys

# Test-only extension modules (never installed) are built into build/cmake/test_modules.
_TEST_MODULES = pathlib.Path(__file__).resolve().parents[2] / "build" / "cmake" / "test_modules"
if _TEST_MODULES.is_dir():
    sys.path.insert(0, str(_TEST_MODULES))

# Helpers shared by several test folders live beside this file.
_SHARED_HELPERS = pathlib.Path(__file__).resolve().parent
if str(_SHARED_HELPERS) not in sys.path:
    sys.path.insert(0, str(_SHARED_HELPERS))

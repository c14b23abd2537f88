import pathlib
import sys

# Test-only extension modules (never installed) are built into build/cmake/test_modules.
_TEST_MODULES = pathlib.Path(__file__).resolve().parents[2] / "build" / "cmake" / "test_modules"
if _TEST_MODULES.is_dir():
    sys.path.insert(0, str(_TEST_MODULES))

import os
import pathlib
import shutil
import subprocess
import sys

import tarvio
from tarvio import irline

PACKAGE_DIR = pathlib.Path(tarvio.__file__).resolve().parent


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, **kwargs)


def test_docstring_and_registration_order():
    assert irline.__doc__ == "Python bindings for libtvo-irline"
    names = [n for n in vars(irline) if not n.startswith("__")]
    assert names == ["IRSensor", "IRSensorCalibration"]


def test_import_before_hal_fails():
    result = run_python(
        "try:\n"
        "    import tarvio.irline\n"
        "except ImportError as error:\n"
        "    print('ImportError:', error)\n"
        "import tarvio.hal, tarvio.irline\n"
        "print('then ok')\n"
    )
    lines = result.stdout.splitlines()
    assert len(lines) == 2, result.stderr
    assert lines[0].startswith("ImportError:") and "libtvo::hal::analog::AnalogSensor" in lines[0]
    assert lines[1] == "then ok"


def test_libtelsun_is_needed_at_load(tmp_path):
    # A copy of the installed package without libtelsun: hal still loads, irline does not.
    shutil.copytree(PACKAGE_DIR, tmp_path / "tarvio")
    shutil.copytree(PACKAGE_DIR.parent / "libtvo", tmp_path / "libtvo")
    (tmp_path / "libtvo" / ".dylibs" / "libtelsun.so").unlink()
    result = run_python(
        "import tarvio.hal\n"
        "try:\n"
        "    import tarvio.irline\n"
        "except ImportError as error:\n"
        "    print('ImportError:', error)\n",
        cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH=str(tmp_path)),
    )
    assert result.stdout.startswith("ImportError:") and "libtelsun.so" in result.stdout, result.stderr

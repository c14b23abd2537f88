import pathlib
import subprocess
import sys
import textwrap

import pytest

_TABLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "tables"

# Prepended to every program that run_alone runs: a runaway allocation ends in
# MemoryError instead of taking the machine's memory.
_MEMORY_LIMIT = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"


@pytest.fixture
def tables():
    """The shipped competition table maps."""
    return _TABLES


@pytest.fixture
def run_alone():
    """Runs a Python program in its own interpreter with 1 GiB of address space and
    a time limit, so that a crash, a hang or runaway memory fails the test instead
    of ending pytest. Returns the completed process (text output)."""

    def run(program, *args, timeout=60):
        code = _MEMORY_LIMIT + textwrap.dedent(program)
        return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout)

    return run

"""Soak and fault tests: long-running or process-level scenarios, run by
`make soak` rather than by the default test run. Each scenario runs in child
processes, so a crash shows as a failed test instead of ending the run."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Test-only extension modules (never installed) are built into build/cmake/test_modules.
TEST_MODULES = ROOT / "build" / "cmake" / "test_modules"
# Helpers shared with the main test suite, for the tests and their child processes.
SHARED_HELPERS = ROOT / "tests" / "python"
if str(SHARED_HELPERS) not in sys.path:
    sys.path.insert(0, str(SHARED_HELPERS))


def child_environment(**extra):
    """The environment of a child interpreter: the test-only modules and the shared
    helpers on its path."""
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(TEST_MODULES), str(SHARED_HELPERS), env.get("PYTHONPATH")]))
    return env


@pytest.fixture
def heartbeat_lock(tmp_path):
    """The heartbeat ownership lock file of this test's children: a private one, so
    they never meet other processes of the machine that load hal."""
    return tmp_path / "heartbeat_owner.lock"


@pytest.fixture
def spawn_python(heartbeat_lock):
    """Starts child interpreters running a script file; kills any still running
    when the test ends."""
    children = []
    default_env = child_environment(TARVIO_HEARTBEAT_LOCK_PATH=str(heartbeat_lock))

    def spawn(*args, env=None, **kwargs):
        process = subprocess.Popen(
            [sys.executable, *map(str, args)],
            stdin=kwargs.pop("stdin", subprocess.DEVNULL),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env or default_env,
            **kwargs,
        )
        children.append(process)
        return process

    yield spawn
    for process in children:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                stream.close()

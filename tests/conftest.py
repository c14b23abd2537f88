"""A time limit for every test of every pytest run (the `timeout` of pytest-timeout,
set in pyproject.toml): a test that outlives it hangs, and the run ends with the
test's name and the stacks of its threads instead of running on until CI stops.

pytest-timeout's own ways of ending a test do not fit here. Its SIGALRM handler
would be inherited by the children that tests fork, which end a freeze by their
own alarm; its timer thread needs the interpreter lock, which a hang in native
code may hold. So a small process of its own (hang_watchdog.py) keeps the time:
it is told when each test starts and ends, and when a test outlives its limit it
names it, has faulthandler write the stacks and kills the run."""

import faulthandler
import os
import pathlib
import signal
import subprocess
import sys

import pytest

WATCHDOG = pathlib.Path(__file__).resolve().parent / "hang_watchdog.py"
# The signal at which faulthandler writes the stacks of every thread.
STACKS_SIGNAL = signal.SIGUSR2

_WATCHDOG = pytest.StashKey[subprocess.Popen]()
_OWNER = pytest.StashKey[int]()


def pytest_configure(config):
    # Descriptor 2 is standard error itself here, outside the tests' capture.
    console = os.dup(2)
    faulthandler.register(STACKS_SIGNAL, file=console, all_threads=True, chain=False)
    config.stash[_OWNER] = os.getpid()
    config.stash[_WATCHDOG] = subprocess.Popen([sys.executable, str(WATCHDOG), str(os.getpid()), str(int(STACKS_SIGNAL))],
                                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=console)


def pytest_unconfigure(config):
    watchdog = config.stash.get(_WATCHDOG, None)
    if watchdog is not None and _tell(config, "quit"):
        watchdog.stdin.close()
        watchdog.wait(timeout=30)


# Only the pytest process talks to the watchdog: a child that a test forked and
# that runs on into pytest's hooks does not.
def _tell(config, line):
    watchdog = config.stash.get(_WATCHDOG, None)
    if watchdog is None or os.getpid() != config.stash[_OWNER]:
        return False
    try:
        watchdog.stdin.write(f"{line}\n".encode())
        watchdog.stdin.flush()
    except OSError:
        return False
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    if not settings.timeout or settings.timeout <= 0:
        return None
    _tell(item.config, f"start {settings.timeout:g} {item.nodeid}")
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item):
    _tell(item.config, "end")
    return True

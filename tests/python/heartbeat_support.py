"""Helpers for tests that run heartbeat daemons in child interpreters."""

import shutil
import subprocess
import sys

TIMEOUT_S = 10.0


def record_of(child):
    """The owner record a child interpreter (anything with a `pid`) writes."""
    return f"pid={child.pid} cmd={sys.executable}"


def lock_is_free(path):
    """Whether nobody holds the advisory lock on the file (asked through flock(1))."""
    flock = shutil.which("flock")
    assert flock, "flock from util-linux is needed"
    return subprocess.run([flock, "-n", str(path), "true"], timeout=TIMEOUT_S).returncode == 0

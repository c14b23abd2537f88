"""The test run's own heartbeat daemon elects its owner on a private lock file."""

import os
import pathlib
import time

from tarvio import hal

MACHINE_WIDE_LOCK = pathlib.Path("/tmp/tarvio_heartbeat_owner.lock")


def test_this_run_owns_a_private_heartbeat_lock_file():
    private = pathlib.Path(os.environ["TARVIO_HEARTBEAT_LOCK_PATH"])
    assert private != MACHINE_WIDE_LOCK
    # Children of this run share the private file; one may hold it for a moment,
    # and the daemon retries once a second.
    deadline = time.monotonic() + 10.0
    while not hal.heartbeat_diagnostics()["is_owner"] and time.monotonic() < deadline:
        time.sleep(0.01)
    assert hal.heartbeat_diagnostics()["is_owner"]
    assert private.read_text().startswith(f"pid={os.getpid()} ")

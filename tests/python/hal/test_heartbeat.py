"""The heartbeat daemon across real processes.

Every child process imports tarvio.hal, which starts the daemon, and elects its
owner on a private lock file (through TARVIO_HEARTBEAT_LOCK_PATH), so test runs
of several worktrees on one machine, and every other process that loads hal,
never meet on the machine-wide lock file.
"""

import json
import os
import selectors
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from heartbeat_support import lock_is_free, record_of

TIMEOUT = 10.0

CHILD = textwrap.dedent(
    """
    import json, os, sys, time
    from tarvio import hal as host

    def reply(value):
        print(json.dumps(value), flush=True)

    for line in sys.stdin:
        command, *args = line.split()
        if command == "diag":
            reply(dict(host.heartbeat_diagnostics(), pid=os.getpid()))
        elif command == "wait_owner":
            deadline = time.monotonic() + float(args[0])
            while not host.heartbeat_diagnostics()["is_owner"] and time.monotonic() < deadline:
                time.sleep(0.005)
            reply({"owner": host.heartbeat_diagnostics()["is_owner"], "at": time.monotonic()})
        elif command == "sleep":
            time.sleep(float(args[0]))
            reply({})
        elif command == "debug":
            import tarvio.foundation as foundation
            foundation.set_global_level(foundation.Level.debug)
            reply({})
        elif command == "exit":
            break
    """
)


def await_line(stream, timeout):
    """The next line of a child's output; None when none came in time, "" at its end."""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(timeout):
            return None
    return stream.readline()


class Child:
    """A process that loads the heartbeat daemon and answers commands on stdin."""

    def __init__(self, lock_path):
        env = dict(os.environ, TARVIO_HEARTBEAT_LOCK_PATH=str(lock_path))
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.pid = self.process.pid
        self.stderr = None

    def ask(self, command, timeout=TIMEOUT):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = await_line(self.process.stdout, timeout)
        if line is None:
            self.kill()
            pytest.fail(f"child did not answer {command!r} within {timeout} s")
        if not line:
            self.finish()
            pytest.fail(f"child ended while asked {command!r}: {self.stderr}")
        return json.loads(line)

    def finish(self):
        """Lets the child exit normally and returns its log."""
        if self.stderr is None:
            try:
                _, self.stderr = self.process.communicate("exit\n", timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.kill()
                pytest.fail("child did not exit in time")
        return self.stderr

    def kill(self):
        self.process.kill()
        _, self.stderr = self.process.communicate()


@pytest.fixture
def lock_path(tmp_path):
    return tmp_path / "owner.lock"


@pytest.fixture
def spawn(lock_path):
    children = []

    def make(path=None):
        child = Child(path or lock_path)
        children.append(child)
        return child

    yield make
    for child in children:
        if child.process.poll() is None:
            child.kill()


def test_single_process_owns_the_lock_and_beats_ten_times_a_second(spawn, lock_path):
    child = spawn()
    assert child.ask("wait_owner 3")["owner"]
    before = child.ask("diag")
    child.ask("sleep 1.0")
    after = child.ask("diag")

    assert after["is_owner"] is True
    assert after["owner_pid"] == child.pid
    assert after["daemon_started"] is True
    assert 7 <= after["sent"] - before["sent"] <= 13
    assert 50_000 <= after["last_interval_us"] <= 250_000
    assert after["failed"] == 0
    assert lock_path.read_text() == record_of(child) + "\n"
    assert not lock_is_free(lock_path)

    child.ask("debug")
    log = child.finish()
    assert f"Heartbeat ownership acquired by {record_of(child)}" in log
    assert "Heartbeat daemon stopping after" in log
    assert f"Heartbeat ownership released by {record_of(child)}" in log
    assert lock_is_free(lock_path)
    assert lock_path.read_text() == record_of(child) + "\n"


def test_second_process_is_denied_and_takes_over_when_the_owner_exits(spawn, lock_path):
    first = spawn()
    assert first.ask("wait_owner 3")["owner"]
    second = spawn()
    second.ask("sleep 0.3")
    denied = second.ask("diag")
    assert denied["is_owner"] is False
    assert denied["owner_pid"] == 0
    assert denied["sent"] == 0
    assert denied["daemon_started"] is True

    first.finish()
    first_gone = time.monotonic()
    took_over = second.ask("wait_owner 3")
    assert took_over["owner"]
    # The survivor retries once a second and wakes every 100 ms; allow for a
    # loaded machine on top of that.
    assert took_over["at"] - first_gone < 1.5
    assert lock_path.read_text() == record_of(second) + "\n"

    log = second.finish()
    denial = f"Heartbeat ownership denied to pid={second.pid} because {record_of(first)} is active"
    assert log.count(denial) == 1, log
    assert f"Heartbeat ownership acquired by {record_of(second)}" in log


FORKING_OWNER = textwrap.dedent(
    """
    import json, multiprocessing, os, sys, time, warnings
    from tarvio import hal

    # Forking while the daemon's thread runs is the point here.
    warnings.simplefilter("ignore", DeprecationWarning)
    start_method, lock_path = sys.argv[1:]

    def report(who):
        print(json.dumps(dict(hal.heartbeat_diagnostics(), who=who, pid=os.getpid())), flush=True)

    def await_state(condition, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not condition(hal.heartbeat_diagnostics()) and time.monotonic() < deadline:
            time.sleep(0.005)

    def owner_record():
        with open(lock_path) as lock_file:
            return lock_file.readline().rstrip("\\n")

    def worker(parent_record):
        report("worker")
        deadline = time.monotonic() + 10
        while owner_record() in (parent_record, "") and time.monotonic() < deadline:
            time.sleep(0.01)
        report("worker after handover")
        time.sleep(60)  # until the test kills it

    await_state(lambda state: state["is_owner"])
    record = owner_record()
    if start_method == "os.fork":
        if os.fork() == 0:
            worker(record)
            os._exit(0)
    else:
        multiprocessing.get_context("fork").Process(target=worker, args=(record,)).start()
    sent = hal.heartbeat_diagnostics()["sent"]
    await_state(lambda state: state["sent"] >= sent + 3)
    report("owner")
    time.sleep(60)  # until the test ends it
    """
)


class ForkingOwner:
    """A process that owns the heartbeat and forks a worker that outlives it."""

    def __init__(self, lock_path, start_method, log_path):
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-c", FORKING_OWNER, start_method, str(lock_path)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=log,
                text=True,
                env=dict(os.environ, TARVIO_HEARTBEAT_LOCK_PATH=str(lock_path)),
            )
        self.pid = self.process.pid
        self.log_path = log_path
        self.worker_pid = None

    def report(self):
        # The worker writes to the same pipe and keeps it open after the owner's end.
        line = await_line(self.process.stdout, TIMEOUT)
        if not line:
            pytest.fail(f"no report from the owner or its worker: {self.log_path.read_text()}")
        report = json.loads(line)
        if report["who"].startswith("worker"):
            self.worker_pid = report["pid"]
        return report

    def end(self):
        for pid in (self.worker_pid, self.pid):
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


@pytest.mark.parametrize("start_method", ["os.fork", "multiprocessing"])
def test_forked_worker_keeps_no_hold_on_the_lock_after_its_parent_is_killed(spawn, lock_path, tmp_path, start_method):
    owner = ForkingOwner(lock_path, start_method, tmp_path / "owner.log")
    try:
        reports = {}
        while set(reports) != {"owner", "worker"}:
            report = owner.report()
            reports[report["who"]] = report
        # While the parent lives it keeps the heartbeat; the worker knows it is not the owner.
        assert (reports["owner"]["is_owner"], reports["owner"]["owner_pid"]) == (True, owner.pid)
        assert (reports["worker"]["is_owner"], reports["worker"]["owner_pid"]) == (False, 0)
        assert lock_path.read_text() == record_of(owner) + "\n"
        assert not lock_is_free(lock_path)

        contender = spawn()
        assert contender.ask("diag")["is_owner"] is False
        owner.process.send_signal(signal.SIGKILL)
        owner.process.wait(TIMEOUT)
        ended_at = time.monotonic()
        took_over = contender.ask("wait_owner 3")
        assert took_over["owner"], owner.log_path.read_text()
        assert took_over["at"] - ended_at < 1.5
        assert lock_path.read_text() == record_of(contender) + "\n"

        after = owner.report()
        assert after["who"] == "worker after handover"
        assert (after["is_owner"], after["owner_pid"]) == (False, 0)
    finally:
        owner.end()


def test_stale_record_of_a_dead_process_is_overwritten(spawn, lock_path):
    lock_path.write_text("pid=999999 cmd=/long/gone/python --and its arguments\n")
    child = spawn()
    assert child.ask("wait_owner 1")["owner"]
    assert lock_path.read_text() == record_of(child) + "\n"
    assert "denied" not in child.finish()


def test_symlink_at_the_lock_path_is_not_followed(spawn, lock_path, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("first line of someone else's file\nsecond\n")
    lock_path.symlink_to(victim)
    child = spawn()
    child.ask("sleep 1.2")
    state = child.ask("diag")
    log = child.finish()

    assert state["daemon_started"] is True
    assert state["is_owner"] is False
    assert state["sent"] == 0
    assert victim.read_text() == "first line of someone else's file\nsecond\n"
    assert 1 <= log.count("Heartbeat owner lock open failed: Too many levels of symbolic links") <= 3, log
    assert "someone else" not in log
    assert lock_path.is_symlink()


def test_lock_file_that_cannot_be_created_is_reported_about_once_a_second(spawn, tmp_path):
    child = spawn(tmp_path / "missing" / "owner.lock")
    child.ask("sleep 2.2")
    state = child.ask("diag")
    log = child.finish()

    assert state["daemon_started"] is True
    assert state["is_owner"] is False
    assert 2 <= log.count("Heartbeat owner lock open failed: No such file or directory") <= 4, log


DIAGNOSTIC_KEYS = [
    "sent", "failed", "publish_slow_count", "interval_miss_count", "last_interval_us", "last_beat_us",
    "last_publish_us", "max_publish_us", "last_schedule_slip_us", "max_schedule_slip_us", "daemon_started",
    "is_owner", "owner_pid",
]


def test_diagnostics_in_this_process():
    from tarvio import hal

    # The daemon starts at import; on a busy machine it may enter its loop a
    # little later than the import returns.
    deadline = time.monotonic() + 10
    while not hal.heartbeat_diagnostics()["daemon_started"] and time.monotonic() < deadline:
        time.sleep(0.01)
    snapshot = hal.heartbeat_diagnostics()
    assert list(snapshot) == DIAGNOSTIC_KEYS
    assert snapshot["daemon_started"] is True
    assert isinstance(snapshot["is_owner"], bool)
    assert all(type(snapshot[key]) is int for key in DIAGNOSTIC_KEYS if key not in ("daemon_started", "is_owner"))
    assert hal.heartbeat_diagnostics() is not snapshot
    with pytest.raises(TypeError):
        hal._HeartbeatDiagTuple()


def test_diagnostics_documentation():
    from tarvio import hal

    doc = hal.heartbeat_diagnostics.__doc__
    assert "snapshot of the native heartbeat daemon's state" in doc
    assert (
        "\n\n  sent             — total number of heartbeats successfully published\n"
        "  failed           — total publishes that threw / returned false\n"
    ) in doc
    assert (
        "  daemon_started   — True once the daemon has entered its loop. False\n"
        "                     means the static initializer did not fire (most\n"
        "                     likely: tarvio.hal was not imported).\n"
        "\n"
        "For a live robot: call this once at startup, run a motion, call again,\n"
        "and verify ``sent`` grew by roughly (elapsed_s * 10) and that\n"
        "``last_interval_us`` is in the 95_000..150_000 µs window.\n"
    ) in doc


def test_daemon_runs_even_when_the_module_initialization_fails(lock_path):
    code = textwrap.dedent(
        """
        import os, sys, time
        sys.modules["tarvio.foundation"] = None  # makes hal's initialization fail
        try:
            import tarvio.hal
        except ImportError as error:
            print("import failed:", error, flush=True)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(sys.argv[1]) as lock_file:
                    if lock_file.read().startswith(f"pid={os.getpid()} "):
                        print("owner", flush=True)
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code, str(lock_path)],
        capture_output=True, text=True, timeout=TIMEOUT,
        env=dict(os.environ, TARVIO_HEARTBEAT_LOCK_PATH=str(lock_path)),
    )
    assert "import failed: initialization failed" in result.stdout, result.stderr
    assert "owner" in result.stdout.splitlines(), result.stderr
    assert "Heartbeat ownership released by" in result.stderr

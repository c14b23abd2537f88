"""The run log file when it cannot be written (a full disk), cannot be opened,
or is opened again: a robot program goes on, nothing is refused, and the file
keeps whole lines. Each program runs in its own interpreter, since the run log
belongs to the process."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

# The run log is named after the second of the init and the pid; a program
# takes every name it may get in the next minute before it starts logging.
PRELUDE = textwrap.dedent(
    """
    import os, pathlib, sys, time
    from tarvio import foundation as fd

    logs = pathlib.Path(os.environ["XDG_STATE_HOME"]) / "tarvio" / "logs"

    def run_log_names():
        logs.mkdir(parents=True, exist_ok=True)
        now = time.time()
        for second in range(-1, 60):
            stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(now + second))
            yield logs / f"tarvio-{stamp}-{os.getpid()}.log"

    def run_log_on_a_full_disk():
        for name in run_log_names():
            name.symlink_to("/dev/full")

    def fork_a_child_that_ends():
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
    """
)

RUN_LOG_LINE = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\w+\] \[[^\]]+\] (.*)")


def run(program, tmp_path, *arguments):
    # Forking while the heartbeat thread runs is the point of some programs.
    environment = dict(os.environ, XDG_STATE_HOME=str(tmp_path / "state"), PYTHONWARNINGS="ignore::DeprecationWarning",
                       TARVIO_HEARTBEAT_LOCK_PATH=str(tmp_path / "heartbeat.lock"))
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(program), *arguments],
                          capture_output=True, text=True, timeout=120, env=environment)


def full_disk_reports(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[tarvio] cannot write the run log ")]


# A robot program whose run log is on a full disk: device objects are made and
# used, every log call goes through, and the heartbeat goes on beating.
FULL_DISK_PROGRAM = """
    from tarvio import hal

    run_log_on_a_full_disk()
    if sys.argv[1] == "started again":
        for _ in range(100):
            fd.initialize_logging()
            fd.info("x")
            fd.shutdown_logging()
    fd.initialize_logging()
    if sys.argv[1] == "forked":
        fork_a_child_that_ends()
    refused = 0
    for number in range(300):
        try:
            motor = hal.Motor(number % 4)
            motor.set_velocity(10)
            motor.set_velocity(0)
            del motor
            fd.info(f"round {number}")
            fd._log_filtered(fd.Level.info, "modules/libtvo-hal/src/Motor", f"filtered round {number}")
        except RuntimeError:
            refused += 1
    beats = hal.heartbeat_diagnostics()["sent"]
    deadline = time.monotonic() + 30
    while hal.heartbeat_diagnostics()["sent"] < beats + 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    print("refused:", refused)
    print("heartbeat beats on:", hal.heartbeat_diagnostics()["sent"] >= beats + 3)
"""


# Started again, the program opens its run log anew each time, and each new
# one fails as the last did: that is one failure, told once.
@pytest.mark.parametrize("history", ["never forked", "forked", "started again"])
def test_a_run_log_on_a_full_disk_stops_nothing_and_refuses_nothing(tmp_path, history):
    result = run(FULL_DISK_PROGRAM, tmp_path, history)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["refused: 0", "heartbeat beats on: True"]
    [report] = full_disk_reports(result.stderr)
    run_log = re.escape(str(tmp_path / "state" / "tarvio" / "logs"))
    assert re.fullmatch(rf"\[tarvio\] cannot write the run log {run_log}/tarvio-\d{{8}}-\d{{6}}-\d+\.log: "
                        r"No space left on device; its lines are dropped until it can be written again", report)


# The last flush of a shutdown fails: the shutdown still closes the run log,
# and the next init opens a new one, here where the full disk's link was.
FAILED_LAST_FLUSH_PROGRAM = """
    run_log_on_a_full_disk()
    fd.initialize_logging()
    fd.info("still in the buffer")
    fd.shutdown_logging()
    print("shut down")
    for name in logs.iterdir():
        name.unlink()
    fd.initialize_logging()
    fd.info("after the disk has room")
    fd.shutdown_logging()
    [run_log] = logs.iterdir()
    sys.stdout.write(run_log.read_text())
"""


def test_a_shutdown_whose_last_flush_fails_still_closes_the_run_log(tmp_path):
    result = run(FAILED_LAST_FLUSH_PROGRAM, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    shut_down, *lines = result.stdout.splitlines()
    assert shut_down == "shut down"
    assert [RUN_LOG_LINE.fullmatch(line)[1] for line in lines] == ["after the disk has room"]
    assert len(full_disk_reports(result.stderr)) == 1


# A run log that cannot be opened (a directory has its name) is disabled with
# one warning that names it and the error.
UNOPENABLE_PROGRAM = """
    for name in run_log_names():
        name.mkdir()
    fd.initialize_logging()
    fd.info("the program goes on")
"""


def test_a_run_log_that_cannot_be_opened_is_disabled_with_one_warning(tmp_path):
    result = run(UNOPENABLE_PROGRAM, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    warnings = [line for line in result.stderr.splitlines() if "run log file disabled" in line]
    logs = re.escape(str(tmp_path / "state" / "tarvio" / "logs"))
    assert len(warnings) == 1, result.stderr
    assert re.search(rf"\[warning\] .*run log file disabled: cannot open {logs}/tarvio-[-\d]+\.log: Is a directory$",
                     warnings[0])
    assert "the program goes on" in result.stderr


# A child that starts its own run log after a fork writes it line by line: the
# line is there although the child ends with os._exit.
CHILD_RUN_LOG_PROGRAM = """
    fd.initialize_logging()
    child = os.fork()
    if child == 0:
        fd.shutdown_logging()
        fd.initialize_logging()
        fd.info("child line")
        os._exit(0)
    os.waitpid(child, 0)
    print(next(logs.glob(f"tarvio-*-{child}.log")).read_text(), end="")
"""


def test_a_run_log_started_in_a_forked_child_keeps_its_lines_at_os_exit(tmp_path):
    result = run(CHILD_RUN_LOG_PROGRAM, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    assert [RUN_LOG_LINE.fullmatch(line)[1] for line in result.stdout.splitlines()] == ["child line"]


# A second init within the same second opens the same file again: it appends.
REOPENED_PROGRAM = """
    for attempt in range(10):
        os.environ["XDG_STATE_HOME"] = str(logs.parent.parent / f"attempt-{attempt}")
        attempt_logs = pathlib.Path(os.environ["XDG_STATE_HOME"]) / "tarvio" / "logs"
        fd.initialize_logging()
        fd.info("first run")
        fd.shutdown_logging()
        fd.initialize_logging()
        fd.info("second run")
        fd.shutdown_logging()
        files = list(attempt_logs.iterdir())
        if len(files) == 1:  # both inits fell within one second
            print(files[0].read_text(), end="")
            break
"""


def test_a_second_init_in_the_same_second_appends_to_the_run_log(tmp_path):
    result = run(REOPENED_PROGRAM, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    assert [RUN_LOG_LINE.fullmatch(line)[1] for line in result.stdout.splitlines()] == ["first run", "second run"]

import collections
import os
import pickle
import re
import subprocess
import sys

import pytest

from tarvio import foundation as fd

MOTOR = "modules/libtvo-hal/src/Motor"
DRIVE = "modules/libtvo-drive/src/drive"


@pytest.fixture(autouse=True)
def clean_filters():
    fd.clear_filters()
    yield
    fd.clear_filters()


def test_level_is_a_plain_enumeration():
    assert fd.Level.info != 2
    assert int(fd.Level.info) == 2
    assert fd.Level.warn == fd.Level(3)
    assert list(fd.Level.__members__) == ["trace", "debug", "info", "warn", "error", "critical", "off"]
    assert pickle.loads(pickle.dumps(fd.Level.error)) == fd.Level.error
    assert repr(fd.Level.info) == "<Level.info: 2>" and str(fd.Level.info) == "Level.info"
    assert not hasattr(fd, "trace")  # members stay inside the enumeration
    with pytest.raises(TypeError):
        fd.Level.info < fd.Level.warn
    with pytest.raises(TypeError):
        fd.set_global_level(2)
    with pytest.raises(TypeError):
        fd.set_file_level(None, fd.Level.info)
    fd.set_global_level(fd.Level.info)


def test_file_and_package_filters_apply_to_filtered_logging(capfd):
    fd._log_filtered(fd.Level.debug, MOTOR, "hidden")
    fd.set_file_level("Motor", fd.Level.debug)
    fd._log_filtered(fd.Level.debug, MOTOR, "motor debug {}")
    fd._log_filtered(fd.Level.debug, DRIVE, "drive hidden")
    fd.set_package_level(b"libtvo-drive", fd.Level.debug)
    fd._log_filtered(fd.Level.debug, DRIVE, "drive shown")
    fd.clear_package_level("libtvo-drive")
    fd._log_filtered(fd.Level.debug, DRIVE, "drive hidden again")
    err = capfd.readouterr().err
    assert "hidden" not in err
    assert "motor debug {}" in err and MOTOR in err
    assert "drive shown" in err


def test_unfiltered_functions_follow_only_the_logger_level(capfd):
    fd.set_file_level("Motor", fd.Level.debug)
    fd.set_package_level("tarvio", fd.Level.trace)
    fd.debug("plain debug")
    fd.info("plain info {}")
    fd.set_global_level(fd.Level.debug)
    fd.debug("now debug shows")
    err = capfd.readouterr().err
    assert "plain debug" not in err
    assert "plain info {}" in err
    assert "now debug shows" in err
    with pytest.raises(TypeError):
        fd.info(None)
    with pytest.raises(TypeError):
        fd._log_filtered(fd.Level.info, None, "x")


def test_file_log_level_is_independent_of_console_filters():
    assert fd.get_file_log_level() == fd.Level.trace
    fd.set_file_log_level(fd.Level.warn)
    fd.clear_filters()
    assert fd.get_file_log_level() == fd.Level.warn
    fd.set_file_log_level(fd.Level.trace)
    assert isinstance(fd.get_file_log_level(), fd.Level)


def layout(*lines):
    """A multi-line documentation string: a newline first, each text line indented
    by 8 spaces (lines under "Args:" are given with 4 more, their continuation
    lines with 8 more), empty lines empty, and a newline and 4 spaces at the end."""
    return "\n" + "\n".join(f"        {line}" if line else "" for line in lines) + "\n    "


ARGS = "Args:"
# The documentation strings of the module's functions in full, as the binding
# layer shows them after the signature line.
DOCUMENTATION = {
    "initialize_logging": "Initialize and enable the logging system",
    "shutdown_logging": "Flush and tear down the logger so that no further log calls touch spdlog",
    "initialize_timer": "Initialize the timer for elapsed time logging",
    "set_global_level": layout(
        "Set the global runtime log level. Messages below this level are filtered.",
        "",
        ARGS,
        "    level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)",
    ),
    "set_file_level": layout(
        "Set the log level for a specific source file (by basename).",
        "",
        ARGS,
        '    filename: The source file basename (e.g., "fused_odometry")',
        "    level: The minimum log level for this file",
    ),
    "clear_file_level": layout(
        "Remove the log level filter for a specific source file.",
        "",
        ARGS,
        "    filename: The source file basename to clear",
    ),
    "clear_filters": layout(
        "Clear all file-specific filters and reset global level to INFO.",
        "",
        "Note: this resets the console filters only. The file log level",
        "(set_file_log_level) is a separate policy and is left untouched.",
    ),
    "set_file_log_level": layout(
        "Set the minimum level captured by this run's log file.",
        "",
        "Independent of the console filters: the file captures everything at or",
        "above this level regardless of set_global_level / set_file_level /",
        "set_package_level. Defaults to Level.trace so the file is a complete",
        "forensic record (incl. per-tick TRACE telemetry) even while the console",
        "stays at Level.info.",
        "",
        ARGS,
        "    level: The minimum level for the file sink (e.g. Level.trace,",
        "        Level.debug, Level.info)",
    ),
    "get_file_log_level": "Return the minimum level currently captured by this run's log file.",
    "debug": "Log a message with severity level debug",
    "info": "Log a message with severity level info",
    "warn": "Log a message with severity level warn",
    "error": "Log a message with severity level error",
    "set_package_level": layout(
        "Set the log level for all source files whose path contains the given substring.",
        "",
        "Package filters are checked after file-specific filters (set_file_level).",
        'A module directory such as "libtvo-motion" or a package path such as',
        '"libtvo/step/motion" matches every source file of that group.',
        "",
        ARGS,
        "    package: A substring to match against the full source file path",
        "    level: The minimum log level for matching files",
    ),
    "clear_package_level": layout(
        "Remove the log level filter for a package substring.",
        "",
        ARGS,
        "    package: The package substring to clear",
    ),
    "_log_filtered": layout(
        "Log a message with file-based filtering (internal use).",
        "",
        "Checks is_enabled_for(level, filepath) before logging, supporting both",
        "per-file filtering (set_file_level) and package filtering (set_package_level).",
        "",
        ARGS,
        "    level: The log level",
        "    filepath: The full source file path (used for filtering and display)",
        "    message: The log message",
    ),
    "is_speed_mode_enabled": "Return True if SpeedMode is currently active (BEMF disabled).",
    "set_speed_mode_enabled": (
        "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step after the firmware "
        "has acknowledged the BEMF-disable command; calling it directly bypasses the firmware handshake and leaves "
        "the library/firmware state inconsistent."
    ),
}


@pytest.mark.parametrize("name, expected", DOCUMENTATION.items(), ids=list(DOCUMENTATION))
def test_documentation_string_in_full(name, expected):
    signature, blank, own = getattr(fd, name).__doc__.split("\n", 2)
    assert signature.startswith(f"{name}(") and blank == ""
    assert own == expected + "\n"


RUN_LOG_SCRIPT = """
import pathlib, sys
from tarvio import foundation as fd

logs = pathlib.Path(sys.argv[1]) / "tarvio" / "logs"
MOTOR = "modules/libtvo-hal/src/Motor"
print("before:", sorted(p.name for p in logs.glob("*")) if logs.exists() else [])
fd.initialize_logging()
files = sorted(logs.glob("tarvio-*.log"))
print("files:", len(files))
fd._log_filtered(fd.Level.debug, MOTOR, "debug only in the file")
fd._log_filtered(fd.Level.info, MOTOR, "untimed info")
fd.shutdown_logging()
print("flushed:", files[0].read_text().count("debug only in the file"))
fd._log_filtered(fd.Level.debug, MOTOR, "debug after shutdown")
fd.initialize_timer()
fd._log_filtered(fd.Level.info, MOTOR, "timed info")
print("file after shutdown:", "after shutdown" in files[0].read_text())
"""


def test_run_log_file_and_timer_from_python(tmp_path):
    # In its own interpreter: the run log file and the timer stay for the process.
    result = subprocess.run([sys.executable, "-c", RUN_LOG_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ, XDG_STATE_HOME=str(tmp_path)))
    assert result.stdout.splitlines() == [
        "before: []", "files: 1", "flushed: 1", "file after shutdown: False"], result.stderr
    console = result.stderr
    assert "debug only in the file" not in console and "debug after shutdown" not in console
    assert re.search(r"\] untimed info$", console, re.MULTILINE), console
    assert re.search(r"\] \[\+\d+\.\d{3}s\] timed info$", console, re.MULTILINE), console


# A program logs on one thread while a pool of forked workers logs too, some of
# the lines 10 KB long. Lines are still in the parent's buffer at the first
# fork; the workers end with os._exit. Prints the run log's lines.
FORKED_WORKERS_SCRIPT = """
import multiprocessing, pathlib, sys, threading, time, warnings
from tarvio import foundation as fd

warnings.simplefilter("ignore", DeprecationWarning)  # forking while a thread runs is the point
logs = pathlib.Path(sys.argv[1]) / "tarvio" / "logs"
LONG = "x" * 10_000
fd.set_global_level(fd.Level.warn)  # the run log still takes every info line
fd.initialize_logging()
log_file = next(logs.glob("tarvio-*.log"))
for line in range(20):
    fd.info(f"parent early {line}")
print("buffered at the first fork:", log_file.stat().st_size == 0)

def task(number):
    for line in range(5):
        fd.info(f"worker {number} {line} {LONG if line == 2 else ''}")
    return number

done = threading.Event()
parent_lines = []

def keep_logging():
    while not done.is_set() or len(parent_lines) < 200:
        number = len(parent_lines)
        fd.info(f"parent {number} {LONG if number % 50 == 0 else ''}")
        parent_lines.append(number)
        time.sleep(0.001)  # a robot program's pace; every line counts, however many

logger = threading.Thread(target=keep_logging)
logger.start()
with multiprocessing.get_context("fork").Pool(4) as pool:
    assert pool.map(task, range(40)) == list(range(40))
done.set()
logger.join()
fd.shutdown_logging()
print("parent lines:", len(parent_lines))
sys.stdout.write(log_file.read_text())
"""

RUN_LOG_LINE = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[tarvio\] (.*)")


def test_run_log_keeps_every_line_of_forked_workers_once_and_whole(tmp_path):
    result = subprocess.run([sys.executable, "-c", FORKED_WORKERS_SCRIPT, str(tmp_path)], capture_output=True,
                            text=True, timeout=120, env=dict(os.environ, XDG_STATE_HOME=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    buffered, parent, *lines = result.stdout.splitlines()
    assert buffered == "buffered at the first fork: True"
    messages = []
    for line in lines:
        whole = RUN_LOG_LINE.fullmatch(line)
        assert whole, f"torn line: {line[:120]}"
        messages.append(whole[1])
    long_text = "x" * 10_000
    expected = [f"parent early {line}" for line in range(20)]
    expected += [f"parent {number} {long_text if number % 50 == 0 else ''}" for number in range(int(parent.split()[-1]))]
    expected += [f"worker {number} {line} {long_text if line == 2 else ''}" for number in range(40) for line in range(5)]
    counts = collections.Counter(messages)
    repeated = [text[:40] for text, count in counts.items() if count > 1]
    lost = [text[:40] for text in expected if text not in counts]
    unexpected = [text[:40] for text in counts.keys() - set(expected)]
    assert (repeated, lost, unexpected) == ([], [], [])

"""A drive loop in a child process ended by SIGTERM: the motor safety stop turns
every motor off and the process still ends by the signal."""

import pathlib
import selectors
import signal

DRIVE_LOOP = pathlib.Path(__file__).with_name("drive_loop_child.py")
DISABLE_ALL = "[info] [modules/libtvo-platforms/mock/motor/src/Motor] Mock Motor disableAll executed"
TIMEOUT_S = 20


def read_line(process, timeout):
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return None
    return process.stdout.readline()


def test_sigterm_during_the_drive_loop_turns_motors_off_and_ends_the_process(spawn_python):
    process = spawn_python(DRIVE_LOOP)
    line = read_line(process, TIMEOUT_S)
    assert line and line.startswith("driving "), (line, process.poll())
    fields = dict(field.split("=", 1) for field in line.split(" ", 2)[1:2])
    assert float(fields["moved_cm"]) > 5.0, line
    bemf = [float(value) for value in line.split("bemf=", 1)[1].split()]
    assert any(abs(value) > 1.0 for value in bemf), line

    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=TIMEOUT_S)

    assert process.returncode == -signal.SIGTERM, stderr
    assert stderr.count(DISABLE_ALL) == 1, stderr
    assert "Traceback" not in stderr, stderr

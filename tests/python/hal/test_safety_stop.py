import signal

import pytest

DISABLE_ALL = "[info] [modules/libtvo-platforms/mock/motor/src/Motor] Mock Motor disableAll executed"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signal_turns_motors_off_and_ends_the_process(run_python, signum):
    result = run_python(
        "import os, time\n"
        "from tarvio import hal\n"
        "motor = hal.Motor(0)\n"
        "motor.set_speed(80)\n"
        f"os.kill(os.getpid(), {int(signum)})\n"
        "time.sleep(20)\n"
        "print('still running')\n",
        timeout=30,
    )
    assert result.returncode == -signum
    assert "still running" not in result.stdout
    assert result.stderr.count(DISABLE_ALL) == 1
    assert "KeyboardInterrupt" not in result.stderr
    assert "Mock Motor port=0 brake" not in result.stderr


def test_normal_exit_turns_motors_off_once(run_python):
    result = run_python("from tarvio import hal\nhal.Motor(1).set_speed(30)\n")
    assert result.returncode == 0, result.stderr
    assert result.stderr.count(DISABLE_ALL) == 1


def test_signal_ends_a_forked_child_that_has_no_watcher(run_python):
    # The child copies the handler but not the watcher thread; the signal must not
    # be swallowed.
    result = run_python(
        "import os, signal, time, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "from tarvio import hal\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.kill(os.getpid(), signal.SIGTERM)\n"
        "    time.sleep(20)\n"
        "    os._exit(0)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(os.WIFSIGNALED(status) and os.WTERMSIG(status))\n",
        timeout=30,
    )
    assert result.stdout.strip() == str(int(signal.SIGTERM)), result.stderr

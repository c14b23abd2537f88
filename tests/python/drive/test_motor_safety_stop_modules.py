"""drive and quadroll carry their own motor safety stop: each starts its own
watcher thread when loaded, and the module loaded last receives the signals."""

import signal
import subprocess
import sys
import textwrap

TIMEOUT_S = 30


def run_python(code, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=TIMEOUT_S,
        **kwargs,
    )


def test_each_motor_module_starts_its_own_watcher():
    result = run_python(
        """
        import os
        import time

        def threads():
            time.sleep(0.2)  # let a freshly started thread show up
            return len(os.listdir("/proc/self/task"))

        from tarvio import foundation, hal
        base = threads()
        from tarvio import drive
        after_drive = threads()
        from tarvio import kinematics, quadroll
        after_quadroll = threads()
        print(after_drive - base, after_quadroll - after_drive)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "1"]


def test_interrupt_ends_the_process_through_the_safety_stop():
    process = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import sys
                import time
                from tarvio import foundation, hal, kinematics, quadroll, drive
                motor = hal.Motor(0)
                motor.set_speed(50)
                print("ready", flush=True)
                time.sleep(30)
                """
            ),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout.readline().strip() == "ready"
        process.send_signal(signal.SIGINT)
        process.wait(timeout=TIMEOUT_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # The process ended by the signal itself: no KeyboardInterrupt reached Python.
    assert process.returncode == -signal.SIGINT
    assert "KeyboardInterrupt" not in process.stderr.read()

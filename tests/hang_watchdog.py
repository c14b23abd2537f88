"""Watches a pytest process for a test that hangs (see conftest.py beside this file).

Usage: hang_watchdog.py PID SIGNAL. PID is the pytest process, which writes one line to
this program's standard input for each test: "start <limit in seconds> <test>"
when the test starts, "end" when it has ended, and "quit" when the run is over.
When a test outlives its limit, this program names it on standard error, sends
PID the SIGNAL (a number) at which faulthandler writes the stacks of its threads
(which works also when a thread hangs in native code holding the interpreter
lock), and then kills it. It ends by itself once PID has ended."""

import os
import select
import signal
import sys
import time

# Time for faulthandler to write the stacks before the process is killed.
STACKS_WRITE_S = 5.0
# How often the program looks whether the pytest process still exists.
LOOK_S = 1.0


def report_hang(pid, stacks_signal, test, limit_s):
    os.write(2, f"\n{test}: did not end within {limit_s:g} s, a hang; the stacks of its threads follow\n".encode())
    try:
        os.kill(pid, stacks_signal)
        time.sleep(STACKS_WRITE_S)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def watch(pid, stacks_signal):
    pending = b""
    test, limit_s, deadline = None, 0.0, None
    while os.getppid() == pid:
        wait_s = LOOK_S if deadline is None else min(LOOK_S, max(0.0, deadline - time.monotonic()))
        if select.select([0], [], [], wait_s)[0]:
            chunk = os.read(0, 65536)
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                command, _, rest = line.decode(errors="replace").partition(" ")
                if command == "start":
                    limit, _, test = rest.partition(" ")
                    limit_s = float(limit)
                    deadline = time.monotonic() + limit_s
                elif command == "end":
                    test, deadline = None, None
                elif command == "quit":
                    return
        if deadline is not None and time.monotonic() >= deadline:
            report_hang(pid, stacks_signal, test, limit_s)
            return


if __name__ == "__main__":
    watch(int(sys.argv[1]), int(sys.argv[2]))

"""Three processes load hal at once: one of them owns the heartbeat at any
time, and killing the owner hands the heartbeat to another within about 1.1 s
(the others retry the lock once a second and wake every 100 ms)."""

import json
import pathlib
import selectors
import signal
import subprocess
import time

import pytest

from heartbeat_support import lock_is_free, record_of

CHILD = pathlib.Path(__file__).with_name("heartbeat_child.py")
TIMEOUT_S = 10.0
HANDOVER_LIMIT_S = 1.1
# The retry falls on the daemon's 100 ms wake-ups; allow for a loaded machine.
HANDOVER_SLACK_S = 0.2
WAIT_OWNER_S = 2.5


class Child:
    def __init__(self, process):
        self.process = process
        self.pid = process.pid

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def receive(self, timeout=TIMEOUT_S):
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout):
                pytest.fail(f"process {self.pid} did not answer within {timeout} s")
        line = self.process.stdout.readline()
        if not line:
            pytest.fail(f"process {self.pid} ended: {self.process.communicate()[1]}")
        return json.loads(line)

    def ask(self, command):
        self.send(command)
        return self.receive()


def owners(children):
    return [child for child in children if child.ask("diag")["is_owner"]]


def await_single_owner(children):
    deadline = time.monotonic() + 3.0
    while len(found := owners(children)) != 1:
        assert len(found) <= 1, "two processes own the heartbeat"
        assert time.monotonic() < deadline, "no process took the heartbeat"
        time.sleep(0.01)
    return found[0]


def watch_single_owner(children, owner, seconds):
    """Samples every process for a while: always the same single owner, which
    beats; the others send nothing."""
    before = owner.ask("diag")["sent"]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        states = {child.pid: child.ask("diag") for child in children}
        assert [pid for pid, state in states.items() if state["is_owner"]] == [owner.pid]
        assert states[owner.pid]["owner_pid"] == owner.pid
        for child in children:
            if child is not owner:
                assert (states[child.pid]["sent"], states[child.pid]["owner_pid"]) == (0, 0)
        time.sleep(0.05)
    # Ten beats a second.
    assert owner.ask("diag")["sent"] - before >= 5 * seconds


def kill_owner_and_await_handover(children, owner):
    """Returns the new owner and the time from the kill to its taking over."""
    survivors = [child for child in children if child is not owner]
    owner.process.send_signal(signal.SIGKILL)
    # Reaped: the killed process's descriptors, and with them its lock, are gone.
    owner.process.wait(TIMEOUT_S)
    killed_at = time.monotonic()
    for child in survivors:
        child.send(f"wait_owner {WAIT_OWNER_S}")
    replies = {child.pid: child.receive() for child in survivors}
    winners = [child for child in survivors if replies[child.pid]["owner"]]
    assert len(winners) == 1, replies
    return winners[0], replies[winners[0].pid]["at"] - killed_at


def test_one_owner_among_three_and_handover_after_sigkill(spawn_python, heartbeat_lock):
    children = [Child(spawn_python(CHILD, stdin=subprocess.PIPE)) for _ in range(3)]
    for child in children:
        assert child.receive()["pid"] == child.pid  # hal is loaded

    owner = await_single_owner(children)
    watch_single_owner(children, owner, 1.0)
    assert heartbeat_lock.read_text() == record_of(owner) + "\n"
    assert not lock_is_free(heartbeat_lock)

    handovers = []
    while len(children) > 1:
        new_owner, handover_s = kill_owner_and_await_handover(children, owner)
        handovers.append(handover_s)
        assert handover_s <= HANDOVER_LIMIT_S + HANDOVER_SLACK_S, handovers
        children.remove(owner)
        owner = new_owner
        assert heartbeat_lock.read_text() == record_of(owner) + "\n"
        watch_single_owner(children, owner, 0.5)

    print(f"handovers after SIGKILL: {[round(value, 3) for value in handovers]} s")
    # The last one leaves normally and frees the lock.
    owner.process.stdin.close()
    owner.process.wait(TIMEOUT_S)
    assert owner.process.returncode == 0
    assert lock_is_free(heartbeat_lock)

import math
import threading

import pytest

from tarvio import localization as loc

from localization_support import pose_m


def move_to(odometry, x, y=0.0, heading=0.0):
    """Sets the odometry pose and waits until a tick has worked with it."""
    odometry.set_pose(x, y, heading)
    assert odometry.await_reads(2)


def estimate_x(service):
    return float(service.get_pose().position[0])


def test_without_odometry_the_service_passes_observations_through(make_service):
    service = make_service(None)
    service.observe(loc.Observation(pose_m(1.0, 2.0, 0.5), (0.001, 0.001, 0.001)))
    service.observe(loc.Observation(pose_m(-1.0, 0.5, -0.5), (0.001, 0.001, 0.001)))
    pose = service.get_pose()
    assert pose.position[0] == pytest.approx(-1.0, abs=1e-3)
    assert pose.position[1] == pytest.approx(0.5, abs=1e-3)
    assert pose.heading == pytest.approx(-0.5, abs=1e-3)


@pytest.mark.parametrize(("step", "expected"), [(0.5, 0.5), (0.6, 0.0)], ids=["predicted", "jump"])
def test_position_changes_beyond_half_a_metre_are_rebased_not_predicted(make_service, odometry, step, expected):
    service = make_service(odometry)
    move_to(odometry, 0.0)
    move_to(odometry, step)
    assert estimate_x(service) == pytest.approx(expected, abs=0.05)
    move_to(odometry, step + 0.1)  # motion after the re-base is predicted again
    assert estimate_x(service) == pytest.approx(expected + 0.1, abs=0.05)


def test_a_return_to_the_origin_is_a_reset(make_service, odometry):
    service = make_service(odometry)
    move_to(odometry, 0.0)
    move_to(odometry, 0.3)
    assert estimate_x(service) == pytest.approx(0.3, abs=0.05)
    move_to(odometry, 0.0)  # 0.3 m is no jump, but the odometry was reset
    assert estimate_x(service) == pytest.approx(0.3, abs=0.05)
    move_to(odometry, 0.1)
    assert estimate_x(service) == pytest.approx(0.4, abs=0.05)


@pytest.mark.parametrize("poison", ["odometry", "observation"])
def test_one_reading_that_is_not_finite_does_not_poison_the_filter(make_service, odometry, poison):
    odometry.set_stepped(True)  # one tick per served pose
    try:
        service = make_service(odometry)
        if poison == "odometry":
            assert odometry.serve(0.0, 0.0, 0.0)
            assert odometry.serve(math.nan, 0.0, 0.0)
        else:  # seeds the filter before the first tick
            service.observe(loc.Observation(pose_m(math.nan, 0.0, 0.0), (0.01, 0.01, 0.01)))
        for step in range(1, 51):
            assert odometry.serve(0.002 * step, 0.0, 0.0)
        for _ in range(5):
            service.observe(loc.Observation(pose_m(0.5, 0.2, 0.3), (0.01, 0.01, 0.01)))
        pose = service.get_pose()
    finally:
        odometry.set_stepped(False)
    assert (pose.position[0], pose.position[1], pose.heading) == pytest.approx((0.5, 0.2, 0.3), abs=0.02)


def test_the_tick_thread_survives_throwing_reads(make_service, odometry):
    odometry.set_throwing(True)
    service = make_service(odometry)
    assert odometry.await_reads(5)
    odometry.set_pose(0.3, -0.2, 0.5)
    odometry.set_throwing(False)
    assert odometry.await_reads(2)
    assert estimate_x(service) == pytest.approx(0.3, abs=0.01)


def test_a_tick_that_fails_is_skipped_and_the_process_lives(run_python):
    # Seeding a set too large for the address space fails on the tick thread and
    # in observe: the ticks go on, and observe raises MemoryError.
    child = run_python("""
        import resource
        from tarvio import localization as loc
        import _localization_testing as scripted
        from localization_support import pose_m

        odometry = scripted.ScriptedOdometry()
        observation = loc.Observation(pose_m(1.0, 0.0, 0.0))
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, particle_count=100_000_000))
        assert odometry.await_reads(20)
        try:
            service.observe(observation)
        except MemoryError:
            print("observe raised MemoryError")
        assert odometry.await_reads(20)
        service.stop()
        print("ticking on")
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["observe raised MemoryError", "ticking on"]
    assert "Localization tick failed and was skipped: std::bad_alloc" in child.stderr


def test_observe_raises_what_the_odometry_raises_after_applying(make_service, odometry):
    odometry.set_throwing(True)
    service = make_service(odometry)
    with pytest.raises(RuntimeError, match="odometry refused the read"):
        service.observe(loc.Observation(pose_m(2.0, 1.0, 0.0), (0.01, 0.01, 0.01)))
    assert estimate_x(service) == pytest.approx(2.0, abs=0.01)


def test_start_and_stop_are_idempotent_and_the_filter_survives(make_service, odometry):
    service = make_service(odometry)
    service.start()
    service.stop()
    service.stop()
    service.observe(loc.Observation(pose_m(0.5, 0.0, 0.0), (0.01, 0.01, math.inf)))
    assert estimate_x(service) == pytest.approx(0.5, abs=0.02)
    reads = odometry.reads
    service.start()
    assert odometry.await_reads(2)
    assert odometry.reads > reads


def test_stop_lets_other_python_threads_run(make_service, odometry):
    service = make_service(odometry, tick_period_ms=1000)
    assert odometry.await_reads(1)  # the tick now sleeps for about a second
    counted = 0
    done = threading.Event()

    def count():
        nonlocal counted
        while not done.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted
        service.stop()
        during = counted - before
    finally:
        done.set()
        counter.join(timeout=10)
    assert during > 0


@pytest.mark.parametrize("call", ["construction", "start", "enable_recording", "_auto_enable_recording"])
def test_calls_that_start_threads_let_other_python_threads_run(run_python, tmp_path, call):
    # With a switch interval this long, the counting thread takes the interpreter
    # lock only when the main thread lets it go: progress made between the two
    # reads of `progress` happened inside the call.
    child = run_python(f"""
        import os
        import sys
        import threading
        import time
        from tarvio import localization as loc

        os.environ["LIBTVO_RECORD_LOCALIZATION"] = "1"
        os.environ["LIBTVO_RECORDING_PATH"] = {str(tmp_path / "auto.jsonl")!r}
        service = loc.Localization(None)
        made = []
        calls = {{
            "construction": (lambda: made.append(loc.Localization(None)), made.clear),
            "start": (service.start, service.stop),
            "enable_recording": (lambda: service.enable_recording({str(tmp_path / "run.jsonl")!r}), lambda: None),
            "_auto_enable_recording": (lambda: loc._auto_enable_recording(service), lambda: None),
        }}
        call, after = calls[{call!r}]
        service.stop()

        sys.setswitchinterval(1000.0)
        progress, done = 0, False

        def keep_counting():
            global progress
            while not done:
                progress += 1
                time.sleep(0)  # lets the lock go

        counter = threading.Thread(target=keep_counting)
        counter.start()
        others_ran = False
        for attempt in range(2000):
            before = progress
            call()
            others_ran = progress != before
            after()
            if others_ran:
                break
        done = True
        counter.join()
        print(others_ran)
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "True\n"


def test_stop_deletion_and_exit_return_promptly_whatever_the_period(run_python):
    child = run_python("""
        import threading
        import time
        from tarvio import localization as loc
        import _localization_testing as scripted

        odometry = scripted.ScriptedOdometry()
        slowest = loc.LocalizationConfig(tick_period_ms=2**31 - 1)
        service = loc.Localization(odometry, slowest)
        assert odometry.await_read_count(1)  # the tick now waits for about 24.8 days
        started = time.monotonic()
        service.stop()
        service.start()
        assert odometry.await_read_count(2)  # a restarted tick thread ticks at once
        del service
        # A service that outlives the interpreter's own clean-up (held by a daemon
        # thread): only the thread manager's shutdown at process exit stops it.
        holder = threading.Thread(target=lambda service: threading.Event().wait(),
                                  args=(loc.Localization(odometry, slowest),), daemon=True)
        holder.start()
        assert odometry.await_read_count(3)
        print(time.monotonic() - started)
    """, timeout=60)
    assert child.returncode == 0, child.stderr
    assert float(child.stdout) < 10.0


def test_deleting_the_last_reference_joins_the_tick_thread(odometry):
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
    assert odometry.await_reads(2)
    del service
    reads = odometry.reads
    odometry.set_pose(0.0, 0.0, 0.0)
    assert not odometry.await_reads(1, timeout_s=0.05)
    assert odometry.reads == reads


def test_table_map_must_be_a_world_map(odometry):
    with pytest.raises(RuntimeError):
        loc.Localization(odometry, loc.LocalizationConfig(), table_map="table")

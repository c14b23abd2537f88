"""Workers forked from a robot program use the hal objects they inherited while
the parent's localization tick thread keeps stepping the simulator under the
mock platform's locks. No worker may freeze on a lock that a parent's thread
held at the fork. The program runs in its own interpreter, bounded in time."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# Attaches a mecanum robot to the simulator, on a table without walls.
ROBOT_ON_AN_EMPTY_TABLE = textwrap.dedent(
    """
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    robot.wheel_radius_m, robot.track_width_m, robot.wheelbase_m = 0.03, 0.15, 0.15
    motor_map = sim.SimMotorMap()
    motor_map.kind = sim.DrivetrainKind.MECANUM
    sim.mock.configure(robot, motor_map, sim.WorldMap(), sim.Pose2D(100.0, 80.0, 0.0))
    """
)

PROGRAM = textwrap.dedent(
    """
    import json, multiprocessing, os, sys, time, warnings

    # Forking while the parent's threads run is the point here.
    warnings.simplefilter("ignore", DeprecationWarning)
    from tarvio import drive, hal, kinematics, quadroll, sim  # noqa: F401 (kinematics registers IKinematics)
    from tarvio import foundation as fd
    from tarvio import localization as loc
    import _mock_platform_probe as probe

    workers, start_method = int(sys.argv[1]), sys.argv[2]
    BATCH, PATIENCE_S = 20, 10.0

    ROBOT_ON_AN_EMPTY_TABLE
    # Every odometry read of the tick thread moves the clock one step, so each
    # one advances the simulator, and the reading count shows the thread runs.
    probe.use_counting_clock(0.001)
    sim.mock.enable_auto_tick(True)
    motors = [hal.Motor(port) for port in range(4)]
    mecanum = quadroll.MecanumKinematics(*motors, 0.15, 0.15, 0.03)
    odometry = hal.platform.Platform.create_odometry(mecanum)
    analog = hal.AnalogSensor(0)
    robot_drive = drive.Drive(mecanum, drive.ChassisVelocityControlConfig(), hal.IMU())
    robot_drive.set_velocity(fd.ChassisVelocity(0.05, 0.0, 0.2))
    # Ticks every millisecond that each take a while, so a fork often meets the
    # tick thread holding the platform's locks or the service's own lock.
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, particle_count=2000))

    def await_ticks(count):
        target = probe.clock_reads() + count
        while probe.clock_reads() < target:
            time.sleep(0.0005)

    def work():
        for _ in range(50):
            odometry.get_pose()
            analog.read()
            motors[0].set_velocity(10)
        service.get_pose()
        robot_drive.update(0.01)
        own = loc.Localization(None, loc.LocalizationConfig(tick_period_ms=1))
        own.stop()

    def start_worker():
        if start_method == "multiprocessing":
            process = multiprocessing.get_context("fork").Process(target=work)
            process.start()
            return process
        pid = os.fork()
        if pid == 0:
            try:
                work()
                os._exit(0)
            except BaseException:
                os._exit(1)
        return pid

    counts = {"ended": 0, "failed": 0, "frozen": 0}
    started = 0
    while started < workers:
        await_ticks(2)  # the tick thread runs while the workers are forked
        batch = []
        for _ in range(min(BATCH, workers - started)):
            batch.append(start_worker())
            odometry.get_pose()  # the parent's own thread keeps using the hal too
        started += len(batch)
        deadline = time.monotonic() + PATIENCE_S
        pending = {}
        for worker in batch:
            pending[worker if isinstance(worker, int) else worker.pid] = worker
        while pending and time.monotonic() < deadline:
            for key, worker in list(pending.items()):
                if isinstance(worker, int):
                    pid, status = os.waitpid(worker, os.WNOHANG)
                    if pid == worker:
                        counts["ended" if os.waitstatus_to_exitcode(status) == 0 else "failed"] += 1
                        del pending[key]
                elif worker.exitcode is not None:
                    counts["ended" if worker.exitcode == 0 else "failed"] += 1
                    del pending[key]
            time.sleep(0.002)
        for worker in pending.values():
            counts["frozen"] += 1
            os.kill(worker if isinstance(worker, int) else worker.pid, 9)
            os.waitpid(worker, 0) if isinstance(worker, int) else worker.join()
    service.stop()
    print(json.dumps(counts), flush=True)
    """
).replace("ROBOT_ON_AN_EMPTY_TABLE\n", ROBOT_ON_AN_EMPTY_TABLE.lstrip())


@pytest.mark.parametrize("start_method, workers", [("os.fork", 200), ("multiprocessing", 50)])
def test_forked_workers_using_inherited_hal_objects_all_end(start_method, workers):
    prelude = f"import sys\nsys.path[:0] = {sys.path!r}\n"
    result = subprocess.run(
        [sys.executable, "-c", prelude + PROGRAM, str(workers), start_method],
        capture_output=True, text=True, timeout=120, env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr[-3000:]
    counts = json.loads(result.stdout.strip().splitlines()[-1])
    assert counts == {"ended": workers, "failed": 0, "frozen": 0}


# A child forked while the robot moves starts the localization service it
# inherited. Its tick thread is the parent's, which the child does not have, so
# the start must begin one of the child's own: the child's estimate then follows
# the robot that the child drives on.
START_IN_CHILD = textwrap.dedent(
    """
    import json, multiprocessing, os, signal, sys, time, warnings

    warnings.simplefilter("ignore", DeprecationWarning)  # forking while threads run is the point
    from tarvio import drive, hal, kinematics, quadroll, sim  # noqa: F401 (kinematics registers IKinematics)
    from tarvio import foundation as fd
    from tarvio import localization as loc

    start_method = sys.argv[1]
    DT, PATIENCE_S = 0.01, 5.0

    ROBOT_ON_AN_EMPTY_TABLE
    sim.mock.enable_auto_tick(False)
    motors = [hal.Motor(port) for port in range(4)]
    mecanum = quadroll.MecanumKinematics(*motors, 0.15, 0.15, 0.03)
    odometry = hal.platform.Platform.create_odometry(mecanum)
    robot_drive = drive.Drive(mecanum, drive.ChassisVelocityControlConfig(), hal.IMU())
    robot_drive.set_velocity(fd.ChassisVelocity(0.2, 0.0, 0.0))
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))

    def x(pose):
        return float(pose.position[0])

    def drive_for(steps):
        for _ in range(steps):
            robot_drive.update(DT)
            sim.mock.tick(DT)

    def await_estimate_at_odometry():
        deadline = time.monotonic() + PATIENCE_S
        while abs(x(service.get_pose()) - x(odometry.get_pose())) > 0.005 and time.monotonic() < deadline:
            time.sleep(0.002)

    def start_and_follow(report):
        signal.alarm(20)
        before, odometry_before = x(service.get_pose()), x(odometry.get_pose())
        service.start()
        drive_for(50)
        await_estimate_at_odometry()
        result = {"before": before, "after": x(service.get_pose()),
                  "odometry_moved": x(odometry.get_pose()) - odometry_before}
        service.stop()
        os.write(report, json.dumps(result).encode())

    drive_for(20)  # the robot moves when the child is forked
    await_estimate_at_odometry()
    read_end, write_end = os.pipe()
    if start_method == "multiprocessing":
        process = multiprocessing.get_context("fork").Process(target=start_and_follow, args=(write_end,))
        process.start()
        process.join(30)
        exitcode = process.exitcode
    else:
        pid = os.fork()
        if pid == 0:
            try:
                start_and_follow(write_end)
                os._exit(0)
            except BaseException:
                os._exit(1)
        exitcode = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    os.close(write_end)
    report = json.loads(os.read(read_end, 4096) or b"{}")
    service.stop()
    print(json.dumps(dict(report, exitcode=exitcode)), flush=True)
    """
).replace("ROBOT_ON_AN_EMPTY_TABLE\n", ROBOT_ON_AN_EMPTY_TABLE.lstrip())


@pytest.mark.parametrize("start_method", ["os.fork", "multiprocessing"])
def test_a_forked_child_that_starts_the_inherited_service_follows_the_robot(start_method):
    prelude = f"import sys\nsys.path[:0] = {sys.path!r}\n"
    result = subprocess.run(
        [sys.executable, "-c", prelude + START_IN_CHILD, start_method],
        capture_output=True, text=True, timeout=60, env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    print("child's estimate (x, m):", report)
    assert report["exitcode"] == 0
    assert report["odometry_moved"] > 0.05
    assert report["after"] - report["before"] == pytest.approx(report["odometry_moved"], abs=0.01)

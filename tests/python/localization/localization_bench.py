"""Hand-run benchmark of the localization service through Python (not a test):

    scripts/bench_localization.sh

Reports the cost of one tick of 128 particles (the service ticking back to back
over the platform odometry on the competition table, with and without a
recording) and of one `observe` with four line/wall sightings.
"""

import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path[:0] = [str(ROOT / "build" / "cmake" / "test_modules"), str(ROOT / "tests" / "python")]

from tarvio import hal  # noqa: E402
from tarvio import kinematics  # noqa: E402,F401  (registers IKinematics)
from tarvio import localization as loc  # noqa: E402
from tarvio import map as tmap  # noqa: E402
from tarvio import sim  # noqa: E402

import _localization_testing as testing  # noqa: E402
from localization_support import pose_m  # noqa: E402
from mecanum_support import make_kinematics, make_motors  # noqa: E402

TABLE = ROOT / "examples" / "tables" / "competition_v1.ftmap"
MEASURE_S = 2.0
OBSERVATIONS = 2000


def competition_table():
    world = tmap.WorldMap()
    world.load(str(TABLE))
    return world



def tick_cost_us(odometry, world, recording=None):
    """Wall-clock and process CPU time per tick of a service ticking back to back."""
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=0), world)
    if recording is not None:
        assert service.enable_recording(str(recording))
    odometry.await_reads(100)
    start_reads, start, start_cpu = odometry.reads, time.perf_counter(), time.process_time()
    time.sleep(MEASURE_S)
    reads = odometry.reads - start_reads
    elapsed, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    service.stop()
    return f"{elapsed / reads * 1e6:7.2f} us wall, {cpu / reads * 1e6:7.2f} us CPU"


def observe_cost_us(odometry, world):
    service = loc.Localization(odometry, loc.LocalizationConfig(), world)
    assert odometry.await_reads(3)
    service.stop()  # only the observations run now
    observation = loc.Observation(pose_m(0.6, 0.6, 0.0), (0.05, 0.05, 0.1))
    sensors = [(loc.SurfaceKind.LINE, 8.0, 3.0, True), (loc.SurfaceKind.LINE, 8.0, -3.0, False),
               (loc.SurfaceKind.WALL, 10.0, 0.0, False), (loc.SurfaceKind.WALL, -10.0, 0.0, False)]
    observation.surface_measurements = [
        loc.SurfaceMeasurement(kind, tmap.SensorOffset(forward, strafe), detected, 1.0)
        for kind, forward, strafe, detected in sensors
    ]
    start, start_cpu = time.perf_counter(), time.process_time()
    for _ in range(OBSERVATIONS):
        service.observe(observation)
    elapsed, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    return f"{elapsed / OBSERVATIONS * 1e6:7.2f} us wall, {cpu / OBSERVATIONS * 1e6:7.2f} us CPU"


def main() -> None:
    world = competition_table()
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    motor_map = sim.SimMotorMap()
    motor_map.kind = sim.DrivetrainKind.MECANUM
    sim.mock.enable_auto_tick(False)
    sim.mock.configure(robot, motor_map, world, sim.Pose2D(60.0, 60.0, 0.0))
    motors = make_motors()
    odometry = testing.CountingOdometry(hal.platform.Platform.create_odometry(make_kinematics(motors)))
    scripted = testing.ScriptedOdometry()

    with tempfile.TemporaryDirectory() as directory:
        recording = pathlib.Path(directory) / "bench.jsonl"
        print(f"tick, 128 particles, scripted odometry:           {tick_cost_us(scripted, world)}")
        print(f"tick, 128 particles, platform odometry:           {tick_cost_us(odometry, world)}")
        # Back to back, the recorder's writer cannot format every fifth frame in
        # time, so it reports dropped frames on standard error.
        print(f"tick, 128 particles, platform odometry, recorded: {tick_cost_us(odometry, world, recording)}")
    print(f"observe, 128 particles, 4 sightings:              {observe_cost_us(odometry, world)}")
    sim.mock.detach()


if __name__ == "__main__":
    main()

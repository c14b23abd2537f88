"""The Python half of `make bench`: measures what a robot program pays through the
bindings, runs the same particle-filter measurement update written with NumPy,
reads the native Google Benchmark results (JSON) and prints one table.

Python figures are CPU times, like the native ones, and the best of a few runs
(the least disturbed one). A developer tool: nothing here is pass/fail.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
# The shared test helpers and the test-only modules of the test build (scripts/setup.sh).
sys.path[:0] = [str(ROOT / "build" / "cmake" / "test_modules"), str(ROOT / "tests" / "python")]

from _localization_testing import CountingOdometry, ScriptedOdometry  # noqa: E402
from localization_support import pose_m  # noqa: E402
from mecanum_support import TRACK_WIDTH_M, WHEEL_RADIUS_M, WHEELBASE_M, make_kinematics, make_motors  # noqa: E402
from tarvio import drive  # noqa: E402
from tarvio import foundation as fd  # noqa: E402
from tarvio import hal  # noqa: E402
from tarvio import kinematics  # noqa: E402,F401  (registers IKinematics for quadroll and drive)
from tarvio import localization as loc  # noqa: E402
from tarvio import map as tmap  # noqa: E402
from tarvio import sim  # noqa: E402
from tarvio.hal import platform  # noqa: E402

TABLE = ROOT / "examples" / "tables" / "competition_v1.ftmap"
MODULES = ("foundation", "map", "sim", "hal", "kinematics", "drive", "quadroll", "localization", "irline", "async")
PARTICLE_COUNTS = (128, 1024)

DT = 0.01  # s, the 100 Hz control period
TICKS_PER_MANOEUVRE = 150
# Wheel percents (fl, fr, bl, br), the same pattern as the native simulator benchmark.
MANOEUVRES = ((80, 80, 80, 80), (70, -50, -70, 50), (-80, -80, -80, -80), (-70, 70, 70, -70), (-60, 60, -60, 60))
# Body velocities (vx m/s, vy m/s, wz rad/s) for the Drive loop: it stays near the middle of the table.
VELOCITIES = ((0.2, 0.0, 0.0), (0.0, 0.15, 0.5), (-0.2, 0.0, 0.0), (0.0, -0.15, -0.5))
TABLE_CENTRE = (121.92, 60.96)

# The observation of the native localization benchmarks: pose (m, rad), sigmas, and
# four sightings (kind, forward cm, strafe cm, detected), sigma_cm 1.0 each.
OBSERVED_POSE = (0.6, 0.6, 0.0)
OBSERVED_SIGMA = (0.05, 0.05, 0.1)
SEED_SIGMA = (0.02, 0.02, 0.05)
SIGHTINGS = (("LINE", 8.0, 3.0, True), ("LINE", 8.0, -3.0, False), ("WALL", 10.0, 0.0, False),
             ("WALL", -10.0, 0.0, False))
SIGHTING_SIGMA_CM = 1.0

TARGET_OBSERVE_RATIO = 10.0
TARGET_CORE_SHARE = 0.02


def seconds_per_call(loop, budget=0.25, repeats=5):
    """Best per-call CPU time of `loop(n)` over a few runs of about `budget` seconds
    each. CPU time of the calling thread, as the native figures, so that a busy
    machine slows the figures down less."""
    calls = 1
    while True:
        start = time.thread_time()
        loop(calls)
        elapsed = time.thread_time() - start
        if elapsed > budget / 10:
            break
        calls *= 4
    calls = max(1, int(calls * budget / elapsed))
    best = math.inf
    for _ in range(repeats):
        start = time.thread_time()
        loop(calls)
        best = min(best, (time.thread_time() - start) / calls)
    return best


def load_table():
    world_map = tmap.WorldMap()
    world_map.load(str(TABLE))
    return world_map


# --- simulator and map --------------------------------------------------------------------------


def sim_world_tick(world_map):
    motors = sim.SimMotorMap()
    motors.kind = sim.DrivetrainKind.MECANUM
    motors.coulomb_friction_rad_s2 = 2.0
    motors.viscous_drag_coeff = 0.2
    world = sim.SimWorld()
    world.configure(sim.RobotConfig(), motors)
    world.set_map(world_map)
    world.set_pose(sim.Pose2D(*TABLE_CENTRE, 0.3))
    world.attach_line_sensor(0, 8.0, 0.0, "front")
    world.attach_distance_sensor(4, 9.0, 0.0, 0.0, 100.0, "ahead")
    state = {"tick": 0, "manoeuvre": 0}

    def loop(calls):
        tick, command = world.tick, world.set_motor_command
        for _ in range(calls):
            if state["tick"] % TICKS_PER_MANOEUVRE == 0:
                percents = MANOEUVRES[state["manoeuvre"] % len(MANOEUVRES)]
                state["manoeuvre"] += 1
                for port, percent in enumerate(percents):
                    command(port, percent)
                world.clear_trace()
            state["tick"] += 1
            tick(DT)

    return seconds_per_call(loop)


def query_points(world_map, count=1024):
    rng = np.random.default_rng(7)
    xs = rng.uniform(0.0, world_map.table_width_cm, count)
    ys = rng.uniform(0.0, world_map.table_height_cm, count)
    return [(float(x), float(y)) for x, y in zip(xs, ys)]


def map_query(query, points):
    def loop(calls):
        remaining = calls
        while remaining > 0:
            for x, y in points[:remaining]:
                query(x, y)
            remaining -= len(points)

    return seconds_per_call(loop)


# --- the NumPy measurement update ---------------------------------------------------------------


class NumpyMeasurementUpdate:
    """Log weights for the pose and the sightings, normalisation and estimate,
    as a NumPy user would write them against the same table."""

    def __init__(self, world_map):
        self.segments = {
            "LINE": self._segment_arrays(world_map.lines(), 0.75),
            "WALL": self._segment_arrays(world_map.walls(), 0.5),  # authored walls and the border
        }

    @staticmethod
    def _segment_arrays(segments, minimum_tolerance):
        columns = np.array([(s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm) for s in segments], dtype=float)
        ax, ay, bx, by, width = columns.T
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        return ax, ay, dx, dy, np.where(length2 > 0.0, length2, 1.0), np.maximum(0.5 * width, minimum_tolerance)

    def distances(self, kind, px, py):
        """Centre-line distances (points x segments) and the tolerances of the segments."""
        ax, ay, dx, dy, length2, tolerance = self.segments[kind]
        vx = px[:, None] - ax
        vy = py[:, None] - ay
        t = np.clip((vx * dx + vy * dy) / length2, 0.0, 1.0)
        return np.hypot(vx - t * dx, vy - t * dy), tolerance

    def update(self, x, y, heading, pose, sigma, sightings):
        log_weight = np.zeros_like(x)
        for value, observed, s, wrap in ((x, pose[0], sigma[0], False), (y, pose[1], sigma[1], False),
                                         (heading, pose[2], sigma[2], True)):
            if not math.isfinite(s):
                continue
            s = max(s, 1e-6)
            residual = value - observed
            if wrap:
                residual = np.mod(residual + math.pi, 2 * math.pi) - math.pi
            log_weight += -0.5 * (residual / s) ** 2 - math.log(s)

        cos_h, sin_h = np.cos(heading), np.sin(heading)
        xc, yc = 100.0 * x, 100.0 * y
        for kind, forward, strafe, detected in sightings:
            px = xc + forward * cos_h - strafe * sin_h
            py = yc + forward * sin_h + strafe * cos_h
            distance, tolerance = self.distances(kind, px, py)
            on = (distance <= tolerance).any(axis=1)
            q = 0.5 * (distance.min(axis=1) / SIGHTING_SIGMA_CM) ** 2
            if detected:
                log_weight += -q - math.log(SIGHTING_SIGMA_CM) - np.where(on, 0.0, 0.5)
            else:
                log_weight -= np.where(on, q + 1.0, np.exp(-q))

        weight = np.exp(log_weight - log_weight.max())
        weight /= weight.sum()
        return float(weight @ x), float(weight @ y), math.atan2(float(weight @ sin_h), float(weight @ cos_h))

    def check_against(self, world_map, points):
        """The geometry must answer as the map does, or the comparison means nothing."""
        px = np.array([p[0] for p in points])
        py = np.array([p[1] for p in points])
        for kind, on_query, distance_query in (("LINE", world_map.is_on_line, world_map.distance_to_nearest_line),
                                               ("WALL", world_map.is_on_wall, world_map.distance_to_nearest_wall)):
            distance, tolerance = self.distances(kind, px, py)
            on = (distance <= tolerance).any(axis=1)
            expected_on = np.array([on_query(*p) for p in points])
            expected_distance = np.array([distance_query(*p) for p in points])
            if (on != expected_on).sum() > 1 or not np.allclose(distance.min(axis=1), expected_distance, atol=1e-3):
                raise SystemExit(f"bench: the NumPy {kind} geometry disagrees with the map's queries")


def numpy_update(world_map, points, count):
    reference = NumpyMeasurementUpdate(world_map)
    reference.check_against(world_map, points)
    rng = np.random.default_rng(1)
    x = rng.normal(OBSERVED_POSE[0], SEED_SIGMA[0], count)
    y = rng.normal(OBSERVED_POSE[1], SEED_SIGMA[1], count)
    heading = rng.normal(OBSERVED_POSE[2], SEED_SIGMA[2], count)

    def loop(calls):
        for _ in range(calls):
            reference.update(x, y, heading, OBSERVED_POSE, OBSERVED_SIGMA, SIGHTINGS)

    return seconds_per_call(loop)


# --- localization through Python ----------------------------------------------------------------


def four_sighting_observation():
    observation = loc.Observation(pose_m(*OBSERVED_POSE), OBSERVED_SIGMA)
    observation.surface_measurements = [
        loc.SurfaceMeasurement(getattr(loc.SurfaceKind, kind), tmap.SensorOffset(forward, strafe), detected,
                               SIGHTING_SIGMA_CM)
        for kind, forward, strafe, detected in SIGHTINGS
    ]
    return observation


def python_observe(world_map, count):
    # Without an odometry source the tick thread idles: only the observation is measured.
    service = loc.Localization(None, loc.LocalizationConfig(particle_count=count), world_map)
    observation = four_sighting_observation()
    try:
        def loop(calls):
            observe = service.observe
            for _ in range(calls):
                observe(observation)

        return seconds_per_call(loop)
    finally:
        service.stop()


def localization_tick(world_map, odometry, count, recording=None, seconds=1.5):
    """Process CPU time per tick of a service ticking back to back (period 0) over
    `odometry`, a counting wrapper; with a recording, its writer's work included."""
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=0, particle_count=count), world_map)
    try:
        if recording is not None and not service.enable_recording(str(recording)):
            return math.nan
        odometry.await_reads(100)  # the first tick seeds the set
        reads, cpu = odometry.reads, time.process_time()
        time.sleep(seconds)
        return (time.process_time() - cpu) / (odometry.reads - reads)
    finally:
        service.stop()


@dataclass
class MecanumRobot:
    drive: object
    odometry: object
    keep: tuple  # motors, kinematics and IMU stay alive with the drive


def attach_mecanum_robot(world_map):
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    robot.wheel_radius_m, robot.track_width_m, robot.wheelbase_m = WHEEL_RADIUS_M, TRACK_WIDTH_M, WHEELBASE_M
    motor_map = sim.SimMotorMap()
    motor_map.kind = sim.DrivetrainKind.MECANUM
    sim.mock.enable_auto_tick(False)
    sim.mock.configure(robot, motor_map, world_map, sim.Pose2D(*TABLE_CENTRE, 0.0))
    sim.mock.attach_line_sensor(0, 8.0, 0.0, "front")
    sim.mock.attach_distance_sensor(4, 9.0, 0.0, 0.0, 100.0, "ahead")

    motors = make_motors()
    mecanum = make_kinematics(motors)
    config = drive.ChassisVelocityControlConfig()
    for axis in (config.vx, config.vy, config.wz):
        axis.pid = fd.PidGains(0.5, 2.0, 0.0)
    imu = hal.IMU()
    odometry = CountingOdometry(platform.Platform.create_odometry(mecanum))
    return MecanumRobot(drive.Drive(mecanum, config, imu), odometry, (motors, mecanum, imu))


def drive_step(robot):
    """Drive.update plus one mock.tick, the Python side of a 100 Hz control step."""
    velocities = [fd.ChassisVelocity(*v) for v in VELOCITIES]
    state = {"step": 0}

    def loop(calls):
        update, tick, set_velocity = robot.drive.update, sim.mock.tick, robot.drive.set_velocity
        for _ in range(calls):
            if state["step"] % TICKS_PER_MANOEUVRE == 0:
                set_velocity(velocities[(state["step"] // TICKS_PER_MANOEUVRE) % len(velocities)])
            state["step"] += 1
            update(DT)
            tick(DT)

    return seconds_per_call(loop)


def paced_process_share(step, seconds=2.0):
    """Share of one core the whole process uses (all its threads) while `step` runs
    every 10 ms in real time."""
    steps = round(seconds / DT)
    cpu_start, wall_start = time.process_time(), time.perf_counter()
    deadline = wall_start
    for index in range(steps):
        step(index)
        deadline += DT
        pause = deadline - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
    return (time.process_time() - cpu_start) / (time.perf_counter() - wall_start)


def paced_control_loop(world_map, robot):
    """The whole process while a 100 Hz Drive loop runs in real time with a
    localization service (128 particles, reading the platform odometry) beside it."""
    velocities = [fd.ChassisVelocity(*v) for v in VELOCITIES]

    def control_step(index):
        if index % TICKS_PER_MANOEUVRE == 0:
            robot.drive.set_velocity(velocities[(index // TICKS_PER_MANOEUVRE) % len(velocities)])
        robot.drive.update(DT)
        sim.mock.tick(DT)

    service = loc.Localization(robot.odometry, loc.LocalizationConfig(), world_map)
    try:
        return paced_process_share(control_step)
    finally:
        service.stop()
        robot.drive.hard_stop()


# --- import time --------------------------------------------------------------------------------


IMPORT_PROBE = """
import importlib, sys, time
start = time.perf_counter()
for name in sys.argv[1:]:
    importlib.import_module("tarvio." + name)
print(time.perf_counter() - start)
"""


def import_time(runs=5):
    """Median (in-process import time, whole subprocess wall time) over fresh interpreters."""
    imports, walls = [], []
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(runs):
            start = time.perf_counter()
            result = subprocess.run([sys.executable, "-c", IMPORT_PROBE, *MODULES], cwd=directory,
                                    capture_output=True, text=True, timeout=60)
            walls.append(time.perf_counter() - start)
            if result.returncode != 0:
                print(f"bench: importing the modules failed:\n{result.stderr}", file=sys.stderr)
                return math.nan, math.nan
            imports.append(float(result.stdout.strip()))
    return statistics.median(imports), statistics.median(walls)


# --- the table ----------------------------------------------------------------------------------


def native_seconds(results, name):
    """Seconds per iteration (CPU time) of a native benchmark, NaN when it did not run."""
    units = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for entry in results:
        # Benchmarks with their own minimum time carry it in their name.
        if entry.get("name", "").split("/min_time:")[0] != name or "error_occurred" in entry:
            continue
        if entry.get("run_type", "iteration") == "iteration":
            return entry["cpu_time"] * units[entry.get("time_unit", "ns")]
    return math.nan


def cell(seconds):
    if seconds is None:
        return ""
    if not math.isfinite(seconds):
        return "n/a"
    rate = 1.0 / seconds
    if seconds >= 1e-3:
        time_text = f"{seconds * 1e3:.2f} ms"
    else:
        time_text = f"{seconds * 1e6:.2f} us"
    if rate >= 1e6:
        rate_text = f"{rate / 1e6:.2f}M/s"
    elif rate >= 1e3:
        rate_text = f"{rate / 1e3:.1f}k/s"
    else:
        rate_text = f"{rate:.0f}/s"
    return f"{time_text} ({rate_text})"


def ratio(slow, fast):
    if not (math.isfinite(slow) and math.isfinite(fast)) or fast <= 0:
        return math.nan
    return slow / fast


def print_table(rows):
    header = ("measurement", "native", "through Python", "NumPy", "ratio / target")
    widths = [max(len(str(row[i])) for row in (header, *rows)) for i in range(len(header))]
    line = "  ".join("-" * width for width in widths)
    print(line)
    print("  ".join(text.ljust(width) for text, width in zip(header, widths)))
    print(line)
    for row in rows:
        print("  ".join(str(text).ljust(width) for text, width in zip(row, widths)))
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=Path, help="Google Benchmark JSON output of tarvio_benchmarks")
    args = parser.parse_args()
    native = json.loads(args.native.read_text())["benchmarks"] if args.native else []

    world_map = load_table()
    points = query_points(world_map)
    rows = []

    rows.append(("SimWorld.tick, moving mecanum robot, competition_v1",
                 cell(native_seconds(native, "BM_MecanumTickOnCompetitionTable")), cell(sim_world_tick(world_map)),
                 "", ""))
    rows.append(("  the same with both sensors read each tick",
                 cell(native_seconds(native, "BM_MecanumTickWithSensorReads")), "", "", ""))
    rows.append(("WorldMap.isOnLine (random table points)", cell(native_seconds(native, "BM_MapIsOnLine")),
                 cell(map_query(world_map.is_on_line, points)), "", ""))
    rows.append(("WorldMap.distanceToNearestWall", cell(native_seconds(native, "BM_MapDistanceToNearestWall")),
                 cell(map_query(world_map.distance_to_nearest_wall, points)), "", ""))

    robot = attach_mecanum_robot(world_map)
    tick_128 = math.nan
    for count in PARTICLE_COUNTS:
        tick = localization_tick(world_map, robot.odometry, count)
        if count == 128:
            tick_128 = tick
        rows.append((f"Localization tick, {count} particles, platform odometry",
                     cell(native_seconds(native, f"BM_TickPrediction/{count}")), cell(tick), "", ""))
    rows.append(("  the same, 128, scripted odometry", "", cell(localization_tick(world_map, ScriptedOdometry(), 128)),
                 "", ""))
    with tempfile.TemporaryDirectory() as directory:
        recorded = localization_tick(world_map, robot.odometry, 128, Path(directory) / "bench.jsonl")
    rows.append(("  recorded tick (frame hand-off), 128 particles",
                 cell(native_seconds(native, "BM_RecordedTick/128")), cell(recorded), "", ""))
    observe_ratio = math.nan
    update_ratio = math.nan
    for count in PARTICLE_COUNTS:
        native_observe = native_seconds(native, f"BM_ObserveFourSightings/{count}")
        python = python_observe(world_map, count)
        reference = numpy_update(world_map, points, count)
        measured = ratio(reference, python)
        if count == 128:
            observe_ratio = measured
        target = f" (target >= {TARGET_OBSERVE_RATIO:.0f}x)" if count == 128 else ""
        rows.append((f"observe, 4 line/wall sightings, {count} particles", cell(native_observe), cell(python),
                     cell(reference), f"NumPy/Python {measured:.1f}x, NumPy/native "
                     f"{ratio(reference, native_observe):.1f}x{target}"))
        one_pass = native_seconds(native, f"BM_WeighNormaliseEstimate/{count}")
        if count == 128:
            update_ratio = ratio(reference, one_pass)
        rows.append((f"  one pass: log weights, normalise, estimate, {count}", cell(one_pass), "", cell(reference),
                     f"NumPy/native {ratio(reference, one_pass):.1f}x"))

    step = drive_step(robot)
    rows.append(("Drive.update + mock.tick", "", cell(step), "", ""))
    full_step = step + tick_128
    core_share = full_step / DT
    rows.append(("100 Hz step: Drive.update + mock.tick + loc. tick (128)", "", cell(full_step), "",
                 f"{100 * core_share:.2f} % of a core (target < {100 * TARGET_CORE_SHARE:.0f} %)"))
    paced = paced_control_loop(world_map, robot)
    rows.append(("  paced 100 Hz loop with Localization, whole process", "", "", "",
                 f"{100 * paced:.2f} % of a core"))
    idle = paced_process_share(lambda index: None)
    rows.append(("  the same process idle, waking at 100 Hz", "", "", "", f"{100 * idle:.2f} % of a core"))
    sim.mock.detach()

    imports, wall = import_time()
    rows.append(("import of all ten modules, fresh interpreter", "", cell(imports), "", ""))
    rows.append(("  interpreter start + imports (subprocess wall time)", "", cell(wall), "", ""))

    print_table(rows)
    print(f"load average when done: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs "
          "(other work on the machine slows every figure)")
    print(f"target observe (128 particles, 4 sightings) >= {TARGET_OBSERVE_RATIO:.0f}x faster than NumPy: "
          f"{verdict(observe_ratio >= TARGET_OBSERVE_RATIO)} ({observe_ratio:.1f}x through Python; observe weighs the "
          f"set twice and resamples, the NumPy version weighs it once)")
    print(f"  the same measurement update as the NumPy version (one pass, 128 particles): {update_ratio:.1f}x faster")
    print(f"target full 100 Hz control step < {100 * TARGET_CORE_SHARE:.0f} % of one core: "
          f"{verdict(core_share < TARGET_CORE_SHARE)} ({100 * core_share:.2f} %)")


def verdict(met):
    return "met" if met else "NOT met"


if __name__ == "__main__":
    main()

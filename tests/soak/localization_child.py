"""Localization under load, as a robot program would run it, in its own process.

A mecanum robot circles on the simulated table; the platform odometry (with a
drift) feeds a `Localization` that records to a JSON-lines file. The mock
platform's clock moves one fixed step per reading and auto-tick is on, so every
odometry read advances the simulator by that step and the clock's reading count
tells exactly how many ticks the service ran.

Modes:
  soak QUIET PATH SECONDS
                         100 Hz ticks, 20 Hz recording. First a short run
                         recorded into QUIET with nothing else going on; then a
                         run recorded into PATH while one thread observes the
                         true pose with a tagged line sighting at 50 Hz and
                         another reads get_pose in a loop.
  overflow PATH FIFO WHEN
                         1 kHz ticks, every tick recorded into a FIFO nobody reads
                         at first, so the recorder's queue overflows; then the FIFO
                         is drained into PATH, while the service still runs (WHEN
                         is "running") or only once it is being destroyed
                         ("shutdown").

Prints one JSON summary line on standard output.
"""

import json
import math
import os
import pathlib
import subprocess
import sys
import threading
import time

from tarvio import hal
from tarvio import kinematics  # noqa: F401  (registers IKinematics for quadroll and hal.platform)
from tarvio import localization as loc
from tarvio import map as tmap
from tarvio import quadroll
from tarvio import sim
from tarvio.sim import mock

import _mock_platform_probe as probe
from localization_support import pose_m

WHEEL_RADIUS_M = 0.03
TRACK_WIDTH_M = 0.15
WHEELBASE_M = 0.15
START_CM = (200.0, 150.0, 0.0)
LINE_SENSOR_CM = (10.0, 0.0)  # forward, strafe
# Each observation's line sighting carries its sequence number in its sigma, so
# the recording shows which sightings reached the file.
TAG_BASE_CM, TAG_STEP_CM = 1.0, 1e-6
WAIT_S = 30.0
QUIET_TICKS = 150


def table():
    """A 400 x 300 cm table crossed by two lines each way."""
    world = tmap.WorldMap()
    world.set_table(400.0, 300.0)
    for start, end in [((130, 0), (130, 300)), ((270, 0), (270, 300)), ((0, 100), (400, 100)),
                       ((0, 200), (400, 200))]:
        line = tmap.MapSegment()
        line.kind = tmap.MapSegment.Kind.LINE
        (line.start_x, line.start_y), (line.end_x, line.end_y) = start, end
        line.width_cm = 2.0
        world.add_segment(line)
    return world


def attach_robot(world, clock_step_s):
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    robot.wheel_radius_m, robot.track_width_m, robot.wheelbase_m = WHEEL_RADIUS_M, TRACK_WIDTH_M, WHEELBASE_M
    motor_map = sim.SimMotorMap()
    motor_map.kind = sim.DrivetrainKind.MECANUM
    probe.use_counting_clock(clock_step_s)
    mock.configure(robot, motor_map, world, sim.Pose2D(*START_CM))
    mock.set_odometry_drift(0.95, 1.0, 1.0)
    mock.enable_auto_tick(True)
    motors = [hal.Motor(port) for port in range(4)]  # front-left, front-right, back-left, back-right
    mecanum = quadroll.MecanumKinematics(*motors, WHEELBASE_M, TRACK_WIDTH_M, WHEEL_RADIUS_M)
    return motors, hal.platform.Platform.create_odometry(mecanum)


def steer(motors, left, right):
    for motor, speed in zip(motors, (left, right, left, right)):
        motor.set_speed(speed)


def await_reads(count):
    deadline = time.monotonic() + WAIT_S
    while probe.clock_reads() < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"the tick thread stalled at {probe.clock_reads()} odometry reads, waiting for {count}")
        time.sleep(0.001)


def pose_tuple(pose):
    return [float(pose.position[0]), float(pose.position[1]), float(pose.heading)]


def soak(quiet_path, path, seconds):
    world = table()
    motors, odometry = attach_robot(world, clock_step_s=0.01)
    steer(motors, 40, 20)
    service = loc.Localization(odometry, loc.LocalizationConfig(), world)
    # Each recording starts between two runs of the tick thread, so every tick of
    # a measured run is offered to its recorder.
    service.stop()
    assert service.enable_recording(str(quiet_path), notes="quiet")
    reads_before = probe.clock_reads()
    service.start()
    await_reads(reads_before + QUIET_TICKS)
    service.stop()
    quiet_ticks = probe.clock_reads() - reads_before

    assert service.enable_recording(str(path), notes="soak")  # closes the quiet recording
    reads_before = probe.clock_reads()
    service.start()

    done = threading.Event()
    counts = {"observations": 0, "pose_reads": 0}
    failures = []

    def observer():
        try:
            period, deadline = 0.02, time.monotonic()
            while not done.is_set():
                truth = mock.pose()
                heading = truth.theta
                sensor_x = truth.x + LINE_SENSOR_CM[0] * math.cos(heading) - LINE_SENSOR_CM[1] * math.sin(heading)
                sensor_y = truth.y + LINE_SENSOR_CM[0] * math.sin(heading) + LINE_SENSOR_CM[1] * math.cos(heading)
                sighting = loc.SurfaceMeasurement(
                    loc.SurfaceKind.LINE, tmap.SensorOffset(*LINE_SENSOR_CM), world.is_on_line(sensor_x, sensor_y),
                    TAG_BASE_CM + counts["observations"] * TAG_STEP_CM)
                observation = loc.Observation(pose_m(truth.x / 100.0, truth.y / 100.0, heading), (0.03, 0.03, 0.05))
                observation.surface_measurements = [sighting]
                service.observe(observation)
                counts["observations"] += 1
                deadline += period
                time.sleep(max(0.0, deadline - time.monotonic()))
        except BaseException as error:  # reported by the main thread
            failures.append(f"observer: {error!r}")

    def reader():
        try:
            while not done.is_set():
                if not all(math.isfinite(value) for value in pose_tuple(service.get_pose())):
                    raise ValueError("estimate is not finite")
                counts["pose_reads"] += 1
        except BaseException as error:
            failures.append(f"reader: {error!r}")

    threads = [threading.Thread(target=observer), threading.Thread(target=reader)]
    for thread in threads:
        thread.start()
    started = time.monotonic()
    # Two speeds in turn on one curve keep the robot circling about one centre.
    for leg in range(round(seconds / 0.5)):
        steer(motors, *((60, 30) if leg % 2 else (40, 20)))
        done.wait(max(0.0, started + (leg + 1) * 0.5 - time.monotonic()))
    done.set()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - started
    # One more tick hands the last observation to the recorder.
    await_reads(probe.clock_reads() + 2)
    service.stop()
    ticks = probe.clock_reads() - reads_before - counts["observations"]
    estimate, truth = pose_tuple(service.get_pose()), mock.pose()
    steer(motors, 0, 0)
    service = None  # the last reference: stops the recording, which writes its queue and closes the file
    return {
        "quiet_ticks": quiet_ticks,
        "ticks": ticks,
        "observations": counts["observations"],
        "pose_reads": counts["pose_reads"],
        "elapsed_s": elapsed,
        "estimate": estimate,
        "truth": [truth.x / 100.0, truth.y / 100.0, truth.theta],
        "failures": failures,
    }


def overflow(path, fifo, drain_when):
    world = table()
    _, odometry = attach_robot(world, clock_step_s=0.001)
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, particle_count=16), world)
    service.stop()
    os.mkfifo(fifo)
    # Opened before the recorder, so its open for writing does not wait; never read.
    idle_read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    assert service.enable_recording(str(fifo), record_hz=1000.0, tick_hz=1000.0, particle_count_hint=16)
    reads_before = probe.clock_reads()
    service.start()
    await_reads(reads_before + 2500)  # well past the queue's 1024 frames

    def start_drain():
        # A process of its own: the service's destruction below holds the
        # interpreter lock while it waits for the recorder's writer.
        with path.open("wb") as sink:
            return subprocess.Popen(["cat", str(fifo)], stdout=sink)

    if drain_when == "running":
        drain = start_drain()
        await_reads(probe.clock_reads() + 1000)
    service.stop()
    ticks = probe.clock_reads() - reads_before
    if drain_when == "shutdown":
        # The writer is still stuck: what it has not reported yet, it reports while
        # it writes out its queue on the way out.
        drain = start_drain()
    del service  # the recorder writes what is queued and closes: the drain sees the end
    drain.wait(WAIT_S)
    os.close(idle_read_end)
    return {"ticks": ticks}


def main():
    mode, path = sys.argv[1], pathlib.Path(sys.argv[2])
    if mode == "soak":
        summary = soak(path, pathlib.Path(sys.argv[3]), float(sys.argv[4]))
    elif mode == "overflow":
        summary = overflow(path, sys.argv[3], sys.argv[4])
    else:
        raise SystemExit(f"unknown mode {mode!r}")
    print(json.dumps(summary), flush=True)


if __name__ == "__main__":
    main()

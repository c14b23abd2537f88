"""A complete robot program on the simulated competition table.

A mecanum robot with a front line sensor and a forward distance sensor drives a
route of several legs through `Drive` (vx and vy closed on the wheel encoders,
the turn rate on the gyro) in a 100 Hz loop. Its odometry drifts: it reports
only 95 % of the forward motion. A localization service follows the platform
odometry on its own thread; whenever the line sensor crosses onto a black line
the program tells the service so, and the service pulls its estimate back onto
the lines of the map. The service records its particle filter as JSON lines.

Usage: table_route.py [--speedup N] [--tick-ms MS] [--plot FILE.png] [--recording FILE.jsonl]

  --speedup    how many times faster than wall-clock time the loop runs (default
               4; 1 paces it as on the robot). The simulation itself always
               advances by explicit 10 ms ticks; the localization service ticks
               on its own thread every 10 ms of wall-clock time, and the loop
               waits for it whenever it falls behind (on a loaded machine). A
               service that does not tick at all is warned about once, and then
               no longer waited for.
  --tick-ms    the localization's tick period in wall-clock milliseconds (default
               10); a longer one stands for a machine too loaded to keep up
  --plot       draw the table with the true path, the odometry and the estimate
  --recording  where the localization recording goes (default: LIBTVO_RECORDING_PATH,
               else a file in the temporary directory)
"""

import argparse
import json
import math
import os
import pathlib
import sys
import tempfile
import time

from tarvio import drive
from tarvio import foundation as fd
from tarvio import hal
from tarvio import kinematics  # noqa: F401  (registers IKinematics for quadroll and drive)
from tarvio import localization as loc
from tarvio import map as tmap
from tarvio import quadroll
from tarvio import sim
from tarvio.sim import mock

TABLE = pathlib.Path(__file__).resolve().parent / "tables" / "competition_v1.ftmap"
DT = 0.01  # s: the control loop runs at 100 Hz
START = sim.Pose2D(40.0, 35.0, 0.0)  # cm, cm, rad
WHEEL_RADIUS_M = 0.03
TRACK_WIDTH_M = 0.15
WHEELBASE_M = 0.15
LINE_PORT, DISTANCE_PORT = 0, 1
LINE_SENSOR = tmap.SensorOffset(8.0, 0.0)  # cm ahead of the robot's centre
BLACK = 512  # analog reading above which the line sensor sees black
ODOMETRY_DRIFT_VX = 0.95
# Control steps the loop may run ahead of the localization's last tick before it
# waits for the next one, and how long it waits for a tick at most.
STEPS_AHEAD_OF_LOCALIZATION = 20
TICK_PATIENCE_S = 5.0
# (leg, vx m/s, vy m/s, wz rad/s, seconds); the robot comes to rest after each leg.
ROUTE = [
    ("east", 0.25, 0.0, 0.0, 3.2),
    ("north", 0.0, 0.15, 0.0, 3.0),
    ("turn around", 0.0, 0.0, 1.2, math.pi / 1.2),
    ("west", 0.25, 0.0, 0.0, 2.6),
    ("turn back", 0.0, 0.0, -1.2, math.pi / 1.2),
]
SETTLE_S = 0.4


def metres_pose(x_cm, y_cm, heading):
    pose = fd.Pose()
    pose.position = [x_cm / 100.0, y_cm / 100.0, 0.0]
    pose.heading = heading
    return pose


class Robot:
    """The mecanum robot: hal devices, kinematics, drive, odometry and localization."""

    def __init__(self, world, recording, tick_ms):
        robot = sim.RobotConfig()
        robot.drive_type = "mecanum"
        robot.wheel_radius_m, robot.track_width_m, robot.wheelbase_m = WHEEL_RADIUS_M, TRACK_WIDTH_M, WHEELBASE_M
        motor_map = sim.SimMotorMap()
        motor_map.kind = sim.DrivetrainKind.MECANUM
        mock.enable_auto_tick(False)
        mock.configure(robot, motor_map, world, START)
        mock.attach_line_sensor(LINE_PORT, LINE_SENSOR.forward_cm, LINE_SENSOR.strafe_cm, "front line")
        mock.attach_distance_sensor(DISTANCE_PORT, 8.0, 0.0, 0.0, 100.0, "front distance")
        mock.set_odometry_drift(ODOMETRY_DRIFT_VX, 1.0, 1.0)

        self.motors = [hal.Motor(port) for port in range(4)]  # front-left, front-right, back-left, back-right
        self.kinematics = quadroll.MecanumKinematics(*self.motors, WHEELBASE_M, TRACK_WIDTH_M, WHEEL_RADIUS_M)
        config = drive.ChassisVelocityControlConfig()
        for axis in (config.vx, config.vy, config.wz):
            axis.pid = fd.PidGains(0.5, 2.0, 0.0)  # PI over the unit feedforward
        self.drive = drive.Drive(self.kinematics, config, hal.IMU())
        self.line_sensor = hal.AnalogSensor(LINE_PORT)
        self.distance_sensor = hal.AnalogSensor(DISTANCE_PORT)

        self.odometry = hal.platform.Platform.create_odometry(self.kinematics)
        self.localization = loc.Localization(self.odometry, loc.LocalizationConfig(tick_period_ms=tick_ms), world)
        # The odometry counts from its own origin; anchor the estimate on the table.
        self.localization.observe(loc.Observation(metres_pose(START.x, START.y, START.theta), (0.005, 0.005, 0.01)))
        self.recording = None
        robot_json = json.dumps({"drive": "mecanum", "wheel_radius_m": WHEEL_RADIUS_M,
                                 "track_width_m": TRACK_WIDTH_M, "wheelbase_m": WHEELBASE_M})
        sensors_json = json.dumps([{"name": "front line", "port": LINE_PORT, "forward_cm": LINE_SENSOR.forward_cm,
                                    "strafe_cm": LINE_SENSOR.strafe_cm}])
        if self.localization.enable_recording(str(recording), record_hz=50.0, robot_json=robot_json,
                                              sensors_json=sensors_json, notes="table_route example"):
            self.recording = recording

        self.sighting = loc.Observation(metres_pose(0.0, 0.0, 0.0), (math.inf, math.inf, math.inf))
        self.sighting.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, LINE_SENSOR, True, 1.0)]
        self.on_line = self.line_sensor.read() >= BLACK
        self.sightings = 0
        self.last_estimate = self.estimate()
        self.steps_since_tick = 0
        self.tick_ms = tick_ms
        self.awaiting_ticks = True

    def odometry_on_table(self):
        """The odometry's pose (relative to its origin at the start) in table centimetres."""
        pose = self.odometry.get_pose()
        dx, dy = pose.position[0] * 100.0, pose.position[1] * 100.0
        c, s = math.cos(START.theta), math.sin(START.theta)
        return START.x + c * dx - s * dy, START.y + s * dx + c * dy, START.theta + pose.heading

    def estimate(self):
        pose = self.localization.get_pose()
        return pose.position[0] * 100.0, pose.position[1] * 100.0, pose.heading

    def await_ticks(self, count):
        """Waits until `count` ticks of the localization have ended after this call.

        Every tick moves the estimate (by the odometry's change and the process
        noise), so each change of the estimate marks one. The second of two such
        ticks read the odometry after the first ended: the service then holds
        the odometry as it is now, whatever the load on the machine.

        A wait that runs out means the service does not tick (it was stopped,
        or its estimate stands still): the program says so once and from then
        on goes on at control speed without waiting."""
        seen = self.estimate()
        if self.awaiting_ticks:
            started = time.monotonic()
            deadline = started + TICK_PATIENCE_S
            while count > 0 and time.monotonic() < deadline:
                time.sleep(0.0005)
                estimate = self.estimate()
                if estimate != seen:
                    seen = estimate
                    count -= 1
            if count > 0:
                self.awaiting_ticks = False
                print(f"warning: the localization (tick period {self.tick_ms} ms) did not tick within "
                      f"{time.monotonic() - started:.1f} s; the route goes on without waiting for it",
                      file=sys.stderr)
        self.last_estimate = seen
        self.steps_since_tick = 0

    def step(self, pacer):
        self.drive.update(DT)
        mock.tick(DT)
        pacer.wait()
        estimate = self.estimate()
        if estimate != self.last_estimate:
            self.last_estimate = estimate
            self.steps_since_tick = 0
        else:
            self.steps_since_tick += 1
        if self.awaiting_ticks and self.steps_since_tick >= STEPS_AHEAD_OF_LOCALIZATION:
            # The service's thread gets too little time (a loaded machine): the
            # loop waits for it instead of running away from it.
            self.await_ticks(1)
            pacer.restart()
        black = self.line_sensor.read() >= BLACK
        if black and not self.on_line:
            # A sighting is weighed against the estimate, which must have taken
            # in the odometry up to this step.
            self.await_ticks(2)
            pacer.restart()
            self.localization.observe(self.sighting)
            self.sightings += 1
        self.on_line = black

    def close(self):
        self.drive.hard_stop()
        self.localization.stop()
        del self.localization  # closes the recording: the writer drains its queue first


class Pacer:
    """Paces the loop: each 10 ms step takes 10 ms / speedup of wall-clock time."""

    def __init__(self, speedup):
        self.period = DT / speedup
        self.deadline = time.monotonic()

    def wait(self):
        self.deadline += self.period
        delay = self.deadline - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def restart(self):
        """Paces from now on, after the loop waited for something else."""
        self.deadline = time.monotonic()


def heading_deg(theta):
    return math.degrees(math.atan2(math.sin(theta), math.cos(theta)))


def row(leg, truth, odometry, estimate):
    error = math.hypot(estimate[0] - truth[0], estimate[1] - truth[1])
    odometry_error = math.hypot(odometry[0] - truth[0], odometry[1] - truth[1])
    cells = [f"{leg:<12}"]
    for x, y, theta in (truth, odometry, estimate):
        cells.append(f"{x:6.1f} {y:6.1f} {heading_deg(theta):6.1f}")
    cells.append(f"{odometry_error:6.1f} {error:6.1f}")
    return " | ".join(cells)


def default_recording():
    configured = os.environ.get("LIBTVO_RECORDING_PATH")
    if configured:
        return pathlib.Path(configured)
    return pathlib.Path(tempfile.gettempdir()) / "tarvio" / "table_route_localization.jsonl"


def plot(path, world, paths):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(10, 5.4))
    for segment in world.segments():
        is_wall = segment.kind == tmap.MapSegment.Kind.WALL
        axes.plot([segment.start_x, segment.end_x], [segment.start_y, segment.end_y],
                  color="tab:brown" if is_wall else "black", linewidth=3 if is_wall else 1.5)
    styles = {"true path": "tab:green", "odometry": "tab:red", "estimate": "tab:blue"}
    for label, points in paths.items():
        xs, ys = zip(*points)
        truth = label == "true path"
        axes.plot(xs, ys, color=styles[label], label=label, linewidth=4 if truth else 1.5, alpha=0.5 if truth else 1)
    axes.set_xlim(0, world.table_width_cm)
    axes.set_ylim(0, world.table_height_cm)
    axes.set_aspect("equal")
    axes.set_xlabel("x (cm)")
    axes.set_ylabel("y (cm)")
    axes.legend(loc="upper right")
    axes.set_title("Mecanum robot on the competition table: odometry drifts, line sightings correct it")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speedup", type=float, default=4.0)
    parser.add_argument("--tick-ms", type=int, default=10)
    parser.add_argument("--plot", type=pathlib.Path)
    parser.add_argument("--recording", type=pathlib.Path, default=default_recording())
    args = parser.parse_args()
    if not args.speedup > 0:
        parser.error("--speedup must be positive")
    if not 1 <= args.tick_ms <= 1000:
        parser.error("--tick-ms must be between 1 and 1000")

    world = tmap.WorldMap()
    world.load(str(TABLE))
    args.recording.parent.mkdir(parents=True, exist_ok=True)
    robot = Robot(world, args.recording, args.tick_ms)
    pacer = Pacer(args.speedup)
    paths = {"true path": [], "odometry": [], "estimate": []}

    def sample():
        truth = mock.pose()
        paths["true path"].append((truth.x, truth.y))
        paths["odometry"].append(robot.odometry_on_table()[:2])
        paths["estimate"].append(robot.estimate()[:2])

    print(f"table: {TABLE.name} ({world.table_width_cm:.2f} x {world.table_height_cm:.2f} cm, "
          f"{len(world.lines())} lines, {len(world.walls())} walls); odometry drift on vx: {ODOMETRY_DRIFT_VX}")
    print(f"{'leg':<12} | {'true pose (cm, deg)':<20} | {'odometry':<20} | {'estimate':<20} | odo err  est err")
    start = (START.x, START.y, START.theta)
    print(row("start", start, start, robot.estimate()))
    for leg, vx, vy, wz, seconds in ROUTE:
        robot.drive.set_velocity(fd.ChassisVelocity(vx, vy, wz))
        for step in range(round(seconds / DT)):
            robot.step(pacer)
            if step % 5 == 0:
                sample()
        robot.drive.soft_stop()
        for _ in range(round(SETTLE_S / DT)):
            robot.step(pacer)
        robot.await_ticks(2)  # the service takes in the last odometry
        truth = mock.pose()
        print(row(leg, (truth.x, truth.y, truth.theta), robot.odometry_on_table(), robot.estimate()))
        sample()

    distance = robot.distance_sensor.read()
    sightings = robot.sightings
    recording = robot.recording
    robot.close()
    del robot
    print(f"line sightings fed to the localization: {sightings}; front distance sensor reads {distance}")
    if recording is not None:
        frames = sum(1 for line in recording.read_text().splitlines() if '"kind":"frame"' in line)
        print(f"localization recording: {frames} frames in {recording}")
    else:
        print("localization recording: could not be opened")
    if args.plot:
        plot(args.plot, world, paths)
        print(f"picture: {args.plot}")
    mock.detach()


if __name__ == "__main__":
    main()

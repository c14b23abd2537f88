"""Robot programs on the simulated table.

First, two hal motors drive a differential robot forward until its front line
sensor sees the black line, then turn it in place by a quarter turn measured
with the IMU's yaw rate.

Then a mecanum robot runs a short pattern (forward, strafe left, quarter turn)
through `Drive`, which closes the body-velocity loop at 100 Hz: vx and vy on the
wheel encoders, the turn rate on the gyro. A localization service follows it on
its own thread from the platform odometry and records its particle filter to a
JSON-lines file (LIBTVO_RECORDING_PATH, else a file in the temporary directory).

The programs' own loops step the simulator explicitly: the simulation advances
only when the program says so.
"""

import json
import math
import os
import pathlib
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

DT = 0.02  # seconds per loop step
LINE_X_CM = 120.0
LINE_THRESHOLD = 512

DRIVE_DT = 0.01  # s, 100 Hz control loop
MECANUM_START = sim.Pose2D(40.0, 30.0, 0.0)
WHEEL_RADIUS_M = 0.03
TRACK_WIDTH_M = 0.15
WHEELBASE_M = 0.15
# (label, vx m/s, vy m/s, wz rad/s, seconds); after each leg the robot comes to rest.
PATTERN = [
    ("forward", 0.20, 0.0, 0.0, 2.0),
    ("strafe", 0.0, 0.15, 0.0, 2.0),
    ("turn", 0.0, 0.0, 1.0, math.pi / 2),
]
SETTLE_S = 0.5
LOCALIZATION_CATCH_UP_S = 0.05  # a few ticks of the 100 Hz localization thread


def table():
    """A 200 x 100 cm table with one black line across it."""
    line = tmap.MapSegment()
    line.kind = tmap.MapSegment.Kind.LINE
    line.start_x, line.start_y, line.end_x, line.end_y, line.width_cm = LINE_X_CM, 0.0, LINE_X_CM, 100.0, 2.0
    world = tmap.WorldMap()
    world.set_table(200.0, 100.0)
    world.add_segment(line)
    return world


def show(t, label, left, right):
    pose = mock.pose()
    print(f"t={t:5.2f}s  {label:<10} x={pose.x:6.1f}cm y={pose.y:5.1f}cm "
          f"heading={math.degrees(pose.theta):6.1f}deg  encoders={left.get_position():5d} {right.get_position():5d}")


def line_and_turn() -> None:
    print("differential robot, hal motors:")
    mock.configure(sim.RobotConfig(), sim.SimMotorMap(), table(), sim.Pose2D(40.0, 50.0, 0.0))
    mock.attach_line_sensor(0, 10.0, 0.0, "front")

    left, right = hal.Motor(0), hal.Motor(1)
    line_sensor = hal.AnalogSensor(0)
    imu = hal.IMU()

    t = 0.0
    show(t, "start", left, right)

    # Drive forward until the front sensor reads black.
    left.set_speed(60)
    right.set_speed(60)
    while line_sensor.read() < LINE_THRESHOLD and t < 10.0:
        mock.tick(DT)
        t += DT
    show(t, "line", left, right)

    # Turn left on the spot until the integrated yaw rate reaches 90 degrees.
    left.set_speed(-30)
    right.set_speed(30)
    turned = 0.0
    while turned < math.pi / 2 and t < 20.0:
        mock.tick(DT)
        t += DT
        turned += imu.get_yaw_rate() * DT
    show(t, "turned", left, right)

    # Brake and let the wheels spin down.
    left.brake()
    right.brake()
    for _ in range(25):
        mock.tick(DT)
        t += DT
    show(t, "stopped", left, right)
    print(f"turn measured by the IMU at the brake: {math.degrees(turned):.1f}deg; "
          f"the wheels' spin-down added {math.degrees(mock.pose().theta - turned):.1f}deg")

    mock.detach()


def describe(pose):
    return f"x={pose.x:6.1f}cm y={pose.y:5.1f}cm heading={math.degrees(pose.theta):6.1f}deg"


def recording_path():
    configured = os.environ.get("LIBTVO_RECORDING_PATH")
    if configured:
        return pathlib.Path(configured)
    return pathlib.Path(tempfile.gettempdir()) / "tarvio" / "robot_demo_localization.jsonl"


def start_localization(mecanum, world):
    """A localization service over the platform odometry, anchored at the start pose."""
    odometry = hal.platform.Platform.create_odometry(mecanum)
    service = loc.Localization(odometry, loc.LocalizationConfig(), world)
    start = fd.Pose()
    start.position = [MECANUM_START.x / 100.0, MECANUM_START.y / 100.0, 0.0]
    start.heading = MECANUM_START.theta
    service.observe(loc.Observation(start, (0.005, 0.005, 0.01)))
    robot = json.dumps({"drive": "mecanum", "wheel_radius_m": WHEEL_RADIUS_M, "track_width_m": TRACK_WIDTH_M,
                        "wheelbase_m": WHEELBASE_M})
    path = recording_path()
    if not service.enable_recording(str(path), record_hz=100.0, robot_json=robot,
                                    notes="robot_demo mecanum pattern"):
        path = None
    return service, path


def describe_estimate(service):
    time.sleep(LOCALIZATION_CATCH_UP_S)  # the service ticks on its own thread
    pose = service.get_pose()
    return (f"x={pose.position[0] * 100.0:6.1f}cm y={pose.position[1] * 100.0:5.1f}cm "
            f"heading={math.degrees(pose.heading):6.1f}deg")


def mecanum_pattern() -> None:
    print("mecanum robot, Drive:")
    robot = sim.RobotConfig()
    robot.drive_type = "mecanum"
    robot.wheel_radius_m, robot.track_width_m, robot.wheelbase_m = WHEEL_RADIUS_M, TRACK_WIDTH_M, WHEELBASE_M
    motor_map = sim.SimMotorMap()
    motor_map.kind = sim.DrivetrainKind.MECANUM
    world = table()
    mock.configure(robot, motor_map, world, MECANUM_START)

    motors = [hal.Motor(port) for port in range(4)]  # front-left, front-right, back-left, back-right
    mecanum = quadroll.MecanumKinematics(*motors, WHEELBASE_M, TRACK_WIDTH_M, WHEEL_RADIUS_M)
    localization, recording = start_localization(mecanum, world)
    config = drive.ChassisVelocityControlConfig()
    for axis in (config.vx, config.vy, config.wz):
        axis.pid = fd.PidGains(0.5, 2.0, 0.0)  # PI over the unit feedforward
    robot_drive = drive.Drive(mecanum, config, hal.IMU())

    def run(seconds):
        for _ in range(round(seconds / DRIVE_DT)):
            robot_drive.update(DRIVE_DT)
            mock.tick(DRIVE_DT)

    print(f"  {'start':<8} {describe(mock.pose())}")
    for label, vx, vy, wz, seconds in PATTERN:
        robot_drive.set_velocity(fd.ChassisVelocity(vx, vy, wz))
        run(seconds)
        robot_drive.soft_stop()
        run(SETTLE_S)
        print(f"  {label:<8} {describe(mock.pose())}")
        print(f"    localization estimate {describe_estimate(localization)}")
    robot_drive.hard_stop()

    end = mock.pose()
    print(f"mecanum robot ended at {describe(end)}, "
          f"{math.hypot(end.x - MECANUM_START.x, end.y - MECANUM_START.y):.1f}cm from its start")
    del localization  # stops its thread and closes the recording
    if recording is not None:
        frames = sum(1 for line in recording.read_text().splitlines() if '"kind":"frame"' in line)
        print(f"localization recording: {frames} frames in {recording}")
    mock.detach()


def main() -> None:
    line_and_turn()
    mecanum_pattern()


if __name__ == "__main__":
    main()

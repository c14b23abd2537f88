"""A robot program's drive loop: a mecanum robot on the simulated table driven
by `Drive` at 100 Hz until the process is ended from outside. After a second of
driving it reports, once, that its wheels turn."""

import math
import time

from tarvio import drive
from tarvio import foundation as fd
from tarvio import hal
from tarvio import kinematics  # noqa: F401  (registers IKinematics for quadroll and drive)
from tarvio import quadroll
from tarvio import sim
from tarvio.sim import mock

DT = 0.01
WHEEL_RADIUS_M = 0.03
TRACK_WIDTH_M = 0.15
WHEELBASE_M = 0.15

robot = sim.RobotConfig()
robot.drive_type = "mecanum"
robot.wheel_radius_m, robot.track_width_m, robot.wheelbase_m = WHEEL_RADIUS_M, TRACK_WIDTH_M, WHEELBASE_M
motor_map = sim.SimMotorMap()
motor_map.kind = sim.DrivetrainKind.MECANUM
table = sim.WorldMap()
table.set_table(400.0, 400.0)
mock.configure(robot, motor_map, table, sim.Pose2D(200.0, 200.0, 0.0))

motors = [hal.Motor(port) for port in range(4)]
mecanum = quadroll.MecanumKinematics(*motors, WHEELBASE_M, TRACK_WIDTH_M, WHEEL_RADIUS_M)
robot_drive = drive.Drive(mecanum, drive.ChassisVelocityControlConfig(), hal.IMU())
# A slow circle: the robot stays on the table however long the loop runs.
robot_drive.set_velocity(fd.ChassisVelocity(0.15, 0.0, 0.5))

steps = 0
deadline = time.monotonic()
while True:
    robot_drive.update(DT)
    mock.tick(DT)
    steps += 1
    if steps == round(1.0 / DT):
        pose = mock.pose()
        moved = math.hypot(pose.x - 200.0, pose.y - 200.0)
        bemf = [motor.get_bemf() for motor in motors]
        print(f"driving moved_cm={moved:.1f} bemf={' '.join(f'{value:.1f}' for value in bemf)}", flush=True)
    deadline += DT
    time.sleep(max(0.0, deadline - time.monotonic()))

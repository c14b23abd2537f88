"""A robot program on the simulated table.

Two hal motors drive a differential robot forward until its front line sensor
sees the black line, then turn it in place by a quarter turn measured with the
IMU's yaw rate. The program's own loop steps the simulator explicitly: the
simulation advances only when the program says so.
"""

import math

from tarvio import hal
from tarvio import map as tmap
from tarvio import sim
from tarvio.sim import mock

DT = 0.02  # seconds per loop step
LINE_X_CM = 120.0
LINE_THRESHOLD = 512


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


def main() -> None:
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


if __name__ == "__main__":
    main()
